// Adding computers: enrollment tokens (shown once, with the tagged installer on the
// web), invitations, the token list; device groups; and the update setting.
import { useState, type FormEvent, type ReactNode } from "react";

import { api } from "../api/client";
import { catalogText, personalText } from "../catalog/index";
import { isDesktop } from "../shell/desktop";
import { ErrorMessage, Field, StatusNotice, SubmitButton } from "../shell/forms";
import { type Action, useAction } from "../shell/shared";
import { formatDateTime, saveBlob } from "./common";
import { GroupOptions } from "./list-status";
import { clampMaxUses, CONSENT_MODES, type Group, INSTALLER_NAMES, tagInstaller, tokenCommand } from "./devices-rules";

export const LABEL_MAX = 120;
// Where the server offers the unattended installer; it is saved under the name of its kind.
const INSTALLER_PATH = "/download/Velmarquin-Unattended-setup.exe";
const RELEASE_MS = 30_000;

export interface Token {
  id: string;
  label: string;
  kind?: string;
  inviteeEmail?: string;
  uses: number;
  maxUses: number;
  expiresAt: string;
  revokedAt?: string;
}

// Fetches the unattended installer from the console's own origin and saves it
// tagged with the token.
export async function downloadTagged(token: string): Promise<void> {
  const response = await fetch(INSTALLER_PATH, { cache: "no-store" });
  if (!response.ok) throw new Error(`installer: ${response.status}`);
  const tagged = tagInstaller(token, new Uint8Array(await response.arrayBuffer()));
  saveBlob(new Blob([tagged.bytes as Uint8Array<ArrayBuffer>], { type: "application/octet-stream" }), INSTALLER_NAMES[tagged.kind], RELEASE_MS);
}

export function CopyField({ label, value, button }: { label: string; value: string; button: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <div className="actions">
      <Field label={label}>
        <input readOnly value={value} size={Math.min(60, value.length)} onFocus={(e) => e.currentTarget.select()} />
      </Field>
      <button
        type="button"
        className="secondary"
        onClick={() =>
          void navigator.clipboard?.writeText(value).then(
            () => setCopied(true),
            () => setCopied(false),
          )
        }
      >
        {button}
      </button>
      {copied && <span role="status">{catalogText("sessions.copied")}</span>}
    </div>
  );
}

function TokenPanel({ token, expiresAt }: { token: string; expiresAt: string }) {
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const block: ReactNode = (
    <>
      <CopyField label={catalogText("devices.tokenTitle")} value={token} button={catalogText("devices.copyToken")} />
      <p>{catalogText("devices.tokenHelp", { time: formatDateTime(expiresAt) })}</p>
      <p>{catalogText("devices.tokenCommand")}</p>
      <pre className="command">{tokenCommand(token)}</pre>
    </>
  );
  if (isDesktop()) {
    return (
      <section className="token-panel">
        {block}
        <p>{catalogText("devices.desktopDownload")}</p>
      </section>
    );
  }
  const download = () => {
    setBusy(true);
    setFailed(false);
    downloadTagged(token).then(
      () => setBusy(false),
      () => {
        setBusy(false);
        setFailed(true);
      },
    );
  };
  return (
    <section className="token-panel">
      <h3>{catalogText("devices.installerTitle")}</h3>
      <button type="button" onClick={download} disabled={busy} aria-busy={busy}>
        {catalogText(busy ? "devices.downloading" : "devices.downloadInstaller")}
      </button>
      <p>{catalogText("devices.downloadHelp")}</p>
      {failed && (
        <p className="error" role="alert">
          {catalogText("devices.downloadFailed")}
        </p>
      )}
      <details>
        <summary>{catalogText("devices.forIt")}</summary>
        {block}
      </details>
    </section>
  );
}

function GroupSelect({ groups, value, onChange }: { groups: Group[]; value: string; onChange(v: string): void }) {
  if (groups.length === 0) return null;
  return (
    <Field label={catalogText("groups.column")}>
      <select value={value} onChange={(e) => onChange(e.currentTarget.value)}>
        <GroupOptions groups={groups} />
      </select>
    </Field>
  );
}

