// The account's own data: its name, a change of e-mail address, the export and
// the deletion (each step proven with the password and the second factor), at the
// end of the security page; and the public page that does the export and the
// deletion with credentials alone.
import { useState, type FormEvent, type MouseEvent, type ReactNode } from "react";

import { api } from "../api/client";
import { useSession, useSignedInSession } from "../api/session";
import { catalogText } from "../catalog/index";
import { Card, ErrorMessage, Field, StatusNotice, SubmitButton } from "../shell/forms";
import { isPersonal } from "../shell/roles";
import { useAction } from "../shell/shared";
import { listOf, saveBlob, useErrorText, useKeptGet } from "./common";
import { passkeyProof, passkeysUsable, withPasskey } from "./security-factors";
import { joinNames, parseProof } from "./security-rules";

export const NAME_MAX = 120;
export const EMAIL_MAX = 254;

interface StepUp {
  fields: ReactNode;
  body(setError: (text: string) => void): Promise<Record<string, unknown> | undefined>;
}

// The password and, when the account has one, the second factor's proof: a code
// or, where passkeys work, one of the passkeys.
export function useStepUpProof(hasFactor: boolean, hasPasskeys: boolean): StepUp {
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const canPasskey = hasFactor && hasPasskeys && passkeysUsable();
  const [passkeyMode, setPasskeyMode] = useState(false);
  const usePasskey = canPasskey && passkeyMode;
  const fields = (
    <>
      <Field label={catalogText("form.password")}>
        <input type="password" autoComplete="current-password" required value={password} onChange={(e) => setPassword(e.currentTarget.value)} />
      </Field>
      {hasFactor && !usePasskey && (
        <Field label={catalogText("form.codeOrRecovery")}>
          <input autoComplete="one-time-code" required value={code} onChange={(e) => setCode(e.currentTarget.value)} />
        </Field>
      )}
      {canPasskey && (
        <p>
          <button type="button" className="secondary" onClick={() => setPasskeyMode((m) => !m)}>
            {catalogText(usePasskey ? "yourData.useCode" : "yourData.usePasskey")}
          </button>
        </p>
      )}
    </>
  );
  const body = async (setError: (text: string) => void) => {
    if (!hasFactor) return { password };
    if (!usePasskey) return { password, ...parseProof(code) };
    const passkey = await withPasskey(passkeyProof, setError);
    return passkey === undefined ? undefined : { password, passkey };
  };
  return { fields, body };
}

function NameForm() {
  const session = useSignedInSession();
  const { adopt } = useSession();
  const action = useAction();
  const [name, setName] = useState(session.user.displayName);
  const [done, setDone] = useState(false);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setDone(false);
    void action
      .run(async () => {
        await api.request("PATCH", "/auth/account", { displayName: name.trim() });
        // the new name shows everywhere once the session is read again; a failed read changes nothing
        const fresh = await api.refresh().catch(() => null);
        if (fresh) adopt(fresh);
      })
      .then(setDone);
  };
  return (
    <form onSubmit={submit} aria-label={catalogText("yourData.name")}>
      <Field label={catalogText("yourData.name")}>
        <input autoComplete="name" required maxLength={NAME_MAX} value={name} onChange={(e) => setName(e.currentTarget.value)} />
      </Field>
      {done && <StatusNotice>{catalogText("yourData.nameChanged")}</StatusNotice>}
      <ErrorMessage>{action.error}</ErrorMessage>
      <SubmitButton busy={action.busy}>{catalogText("yourData.saveName")}</SubmitButton>
    </form>
  );
}

