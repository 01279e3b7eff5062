// The Settings page: the organization's facts, its name, the second factor it
// requires, the session features it allows, chat retention, members' own
// computers, turning a personal workspace into a business, and deletion.
import { useEffect, useState, type FormEvent } from "react";
import { useNavigate } from "react-router";

import { api } from "../api/client";
import { useSession, useSignedInSession } from "../api/session";
import { catalogText, personalText } from "../catalog/index";
import { Card, ErrorMessage, Field, StatusNotice, SubmitButton } from "../shell/forms";
import { can, isPersonal } from "../shell/roles";
import { useAction } from "../shell/shared";
import { listOf, useKeptGet } from "./common";
import { ModeSelect } from "./devices-enroll";
import type { Group } from "./devices-rules";
import { GroupOptions, ListStatus } from "./list-status";
import type { MfaState } from "./security-rules";
import { featureSwitches, ORG_NAME_MAX, type Organization, planKey, RETENTION_DEFAULT, retentionDays } from "./settings-rules";
import { useStepUpProof } from "./your-data";

// Saves keys at once (refreshing the session where the shell shows them). What was
// chosen shows until the reloaded answer replaces it; a refused change goes back.
function usePatch(org: Organization, onSaved: () => void) {
  const action = useAction();
  const [saved, setSaved] = useState(false);
  const [chosen, setChosen] = useState<Partial<Organization>>({});
  useEffect(() => setChosen({}), [org]);
  const patch = (body: Record<string, unknown>, refresh = false) => {
    setSaved(false);
    setChosen((c) => ({ ...c, ...body }));
    void action
      .run(async () => {
        await api.request("PATCH", "/orgs/current", body);
        if (refresh) await api.refresh();
      })
      .then((done) => {
        setSaved(done);
        if (!done) setChosen({});
        onSaved();
      });
  };
  return { action, saved, patch, shown: { ...org, ...chosen } as Organization };
}

function FeatureSwitches({ org, onSaved }: { org: Organization; onSaved(): void }) {
  const { action, patch, shown } = usePatch(org, onSaved);
  return (
    <fieldset className="switches">
      {featureSwitches(shown).map(({ key, on, sub }) => (
        <label key={key} className={sub ? "checkbox sub" : "checkbox"}>
          <input type="checkbox" checked={on} disabled={action.busy} onChange={(e) => patch({ [key]: e.currentTarget.checked })} /> {personalText(`settings.${key}`)}
          <small className="hint"> {personalText(`settings.${key}Help`)}</small>
        </label>
      ))}
      <ErrorMessage>{action.error}</ErrorMessage>
    </fieldset>
  );
}

function RetentionForm({ org, onSaved }: { org: Organization; onSaved(): void }) {
  const { action, saved, patch } = usePatch(org, onSaved);
  const [days, setDays] = useState(String(org.chatRetentionDays ?? RETENTION_DEFAULT));
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const n = retentionDays(days);
    if (n === undefined) return action.setError(catalogText("settings.chatRetentionInvalid"));
    patch({ chatRetentionDays: n });
  };
  return (
    <form onSubmit={submit} noValidate>
      <Field label={catalogText("settings.chatRetention")} hint={catalogText("settings.chatRetentionHelp")}>
        <input inputMode="numeric" value={days} onChange={(e) => setDays(e.currentTarget.value)} />
      </Field>
      <ErrorMessage>{action.error}</ErrorMessage>
      {saved && <StatusNotice>{catalogText("settings.saved")}</StatusNotice>}
      <SubmitButton busy={action.busy}>{catalogText("settings.save")}</SubmitButton>
    </form>
  );
}

function NameForm({ org, onSaved }: { org: Organization; onSaved(): void }) {
  const { action, saved, patch } = usePatch(org, onSaved);
  const [name, setName] = useState(org.name ?? "");
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (name.trim() === "") return;
    patch({ name: name.trim() }, true);
  };
  return (
    <form onSubmit={submit}>
      <Field label={catalogText("settings.business.name")}>
        <input required maxLength={ORG_NAME_MAX} value={name} onChange={(e) => setName(e.currentTarget.value)} />
      </Field>
      <ErrorMessage>{action.error}</ErrorMessage>
      {saved && <StatusNotice>{catalogText("settings.saved")}</StatusNotice>}
      <SubmitButton busy={action.busy}>{catalogText("settings.rename")}</SubmitButton>
    </form>
  );
}

