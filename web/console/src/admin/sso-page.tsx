// The single sign-on page: the OpenID Connect or SAML connection, the members
// linked through it, SCIM tokens and the mapping of the provider's groups to roles.
import { useState, type FormEvent } from "react";
import { Link } from "react-router";

import { api } from "../api/client";
import { catalogText } from "../catalog/index";
import { Card, ErrorMessage, Field, StatusNotice, SubmitButton } from "../shell/forms";
import { useAction } from "../shell/shared";
import { formatDateTime, httpsLink, listOf, useKeptGet } from "./common";
import { enc, Entitlement, OnceSecret, useConfirmed } from "./integration-common";
import {
  CLIENT_ID_MAX,
  CLIENT_SECRET_MAX,
  connectionBody,
  type ConnectionDraft,
  draftOf,
  groupBody,
  groupChoice,
  ISSUER_MAX,
  keepsSecret,
  LABEL_MAX,
  moveMapped,
  type SavedConnection,
  type ScimGroup,
  SSO_URL_MAX,
} from "./integration-rules";
import { ListStatus } from "./list-status";
import { displayName } from "../text/display-name";

interface SsoAnswer {
  entitled?: boolean;
  domains?: Array<{ id: string; domain: string; proven?: boolean }>;
  connection?: SavedConnection;
  redirectUri?: string;
  saml?: { entityId?: string; acsUrl?: string; metadataUrl?: string };
}