export function ModeSelect({ value, onChange }: { value: string; onChange(v: string): void }) {
  return (
    <Field label={personalText("devices.consentMode")}>
      <select value={value} onChange={(e) => onChange(e.currentTarget.value)}>
        {CONSENT_MODES.map((m) => (
          <option key={m} value={m}>
            {catalogText(`devices.mode.${m}`)}
          </option>
        ))}
      </select>
    </Field>
  );
}

function TokenForm({ groups, onCreated }: { groups: Group[]; onCreated(): void }) {
  const action = useAction();
  const [label, setLabel] = useState("");
  const [mode, setMode] = useState("notify");
  const [control, setControl] = useState(true);
  const [maxUses, setMaxUses] = useState("1");
  const [group, setGroup] = useState("");
  const [created, setCreated] = useState<{ token: string; expiresAt: string } | undefined>(undefined);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const uses = clampMaxUses(maxUses);
    setMaxUses(String(uses));
    void action.run(async () => {
      const body = { label: label.trim(), consentMode: mode, allowView: true, allowControl: control, maxUses: uses, ...(group ? { groupId: group } : {}) };
      setCreated(await api.request<{ token: string; expiresAt: string }>("POST", "/devices/enrollment-tokens", body));
      onCreated();
    });
  };
  return (
    <>
      <form onSubmit={submit} aria-label={catalogText("devices.createToken")}>
        <Field label={catalogText("devices.tokenLabel")}>
          <input required maxLength={LABEL_MAX} value={label} onChange={(e) => setLabel(e.currentTarget.value)} />
        </Field>
        <ModeSelect value={mode} onChange={setMode} />
        <label className="checkbox">
          <input type="checkbox" checked={control} onChange={(e) => setControl(e.currentTarget.checked)} /> {catalogText("devices.allowControl")}
        </label>
        <Field label={catalogText("devices.maxUses")}>
          <input inputMode="numeric" value={maxUses} onChange={(e) => setMaxUses(e.currentTarget.value)} onBlur={() => setMaxUses(String(clampMaxUses(maxUses)))} />
        </Field>
        <GroupSelect groups={groups} value={group} onChange={setGroup} />
        <ErrorMessage>{action.error}</ErrorMessage>
        <SubmitButton busy={action.busy}>{catalogText("devices.createToken")}</SubmitButton>
      </form>
      {created && <TokenPanel token={created.token} expiresAt={created.expiresAt} />}
    </>
  );
}

