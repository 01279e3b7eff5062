// The Branding page: the name, proven domain, accent colour, welcome line and logo
// the people helped see, with a live preview.
import { useState, type ChangeEvent, type FormEvent } from "react";
import { Link } from "react-router";

import { api } from "../api/client";
import { useSignedInSession } from "../api/session";
import { catalogText } from "../catalog/index";
import { Card, ErrorMessage, Field, StatusNotice, SubmitButton } from "../shell/forms";
import { can } from "../shell/roles";
import { useAction } from "../shell/shared";
import { listOf, useKeptGet } from "./common";
import { Entitlement, useConfirmed } from "./integration-common";
import { BRAND_NAME_MAX, DEFAULT_ACCENT, defaultDomain, LOGO_MAX_BYTES, textOn, toBase64, WELCOME_MAX } from "./integration-rules";
import { ListStatus } from "./list-status";

interface Branding {
  name?: string;
  domainId?: string;
  accent?: string | null;
  welcome?: string | null;
  logo?: string | null;
  shown?: boolean;
  updatedAt?: string;
}

interface BrandingAnswer {
  entitled?: boolean;
  branding?: Branding;
  domains?: Array<{ id: string; domain: string }>;
}

const COLOUR = /^#[0-9a-f]{6}$/i;
// only a web address becomes an image source
const imageAddress = (logo: string | null | undefined) => (typeof logo === "string" && /^https?:\/\//i.test(logo) ? logo : undefined);

function Preview({ name, domain, accent, welcome, logo }: { name: string; domain: string; accent: string; welcome: string; logo?: string }) {
  const colour = COLOUR.test(accent) ? accent : DEFAULT_ACCENT;
  return (
    <figure className="brand-preview" aria-label={catalogText("branding.preview")}>
      <div className="brand-header" style={{ background: colour, color: textOn(colour) }}>
        {logo && <img src={logo} alt={catalogText("branding.logoAlt")} width={40} height={40} />}
        <div>
          <strong>{name.trim() || catalogText("branding.namePlaceholder")}</strong>
          {domain && <small>{catalogText("branding.provenBy", { domain })}</small>}
        </div>
      </div>
      {welcome.trim() && <p>{welcome}</p>}
      <figcaption className="hint">{catalogText("branding.previewNote")}</figcaption>
    </figure>
  );
}

function Logo({ saved, entitled, onChanged }: { saved: Branding; entitled: boolean; onChanged(): void }) {
  const action = useAction();
  const remove = useConfirmed(onChanged);
  const choose = (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.currentTarget.files?.[0];
    e.currentTarget.value = "";
    if (!file) return;
    if (file.size > LOGO_MAX_BYTES) return action.setError(catalogText("branding.logoTooBig"));
    void action
      .run(async () => {
        const image = toBase64(new Uint8Array(await file.arrayBuffer()));
        await api.request("POST", "/orgs/current/branding/logo", { image });
      })
      .then(() => onChanged());
  };
  return (
    <fieldset>
      <legend>{catalogText("branding.logo")}</legend>
      <p className="hint">{catalogText("branding.logoHint")}</p>
      {entitled && (
        <label className="file-button">
          {catalogText(saved.logo ? "branding.logoReplace" : "branding.logoChoose")}
          <input type="file" accept="image/png,image/jpeg" disabled={action.busy} onChange={choose} />
        </label>
      )}
      {saved.logo && (
        <button type="button" className="link" onClick={() => remove.confirmed(catalogText("branding.logoRemove"), "DELETE", "/orgs/current/branding/logo")}>
          {catalogText("branding.logoRemove")}
        </button>
      )}
      <ErrorMessage>{action.error || remove.error}</ErrorMessage>
    </fieldset>
  );
}

// Starts afresh when the saved branding changes, so its "saved" notice is the page's.
function BrandingForm({ answer, onSaved, onChanged }: { answer: BrandingAnswer; onSaved(): void; onChanged(): void }) {
  const saved = answer.branding;
  const domains = listOf<{ id: string; domain: string }>(answer.domains);
  const action = useAction();
  const remove = useConfirmed(onChanged);
  const [name, setName] = useState(saved?.name ?? "");
  const [domainId, setDomainId] = useState(() => defaultDomain(saved?.domainId, domains));
  const [useAccent, setUseAccent] = useState(typeof saved?.accent === "string");
  const [accent, setAccent] = useState(typeof saved?.accent === "string" && COLOUR.test(saved.accent) ? saved.accent : DEFAULT_ACCENT);
  const [welcome, setWelcome] = useState(saved?.welcome ?? "");
  const entitled = answer.entitled !== false;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const body = { name: name.trim(), domainId, accent: useAccent ? accent : null, welcome: welcome.trim() === "" ? null : welcome.trim() };
    void action.run(() => api.request("POST", "/orgs/current/branding", body)).then((ok) => ok && onSaved());
  };
  const domain = domains.find((d) => d.id === domainId)?.domain ?? "";
  return (
    <>
      <form onSubmit={submit} aria-label={catalogText("branding.form")}>
        <h2>{catalogText("branding.form")}</h2>
        <Field label={catalogText("branding.name")} hint={catalogText("branding.nameHint")}>
          <input required maxLength={BRAND_NAME_MAX} value={name} onChange={(e) => setName(e.currentTarget.value)} />
        </Field>
        <Field label={catalogText("branding.domain")}>
          <select required value={domainId} onChange={(e) => setDomainId(e.currentTarget.value)}>
            <option value="">{catalogText("branding.domainChoose")}</option>
            {domains.map((d) => (
              <option key={d.id} value={d.id}>
                {d.domain}
              </option>
            ))}
          </select>
        </Field>
        <label className="checkbox">
          <input type="checkbox" checked={useAccent} onChange={(e) => setUseAccent(e.currentTarget.checked)} /> {catalogText("branding.useAccent")}
        </label>
        {useAccent && (
          <Field label={catalogText("branding.accent")}>
            <input type="color" value={accent} onChange={(e) => setAccent(e.currentTarget.value)} />
          </Field>
        )}
        <Field label={catalogText("branding.welcome")} hint={catalogText("branding.welcomeHint")}>
          <input maxLength={WELCOME_MAX} value={welcome} onChange={(e) => setWelcome(e.currentTarget.value)} />
        </Field>
        <Preview name={name} domain={domain} accent={useAccent ? accent : DEFAULT_ACCENT} welcome={welcome} logo={imageAddress(saved?.logo)} />
        <ErrorMessage>{action.error || remove.error}</ErrorMessage>
        <p className="actions">
          <SubmitButton busy={action.busy} disabled={!entitled || domainId === ""}>
            {catalogText("branding.save")}
          </SubmitButton>
          {saved && (
            <button type="button" className="danger" onClick={() => remove.confirmed(catalogText("branding.confirmRemove"), "DELETE", "/orgs/current/branding")}>
              {catalogText("branding.remove")}
            </button>
          )}
        </p>
      </form>
      {saved && <Logo saved={saved} entitled={entitled} onChanged={onChanged} />}
    </>
  );
}