// Starts afresh when the saved connection changes, so its "saved" notice is the page's.
function ConnectionForm({ sso, onSaved, onRemoved }: { sso: SsoAnswer; onSaved(): void; onRemoved(): void }) {
  const saved = sso.connection;
  const action = useAction();
  const remove = useConfirmed(onRemoved);
  const [d, setD] = useState<ConnectionDraft>(() => draftOf(saved));
  const set = (change: Partial<ConnectionDraft>) => setD((x) => ({ ...x, ...change }));
  const kept = keepsSecret(d, saved);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void action.run(() => api.request("POST", "/orgs/current/sso/connection", connectionBody(d))).then((ok) => {
      // the typed secret goes no further than the request
      setD((x) => ({ ...x, clientSecret: "" }));
      if (ok) onSaved();
    });
  };
  return (
    <form onSubmit={submit} aria-label={catalogText("sso.connection.title")}>
      <h2>{catalogText("sso.connection.title")}</h2>
      {saved?.lastError && (
        <p className="error" role="alert">
          {catalogText("sso.connection.lastError", { code: saved.lastError })}
        </p>
      )}
      <fieldset>
        <legend>{catalogText("sso.connection.kind")}</legend>
        {(["oidc", "saml"] as const).map((k) => (
          <label key={k} className="radio">
            <input type="radio" name="sso-kind" checked={d.kind === k} onChange={() => set({ kind: k })} /> {catalogText(k === "oidc" ? "sso.connection.kindOidc" : "sso.connection.kindSaml")}
          </label>
        ))}
      </fieldset>
      {d.kind === "oidc" ? (
        <>
          <p>{catalogText("sso.connection.intro")}</p>
          <dl className="facts">
            <dt>{catalogText("sso.connection.redirect")}</dt>
            <dd>
              <code>{sso.redirectUri ?? ""}</code>
            </dd>
          </dl>
          <Field label={catalogText("sso.connection.issuer")} hint={catalogText("sso.connection.issuerHint")}>
            <input type="url" required maxLength={ISSUER_MAX} value={d.issuer} onChange={(e) => set({ issuer: e.currentTarget.value })} />
          </Field>
          <Field label={catalogText("sso.connection.clientId")}>
            <input required maxLength={CLIENT_ID_MAX} value={d.clientId} onChange={(e) => set({ clientId: e.currentTarget.value })} />
          </Field>
          <Field label={catalogText("sso.connection.clientSecret")} hint={kept ? catalogText("sso.connection.clientSecretKept") : undefined}>
            <input type="password" autoComplete="off" required={!kept} maxLength={CLIENT_SECRET_MAX} value={d.clientSecret} onChange={(e) => set({ clientSecret: e.currentTarget.value })} />
          </Field>
        </>
      ) : (
        <>
          <p>{catalogText("sso.saml.intro")}</p>
          <dl className="facts">
            <dt>{catalogText("sso.saml.entityId")}</dt>
            <dd>
              <code>{sso.saml?.entityId ?? ""}</code>
            </dd>
            <dt>{catalogText("sso.saml.acsUrl")}</dt>
            <dd>
              <code>{sso.saml?.acsUrl ?? ""}</code>
            </dd>
            <dt>{catalogText("sso.saml.metadata")}</dt>
            <dd>{sso.saml?.metadataUrl && (httpsLink(sso.saml.metadataUrl) ? <a href={httpsLink(sso.saml.metadataUrl)}>{sso.saml.metadataUrl}</a> : <code>{sso.saml.metadataUrl}</code>)}</dd>
          </dl>
          <Field label={catalogText("sso.saml.idpEntityId")} hint={catalogText("sso.saml.idpEntityIdHint")}>
            <input required maxLength={ISSUER_MAX} value={d.issuer} onChange={(e) => set({ issuer: e.currentTarget.value })} />
          </Field>
          <Field label={catalogText("sso.saml.ssoUrl")} hint={catalogText("sso.saml.ssoUrlHint")}>
            <input type="url" required maxLength={SSO_URL_MAX} value={d.ssoUrl} onChange={(e) => set({ ssoUrl: e.currentTarget.value })} />
          </Field>
          {listOf<NonNullable<SavedConnection["certificates"]>[number]>(saved?.certificates).length > 0 && (
            <ul className="certificates">
              {listOf<NonNullable<SavedConnection["certificates"]>[number]>(saved?.certificates).map((c, i) => (
                <li key={c.fingerprint ?? i}>{catalogText("sso.saml.certificate", { subject: c.subject ?? "", until: formatDateTime(c.notAfter) })}</li>
              ))}
            </ul>
          )}
          <Field label={catalogText("sso.saml.certificates")} hint={catalogText("sso.saml.certificatesHint")}>
            <textarea required rows={6} value={d.certificates} onChange={(e) => set({ certificates: e.currentTarget.value })} />
          </Field>
          <Field label={catalogText("sso.saml.mfaContexts")} hint={catalogText("sso.saml.mfaContextsHint")}>
            <textarea rows={3} value={d.mfaContexts} onChange={(e) => set({ mfaContexts: e.currentTarget.value })} />
          </Field>
        </>
      )}
      <label className="checkbox">
        <input type="checkbox" checked={d.enabled} onChange={(e) => set({ enabled: e.currentTarget.checked })} /> {catalogText("sso.connection.enabled")}
      </label>
      {d.enabled && (
        <label className="checkbox sub">
          <input type="checkbox" checked={d.required} onChange={(e) => set({ required: e.currentTarget.checked })} /> {catalogText("sso.connection.required")}
          <small className="hint"> {catalogText("sso.connection.requiredHint")}</small>
        </label>
      )}
      <label className="checkbox">
        <input type="checkbox" checked={d.autoAdd} onChange={(e) => set({ autoAdd: e.currentTarget.checked })} /> {catalogText("sso.connection.autoAdd")}
        <small className="hint"> {catalogText("sso.connection.autoAddHint")}</small>
      </label>
      {d.autoAdd && (
        <Field label={catalogText("sso.connection.autoAddRole")}>
          <select value={d.autoAddRole} onChange={(e) => set({ autoAddRole: e.currentTarget.value === "technician" ? "technician" : "viewer" })}>
            <option value="viewer">{catalogText("role.viewer")}</option>
            <option value="technician">{catalogText("role.technician")}</option>
          </select>
        </Field>
      )}
      <ErrorMessage>{action.error || remove.error}</ErrorMessage>
      <p className="actions">
        <SubmitButton busy={action.busy}>{catalogText("sso.connection.save")}</SubmitButton>
        {saved && (
          <button type="button" className="danger" disabled={remove.busy} onClick={() => remove.confirmed(catalogText("sso.connection.confirmRemove"), "DELETE", "/orgs/current/sso/connection")}>
            {catalogText("sso.connection.remove")}
          </button>
        )}
      </p>
    </form>
  );
}

interface Identity {
  userId: string;
  displayName?: string;
  email: string;
  lastUsedAt?: string;
}