function InviteForm({ groups, onCreated }: { groups: Group[]; onCreated(): void }) {
  const action = useAction();
  const [label, setLabel] = useState("");
  const [email, setEmail] = useState("");
  const [mode, setMode] = useState("ask_if_present");
  const [control, setControl] = useState(true);
  const [secure, setSecure] = useState(true);
  const [files, setFiles] = useState(false);
  const [group, setGroup] = useState("");
  const [created, setCreated] = useState<{ link: string; expiresAt: string; emailed?: boolean; email: string } | undefined>(undefined);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const address = email.trim();
    void action.run(async () => {
      const body = {
        label: label.trim(),
        ...(address !== "" ? { email: address } : {}),
        consentMode: mode,
        allowView: true,
        allowControl: control,
        allowSecureDesktop: secure,
        allowFileTransfer: files,
        ...(group ? { groupId: group } : {}),
      };
      const answer = await api.request<{ link: string; expiresAt: string; emailed?: boolean }>("POST", "/devices/invites", body);
      setCreated({ ...answer, email: address });
      onCreated();
    });
  };
  return (
    <section aria-labelledby="device-invite">
      <h3 id="device-invite">{catalogText("devices.invite")}</h3>
      <p>{catalogText("devices.inviteIntro")}</p>
      <form onSubmit={submit}>
        <Field label={catalogText("devices.inviteLabel")}>
          <input required maxLength={LABEL_MAX} value={label} onChange={(e) => setLabel(e.currentTarget.value)} />
        </Field>
        <Field label={catalogText("devices.inviteEmail")}>
          <input type="email" maxLength={254} value={email} onChange={(e) => setEmail(e.currentTarget.value)} />
        </Field>
        <ModeSelect value={mode} onChange={setMode} />
        <fieldset>
          <legend>{catalogText("devices.inviteAsks")}</legend>
          <label className="checkbox">
            <input type="checkbox" checked={control} onChange={(e) => setControl(e.currentTarget.checked)} /> {catalogText("devices.allowControl")}
          </label>
          <label className="checkbox">
            <input type="checkbox" checked={secure} onChange={(e) => setSecure(e.currentTarget.checked)} /> {catalogText("devices.allowSecureDesktop")}
          </label>
          <label className="checkbox">
            <input type="checkbox" checked={files} onChange={(e) => setFiles(e.currentTarget.checked)} /> {catalogText("devices.inviteFiles")}
          </label>
        </fieldset>
        <GroupSelect groups={groups} value={group} onChange={setGroup} />
        <ErrorMessage>{action.error}</ErrorMessage>
        <SubmitButton busy={action.busy}>{catalogText("devices.sendInvite")}</SubmitButton>
      </form>
      {created && (
        <section className="token-panel">
          {created.emailed && <StatusNotice>{catalogText("devices.inviteSent", { email: created.email })}</StatusNotice>}
          <CopyField label={catalogText("devices.inviteTitle")} value={created.link} button={catalogText("devices.copyLink")} />
          <p>{catalogText("devices.inviteHelp", { time: formatDateTime(created.expiresAt) })}</p>
        </section>
      )}
    </section>
  );
}