export function BrandingPage() {
  const session = useSignedInSession();
  const answer = useKeptGet<BrandingAnswer>("/orgs/current/branding");
  const [saved, setSaved] = useState(false);
  const a = answer.data;
  const noDomains = a !== undefined && listOf(a.domains).length === 0;
  return (
    <Card title={catalogText("branding.title")}>
      <p>{catalogText("branding.intro")}</p>
      <ListStatus list={answer} />
      {a && (
        <>
          <Entitlement entitled={a.entitled} keyName="branding.notEntitled" />
          {a.branding && <p className="notice">{catalogText(a.branding.shown ? "branding.shown" : "branding.notShown")}</p>}
          {noDomains &&
            (can(session.organization, "sso.manage") ? (
              <p>
                {catalogText("branding.noDomain")} <Link to="/settings/domains">{catalogText("branding.noDomainLink")}</Link>
              </p>
            ) : (
              <p>{catalogText("branding.noDomainAsk")}</p>
            ))}
          <BrandingForm
            key={a.branding?.updatedAt ?? "new"}
            answer={a}
            onSaved={() => {
              setSaved(true);
              answer.reload();
            }}
            onChanged={() => {
              setSaved(false);
              answer.reload();
            }}
          />
          {saved && <StatusNotice>{catalogText("branding.saved")}</StatusNotice>}
        </>
      )}
    </Card>
  );
}