function Identities() {
  const list = useKeptGet<{ identities?: Identity[] }>("/orgs/current/sso/identities");
  const unlink = useConfirmed(list.reload);
  const identities = listOf<Identity>(list.data?.identities);
  return (
    <section aria-label={catalogText("sso.linked.title")}>
      <h2>{catalogText("sso.linked.title")}</h2>
      <p className="hint">{catalogText("sso.linked.intro")}</p>
      <ListStatus list={list} />
      <ErrorMessage>{unlink.error}</ErrorMessage>
      {list.data && identities.length === 0 && <p>{catalogText("sso.linked.none")}</p>}
      <ul className="rows">
        {identities.map((i) => (
          <li key={i.userId}>
            <strong className="shown-name">{displayName(i.displayName ?? "")}</strong> {i.email} <small>{i.lastUsedAt ? catalogText("sso.linked.lastUsed", { when: formatDateTime(i.lastUsedAt) }) : ""}</small>{" "}
            <button type="button" className="link" onClick={() => unlink.confirmed(catalogText("sso.linked.confirm", { email: i.email }), "DELETE", `/orgs/current/sso/identities/${enc(i.userId)}`)}>
              {catalogText("sso.linked.unlink")}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

interface ScimAnswer {
  entitled?: boolean;
  baseUrl?: string;
  users?: { total: number; waiting: number; inactive: number };
  tokens?: Array<{ id: string; label: string; createdAt?: string; lastUsedAt?: string | null }>;
}

function Scim() {
  const list = useKeptGet<ScimAnswer>("/orgs/current/sso/scim");
  const revoke = useConfirmed(list.reload);
  const action = useAction();
  const [label, setLabel] = useState("");
  // the new token lives here until the member dismisses it, and nowhere else
  const [token, setToken] = useState<string | undefined>(undefined);
  const s = list.data;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setToken(undefined);
    void action.run(async () => {
      const answer = await api.request<{ token: string }>("POST", "/orgs/current/sso/scim/tokens", { label: label.trim() });
      setToken(answer.token);
      setLabel("");
      list.reload();
    });
  };
  return (
    <section aria-label={catalogText("sso.scim.title")}>
      <h2>{catalogText("sso.scim.title")}</h2>
      <p className="hint">{catalogText("sso.scim.intro")}</p>
      <ListStatus list={list} />
      {s && (
        <>
          <dl className="facts">
            <dt>{catalogText("sso.scim.baseUrl")}</dt>
            <dd>
              <code>{s.baseUrl ?? ""}</code>
            </dd>
          </dl>
          {s.users && s.users.total > 0 && <p>{catalogText("sso.scim.counts", s.users)}</p>}
          <h3>{catalogText("sso.scim.tokens")}</h3>
          <ErrorMessage>{revoke.error}</ErrorMessage>
          {listOf(s.tokens).length === 0 && <p>{catalogText("sso.scim.none")}</p>}
          <ul className="rows">
            {listOf<NonNullable<ScimAnswer["tokens"]>[number]>(s.tokens).map((t) => (
              <li key={t.id}>
                <strong>{t.label}</strong> <small>{catalogText("sso.scim.created", { when: formatDateTime(t.createdAt) })}</small>{" "}
                <small>{t.lastUsedAt ? catalogText("sso.scim.lastUsed", { when: formatDateTime(t.lastUsedAt) }) : catalogText("sso.scim.neverUsed")}</small>{" "}
                <button type="button" className="link" onClick={() => revoke.confirmed(catalogText("sso.scim.revokeConfirm", { label: t.label }), "DELETE", `/orgs/current/sso/scim/tokens/${enc(t.id)}`)}>
                  {catalogText("sso.scim.revoke")}
                </button>
              </li>
            ))}
          </ul>
          {token !== undefined && (
            <OnceSecret title={catalogText("sso.scim.madeTitle")} help={catalogText("sso.scim.madeHelp")} value={token} copy={catalogText("sso.scim.copy")} onDismiss={() => setToken(undefined)} />
          )}
          {s.entitled ? (
            <form onSubmit={submit} aria-label={catalogText("sso.scim.make")}>
              <Field label={catalogText("sso.scim.label")}>
                <input required maxLength={LABEL_MAX} value={label} onChange={(e) => setLabel(e.currentTarget.value)} />
              </Field>
              <ErrorMessage>{action.error}</ErrorMessage>
              <SubmitButton busy={action.busy}>{catalogText("sso.scim.make")}</SubmitButton>
            </form>
          ) : (
            <p className="notice">{catalogText("sso.scim.notEntitled")}</p>
          )}
        </>
      )}
    </section>
  );
}

function Groups() {
  const list = useKeptGet<{ groups?: ScimGroup[] }>("/orgs/current/sso/scim/groups");
  const roles = useKeptGet<{ roles?: Array<{ id: string; name: string }> }>("/orgs/current/roles");
  const action = useAction();
  const groups = listOf<ScimGroup>(list.data?.groups);
  const send = (method: string, path: string, body: unknown) => void action.run(() => api.request(method, path, body)).then(() => list.reload());
  const move = (g: ScimGroup, by: -1 | 1) => {
    const ids = moveMapped(groups, g.id, by);
    if (ids) send("POST", "/orgs/current/sso/scim/groups/order", { ids });
  };
  return (
    <section aria-label={catalogText("sso.groups.title")}>
      <h2>{catalogText("sso.groups.title")}</h2>
      <p className="hint">{catalogText("sso.groups.intro")}</p>
      <ListStatus list={list} />
      <ErrorMessage>{action.error}</ErrorMessage>
      {list.data && groups.length === 0 && <p>{catalogText("sso.groups.none")}</p>}
      <ul className="rows groups">
        {groups.map((g) => (
          <li key={g.id}>
            <strong className="shown-name">{displayName(g.displayName)}</strong> <small>{catalogText("sso.groups.members", { count: g.members ?? 0 })}</small>{" "}
            <select aria-label={catalogText("sso.groups.role", { group: displayName(g.displayName) })} value={groupChoice(g)} disabled={action.busy} onChange={(e) => send("PATCH", `/orgs/current/sso/scim/groups/${enc(g.id)}`, groupBody(e.currentTarget.value))}>
              <option value="">{catalogText("sso.groups.notMapped")}</option>
              {(["viewer", "technician", "admin"] as const).map((r) => (
                <option key={r} value={r}>
                  {catalogText(`role.${r}`)}
                </option>
              ))}
              {listOf<{ id: string; name: string }>(roles.data?.roles).map((r) => (
                <option key={r.id} value={`custom:${r.id}`}>
                  {r.name}
                </option>
              ))}
            </select>
            {moveMapped(groups, g.id, -1) && (
              <button type="button" className="link" aria-label={catalogText("sso.groups.up", { group: displayName(g.displayName) })} disabled={action.busy} onClick={() => move(g, -1)}>
                ↑
              </button>
            )}
            {moveMapped(groups, g.id, 1) && (
              <button type="button" className="link" aria-label={catalogText("sso.groups.down", { group: displayName(g.displayName) })} disabled={action.busy} onClick={() => move(g, 1)}>
                ↓
              </button>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

export function SsoPage() {
  const answer = useKeptGet<SsoAnswer>("/orgs/current/sso");
  const [saved, setSaved] = useState(false);
  const sso = answer.data;
  const proven = listOf<{ proven?: boolean }>(sso?.domains).filter((d) => d.proven).length;
  return (
    <Card title={catalogText("sso.title")}>
      <p>{catalogText("sso.intro")}</p>
      <ListStatus list={answer} />
      {sso && (
        <>
          <Entitlement entitled={sso.entitled} keyName="sso.notEntitled" />
          <p>
            {catalogText("sso.domainsProven", { count: proven })} <Link to="/settings/domains">{catalogText("sso.domainsLink")}</Link>
          </p>
          {(sso.entitled || sso.connection) && (
            <ConnectionForm
              key={sso.connection?.updatedAt ?? "new"}
              sso={sso}
              onSaved={() => {
                setSaved(true);
                answer.reload();
              }}
              onRemoved={() => {
                setSaved(false);
                answer.reload();
              }}
            />
          )}
          {saved && <StatusNotice>{catalogText("sso.connection.saved")}</StatusNotice>}
          {sso.connection && (
            <>
              <Identities />
              <Scim />
              <Groups />
            </>
          )}
        </>
      )}
    </Card>
  );
}