function EmailForm({ hasFactor, hasPasskeys, underReview }: { hasFactor: boolean; hasPasskeys: boolean; underReview: boolean }) {
  const session = useSignedInSession();
  const action = useAction();
  const proof = useStepUpProof(hasFactor, hasPasskeys);
  const [email, setEmail] = useState("");
  const [sentTo, setSentTo] = useState("");
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setSentTo("");
    void action.run(async () => {
      const body = await proof.body(action.setError);
      if (!body) return;
      const newEmail = email.trim();
      await api.request("POST", "/auth/account/email", { newEmail, ...body });
      setSentTo(newEmail);
    });
  };
  let content: ReactNode;
  if (underReview) content = <p className="error" role="alert">{catalogText("yourData.emailUnderReview")}</p>;
  else if (!session.user.emailVerified) content = <p className="error" role="alert">{catalogText("yourData.emailUnverified")}</p>;
  else if (!hasFactor) content = <p>{catalogText("yourData.emailNeedsFactor")}</p>;
  else
    content = (
      <>
        <p>{catalogText("yourData.emailHelp")}</p>
        <Field label={catalogText("yourData.newEmail")}>
          <input type="email" required maxLength={EMAIL_MAX} value={email} onChange={(e) => setEmail(e.currentTarget.value)} />
        </Field>
        {proof.fields}
        {sentTo && <StatusNotice>{catalogText("yourData.emailSent", { email: sentTo })}</StatusNotice>}
        <ErrorMessage>{action.error}</ErrorMessage>
        <SubmitButton busy={action.busy}>{catalogText("yourData.changeEmail")}</SubmitButton>
      </>
    );
  return (
    <form onSubmit={submit} aria-label={catalogText("yourData.email")}>
      <h2>{catalogText("yourData.email")}</h2>
      <p>{catalogText("yourData.emailNow", { email: session.user.email })}</p>
      {content}
    </form>
  );
}

function ExportBlock({ allPersonal }: { allPersonal: boolean }) {
  const action = useAction();
  const [done, setDone] = useState(false);
  const download = () => {
    setDone(false);
    void action
      .run(async () => {
        const file = await api.download("/auth/account/export");
        saveBlob(file.blob, file.filename);
      })
      .then(setDone);
  };
  return (
    <>
      <p>{catalogText(allPersonal ? "yourData.downloadHelpPersonal" : "yourData.downloadHelp")}</p>
      <ErrorMessage>{action.error}</ErrorMessage>
      {done && <StatusNotice>{catalogText("yourData.downloaded")}</StatusNotice>}
      <button type="button" className="secondary" onClick={download} disabled={action.busy}>
        {catalogText("yourData.download")}
      </button>
    </>
  );
}

interface Deletion {
  blockedBy?: Array<{ id: string; name: string }>;
  goesWith?: Array<{ id: string; name: string }>;
  underReview?: boolean;
}

function DeleteForm({ deletion, hasFactor, hasPasskeys, allPersonal }: { deletion: Deletion; hasFactor: boolean; hasPasskeys: boolean; allPersonal: boolean }) {
  const session = useSignedInSession();
  const { ended } = useSession();
  const action = useAction();
  const proof = useStepUpProof(hasFactor, hasPasskeys);
  const blocked = listOf<{ id: string; name: string }>(deletion.blockedBy);
  const goesWith = listOf<{ id: string; name: string }>(deletion.goesWith);
  const personalIds = new Set(session.memberships.filter((m) => isPersonal(m)).map((m) => m.organizationId));
  const personalGoes = goesWith.some((o) => personalIds.has(o.id));
  const othersGo = goesWith.filter((o) => !personalIds.has(o.id));
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!window.confirm(catalogText("yourData.confirm"))) return;
    void action.run(async () => {
      const body = await proof.body(action.setError);
      if (!body) return;
      await api.request("POST", "/auth/account/delete", body);
      ended(catalogText("yourData.deleted"));
    });
  };
  let content: ReactNode;
  if (deletion.underReview) content = <p className="error" role="alert">{catalogText("yourData.underReview")}</p>;
  else if (blocked.length > 0) content = <p className="error" role="alert">{catalogText("yourData.blocked", { orgs: joinNames(blocked) })}</p>;
  else
    content = (
      <>
        {personalGoes && <p>{catalogText("yourData.goesWithPersonal")}</p>}
        {othersGo.length > 0 && <p>{catalogText("yourData.goesWith", { orgs: joinNames(othersGo) })}</p>}
        {proof.fields}
        <ErrorMessage>{action.error}</ErrorMessage>
        <SubmitButton busy={action.busy} className="danger">{catalogText("yourData.delete")}</SubmitButton>
      </>
    );
  return (
    <form onSubmit={submit} aria-label={catalogText("yourData.delete")}>
      <h2>{catalogText("yourData.delete")}</h2>
      <p>{catalogText(allPersonal ? "yourData.deleteHelpPersonal" : "yourData.deleteHelp")}</p>
      {content}
    </form>
  );
}