function TokenTable({ tokens, action, onChanged }: { tokens: Token[]; action: Action; onChanged(): void }) {
  if (tokens.length === 0) return null;
  const revoke = (t: Token) => void action.run(() => api.request("POST", `/devices/enrollment-tokens/${encodeURIComponent(t.id)}/revoke`)).then(onChanged);
  return (
    <table className="tokens">
      <thead>
        <tr>
          <th scope="col">{catalogText("devices.tokenLabel")}</th>
          <th scope="col">{catalogText("devices.uses")}</th>
          <th scope="col">{catalogText("devices.expires")}</th>
          <th scope="col">
            <span className="visually-hidden">{catalogText("members.actions")}</span>
          </th>
        </tr>
      </thead>
      <tbody>
        {tokens.map((t) => (
          <tr key={t.id}>
            <td>
              {t.label}
              {t.kind === "invite" && <div className="hint">{t.inviteeEmail ? catalogText("devices.invitedEmail", { email: t.inviteeEmail }) : catalogText("devices.invited")}</div>}
            </td>
            <td>
              {t.uses}/{t.maxUses}
            </td>
            <td>{t.revokedAt ? catalogText("devices.revoked") : formatDateTime(t.expiresAt)}</td>
            <td>
              {!t.revokedAt && (
                <button type="button" className="secondary" disabled={action.busy} onClick={() => revoke(t)}>
                  {catalogText("devices.revoke")}
                </button>
              )}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function EnrollCard({ groups, tokens, invitesAllowed, action, onTokens, groupsSection }: { groups: Group[]; tokens: Token[]; invitesAllowed: boolean; action: Action; onTokens(): void; groupsSection: ReactNode }) {
  return (
    <section className="card" aria-labelledby="enroll-title">
      <h2 id="enroll-title">{catalogText("devices.enroll")}</h2>
      {invitesAllowed ? (
        <>
          <p>{catalogText("devices.enrollIntro")}</p>
          <TokenForm groups={groups} onCreated={onTokens} />
          <InviteForm groups={groups} onCreated={onTokens} />
        </>
      ) : (
        <>
          <p>{catalogText("devices.addOnComputer")}</p>
          {isDesktop() ? <p>{catalogText("devices.desktopDownload")}</p> : <a href={INSTALLER_PATH}>{catalogText("devices.downloadPlain")}</a>}
        </>
      )}
      <TokenTable tokens={tokens} action={action} onChanged={onTokens} />
      {groupsSection}
    </section>
  );
}

function GroupItem({ group, action, onChanged }: { group: Group; action: Action; onChanged(): void }) {
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(group.name);
  const save = (e: FormEvent) => {
    e.preventDefault();
    void action.run(() => api.request("PATCH", `/device-groups/${encodeURIComponent(group.id)}`, { name: name.trim() })).then((done) => {
      if (done) setRenaming(false);
      onChanged();
    });
  };
  const remove = () => {
    if (!window.confirm(catalogText("groups.confirmDelete", { name: group.name }))) return;
    void action.run(() => api.request("DELETE", `/device-groups/${encodeURIComponent(group.id)}`)).then(onChanged);
  };
  if (renaming) {
    return (
      <li>
        <form onSubmit={save} className="inline">
          <Field label={catalogText("groups.rename", { name: group.name })}>
            <input required minLength={1} maxLength={LABEL_MAX} value={name} onChange={(e) => setName(e.currentTarget.value)} />
          </Field>
          <SubmitButton busy={action.busy}>{catalogText("groups.save")}</SubmitButton>
          <button
            type="button"
            className="link"
            onClick={() => {
              setName(group.name);
              setRenaming(false);
            }}
          >
            {catalogText("groups.cancel")}
          </button>
        </form>
      </li>
    );
  }
  return (
    <li>
      <strong>{group.name}</strong> <span className="hint">{catalogText("groups.count", { count: group.devices ?? 0 })}</span>{" "}
      <button type="button" className="secondary" aria-label={catalogText("groups.rename", { name: group.name })} onClick={() => setRenaming(true)}>
        {catalogText("groups.renameButton")}
      </button>{" "}
      <button type="button" className="danger" aria-label={catalogText("groups.delete", { name: group.name })} disabled={action.busy} onClick={remove}>
        {catalogText("groups.deleteButton")}
      </button>
    </li>
  );
}

export function GroupsSection({ groups, action, onChanged }: { groups: Group[]; action: Action; onChanged(): void }) {
  const [name, setName] = useState("");
  const add = (e: FormEvent) => {
    e.preventDefault();
    void action.run(() => api.request("POST", "/device-groups", { name: name.trim() })).then((done) => {
      if (done) setName("");
      onChanged();
    });
  };
  return (
    <section aria-labelledby="groups-title">
      <h2 id="groups-title">{catalogText("groups.title")}</h2>
      <p>{personalText("groups.intro")}</p>
      <ul className="groups">
        {groups.map((g) => (
          <GroupItem key={g.id} group={g} action={action} onChanged={onChanged} />
        ))}
      </ul>
      <form onSubmit={add} className="inline">
        <Field label={catalogText("groups.name")}>
          <input required maxLength={LABEL_MAX} value={name} onChange={(e) => setName(e.currentTarget.value)} />
        </Field>
        <SubmitButton busy={action.busy}>{catalogText("groups.add")}</SubmitButton>
      </form>
    </section>
  );
}

export function UpdateSetting({ value, onChange }: { value: string | undefined; onChange(v: string): void }) {
  return (
    <fieldset className="card">
      <legend>{catalogText("updates.title")}</legend>
      <p>{personalText("updates.intro")}</p>
      {(["automatic", "hold"] as const).map((v) => (
        <label key={v} className="checkbox">
          <input type="radio" name="unattended-updates" value={v} disabled={value === undefined} checked={value === v} onChange={() => onChange(v)} /> {catalogText(`updates.${v}`)}
          <small className="hint"> {personalText(`updates.${v}Help`)}</small>
        </label>
      ))}
    </fieldset>
  );
}