function RequireMfa({ org, onSaved }: { org: Organization; onSaved(): void }) {
  const { action, patch, shown } = usePatch(org, onSaved);
  return (
    <>
      <label className="checkbox">
        <input type="checkbox" checked={shown.requireMfa === true} disabled={action.busy} onChange={(e) => patch({ requireMfa: e.currentTarget.checked }, true)} />{" "}
        {catalogText("settings.requireMfa")}
        <small className="hint"> {catalogText("settings.requireMfaHelp")}</small>
      </label>
      <ErrorMessage>{action.error}</ErrorMessage>
    </>
  );
}

const MEMBER_COMPUTERS = ["on", "approval", "off"];

function MemberComputers({ org, onSaved }: { org: Organization; onSaved(): void }) {
  const { action, saved, patch, shown } = usePatch(org, onSaved);
  const groups = useKeptGet<{ groups?: Group[] }>("/device-groups");
  const mode = shown.memberComputersConsentMode ?? "notify";
  const control = shown.memberComputersAllowControl ?? true;
  const files = shown.memberComputersAllowFileTransfer ?? false;
  const policy = (change: Record<string, unknown>) =>
    patch({ memberComputersConsentMode: mode, memberComputersAllowView: true, memberComputersAllowControl: control, memberComputersAllowFileTransfer: files, ...change });
  return (
    <fieldset>
      <legend>{catalogText("settings.memberComputers")}</legend>
      <p className="hint">{catalogText("settings.memberComputersHelp")}</p>
      {MEMBER_COMPUTERS.map((v) => (
        <label key={v} className="radio">
          <input type="radio" name="member-computers" value={v} checked={shown.memberComputers === v} disabled={action.busy} onChange={() => patch({ memberComputers: v })} />{" "}
          {catalogText(`settings.memberComputers.${v}`)}
        </label>
      ))}
      <Field label={catalogText("settings.memberComputersGroup")}>
        <select value={shown.memberComputersGroupId ?? ""} disabled={action.busy} onChange={(e) => patch({ memberComputersGroupId: e.currentTarget.value || null })}>
          <GroupOptions groups={listOf<Group>(groups.data?.groups)} />
        </select>
      </Field>
      <h3>{catalogText("settings.memberComputersPolicy")}</h3>
      <ModeSelect value={mode} onChange={(v) => policy({ memberComputersConsentMode: v })} />
      <label className="checkbox">
        <input type="checkbox" checked={control} disabled={action.busy} onChange={(e) => policy({ memberComputersAllowControl: e.currentTarget.checked })} /> {catalogText("devices.allowControl")}
      </label>
      <label className="checkbox">
        <input type="checkbox" checked={files} disabled={action.busy} onChange={(e) => policy({ memberComputersAllowFileTransfer: e.currentTarget.checked })} /> {catalogText("devices.allowFileTransfer")}
      </label>
      <ErrorMessage>{action.error}</ErrorMessage>
      {saved && <StatusNotice>{catalogText("settings.saved")}</StatusNotice>}
    </fieldset>
  );
}

function useFactorState() {
  const mfa = useKeptGet<MfaState>("/auth/mfa");
  const hasFactor = mfa.data?.totpEnabled === true || (mfa.data?.passkeys ?? 0) > 0;
  return { loaded: mfa.data !== undefined, hasFactor, hasPasskeys: (mfa.data?.passkeys ?? 0) > 0 };
}

// The notice of a conversion is the page's: once the session is refreshed the
// workspace is a business and this form is gone.
function BusinessForm({ billingOff, onDone }: { billingOff: boolean; onDone(name: string): void }) {
  const action = useAction();
  const factors = useFactorState();
  const proof = useStepUpProof(factors.hasFactor, factors.hasPasskeys);
  const [name, setName] = useState("");
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const trimmed = name.trim();
    if (trimmed === "") return action.setError(catalogText("settings.business.nameNeeded"));
    if (!window.confirm(catalogText("settings.business.confirm", { name: trimmed }))) return;
    void action.run(async () => {
      const body = await proof.body(action.setError);
      if (!body) return;
      await api.request("POST", "/orgs/current/convert", { name: trimmed, ...body });
      onDone(trimmed);
      await api.refresh();
    });
  };
  return (
    <form onSubmit={submit} noValidate aria-label={catalogText("settings.business.title")}>
      <h2>{catalogText("settings.business.title")}</h2>
      <p>{catalogText("settings.business.help")}</p>
      {!billingOff && <p>{catalogText("settings.business.trial")}</p>}
      <Field label={catalogText("settings.business.name")}>
        <input
          maxLength={ORG_NAME_MAX}
          value={name}
          onChange={(e) => {
            setName(e.currentTarget.value);
            action.setError("");
          }}
        />
      </Field>
      {factors.loaded && proof.fields}
      <ErrorMessage>{action.error}</ErrorMessage>
      <SubmitButton busy={action.busy} disabled={!factors.loaded}>
        {catalogText("settings.business.button")}
      </SubmitButton>
    </form>
  );
}