export function YourDataSection({ hasFactor, hasPasskeys }: { hasFactor: boolean; hasPasskeys: boolean }) {
  const session = useSignedInSession();
  const errorText = useErrorText();
  const deletion = useKeptGet<Deletion>("/auth/account/deletion");
  const allPersonal = session.memberships.length > 0 && session.memberships.every((m) => isPersonal(m));
  return (
    <Card title={catalogText("yourData.title")}>
      <NameForm />
      <EmailForm hasFactor={hasFactor} hasPasskeys={hasPasskeys} underReview={deletion.data?.underReview === true} />
      <ExportBlock allPersonal={allPersonal} />
      {deletion.error !== undefined && <ErrorMessage>{errorText(deletion.error)}</ErrorMessage>}
      {deletion.data && <DeleteForm deletion={deletion.data} hasFactor={hasFactor} hasPasskeys={hasPasskeys} allPersonal={allPersonal} />}
    </Card>
  );
}

export function YourDataPage() {
  const action = useAction();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [downloaded, setDownloaded] = useState(false);
  const [deleted, setDeleted] = useState(false);
  const body = () => ({ email: email.trim(), password, ...(code.trim() !== "" ? parseProof(code) : {}) });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setDownloaded(false);
    void action
      .run(async () => {
        const answer = await api.request("POST", "/auth/account/export/credentials", body());
        saveBlob(new Blob([JSON.stringify(answer, null, 2)], { type: "application/json" }), "velmarquin-my-data.json");
      })
      .then(setDownloaded);
  };
  const remove = (e: MouseEvent<HTMLButtonElement>) => {
    const form = e.currentTarget.form;
    if (form && !form.reportValidity()) return;
    if (!window.confirm(catalogText("yourData.confirm"))) return;
    void action.run(() => api.request("POST", "/auth/account/delete/credentials", body())).then(setDeleted);
  };
  if (deleted) {
    return (
      <Card title={catalogText("yourData.title")}>
        <StatusNotice>{catalogText("yourData.deleted")}</StatusNotice>
      </Card>
    );
  }
  return (
    <Card title={catalogText("yourData.title")}>
      <p>{catalogText("yourData.publicHelp")}</p>
      <ErrorMessage>{action.error}</ErrorMessage>
      {downloaded && <StatusNotice>{catalogText("yourData.downloaded")}</StatusNotice>}
      <form onSubmit={submit}>
        <Field label={catalogText("form.email")}>
          <input type="email" autoComplete="username" required value={email} onChange={(e) => setEmail(e.currentTarget.value)} />
        </Field>
        <Field label={catalogText("form.password")}>
          <input type="password" autoComplete="current-password" required value={password} onChange={(e) => setPassword(e.currentTarget.value)} />
        </Field>
        <Field label={catalogText("yourData.codeIfAny")}>
          <input autoComplete="one-time-code" value={code} onChange={(e) => setCode(e.currentTarget.value)} />
        </Field>
        <p className="actions">
          <SubmitButton busy={action.busy}>{catalogText("yourData.download")}</SubmitButton>
          <button type="button" className="danger" disabled={action.busy} onClick={remove}>
            {catalogText("yourData.delete")}
          </button>
        </p>
      </form>
    </Card>
  );
}