function DeleteForm({ name }: { name: string }) {
  const action = useAction();
  const { ended } = useSession();
  const navigate = useNavigate();
  const factors = useFactorState();
  const proof = useStepUpProof(factors.hasFactor, factors.hasPasskeys);
  const [typed, setTyped] = useState("");
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (typed !== name || !window.confirm(catalogText("orgDelete.confirm", { name }))) return;
    void action.run(async () => {
      const body = await proof.body(action.setError);
      if (!body) return;
      await api.request("POST", "/orgs/current/delete", { ...body, confirmName: typed });
      let session;
      try {
        session = await api.refresh();
      } catch {
        window.location.assign("/");
        return;
      }
      if (session) void navigate("/");
      else ended(catalogText("orgDelete.deleted"));
    });
  };
  return (
    <form onSubmit={submit} aria-label={catalogText("orgDelete.title")}>
      <h2>{catalogText("orgDelete.title")}</h2>
      <p>{catalogText("orgDelete.help")}</p>
      <Field label={catalogText("orgDelete.typeName", { name })}>
        <input autoComplete="off" value={typed} onChange={(e) => setTyped(e.currentTarget.value)} />
      </Field>
      {factors.loaded && proof.fields}
      <ErrorMessage>{action.error}</ErrorMessage>
      <SubmitButton busy={action.busy} className="danger" disabled={typed !== name || !factors.loaded}>
        {catalogText("orgDelete.button")}
      </SubmitButton>
    </form>
  );
}

export function SettingsPage() {
  const session = useSignedInSession();
  const org = session.organization;
  const personal = isPersonal(org);
  const mayUpdate = can(org, "org.update");
  const answer = useKeptGet<Organization>("/orgs/current");
  const billing = useKeptGet<{ billing?: string }>(mayUpdate || can(org, "billing.manage") ? "/billing" : undefined);
  const [converted, setConverted] = useState("");
  const convertedTo = (name: string) => {
    setConverted(name);
    answer.reload();
  };
  const o = answer.data;
  return (
    <Card title={catalogText("settings.title")}>
      {converted && <StatusNotice>{catalogText("settings.business.done", { name: converted })}</StatusNotice>}
      <ListStatus list={answer} />
      {o && (
        <>
          <dl className="facts">
            <dt>{catalogText("settings.status")}</dt>
            <dd>{o.status ?? ""}</dd>
            <dt>{catalogText("settings.region")}</dt>
            <dd>{o.region ?? ""}</dd>
            <dt>{catalogText("settings.plan")}</dt>
            <dd>{catalogText(planKey(o.planId))}</dd>
          </dl>
          {personal ? (
            <>
              {mayUpdate && can(org, "billing.manage") && <BusinessForm billingOff={billing.data?.billing === "off"} onDone={convertedTo} />}
              {mayUpdate && (
                <>
                  <FeatureSwitches org={o} onSaved={answer.reload} />
                  <RetentionForm org={o} onSaved={answer.reload} />
                </>
              )}
            </>
          ) : mayUpdate ? (
            <>
              <NameForm org={o} onSaved={answer.reload} />
              <RequireMfa org={o} onSaved={answer.reload} />
              {o.memberComputers !== undefined && <MemberComputers org={o} onSaved={answer.reload} />}
              <FeatureSwitches org={o} onSaved={answer.reload} />
              <RetentionForm org={o} onSaved={answer.reload} />
            </>
          ) : (
            <p>
              <strong>{o.name}</strong> {catalogText("settings.readOnly")}
            </p>
          )}
          {!personal && can(org, "org.delete") && <DeleteForm name={o.name ?? ""} />}
        </>
      )}
    </Card>
  );
}
