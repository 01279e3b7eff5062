// The authenticator app and recovery codes on the security page: setting the app
// up, moving to another one, turning it off, and new recovery codes. Codes the
// server hands out are shown once, until the user says they saved them.
import { useEffect, useState, type FormEvent } from "react";

import { api } from "../api/client";
import { catalogText } from "../catalog/index";
import { isDesktop } from "../shell/desktop";
import { ErrorMessage, Field, StatusNotice, SubmitButton } from "../shell/forms";
import { useAction } from "../shell/shared";
import { getPasskey, passkeyErrorText, passkeysSupported, webauthnRequestOptions } from "../signin/webauthn";
import { FormButtons } from "./list-status";
import { QrSvg } from "./qr";
import { parseProof, parseReplaceProof, SIX_DIGITS } from "./security-rules";

interface Setup {
  otpauthUri: string;
  secret: string;
}

// A passkey assertion over the server's step-up challenge.
export async function passkeyProof(): Promise<unknown> {
  const options = (await api.passkeyCheckOptions()) as Record<string, unknown>;
  return getPasskey(webauthnRequestOptions(options));
}

// Runs a passkey step, turning the platform's refusal into its own text.
export async function withPasskey<T>(step: () => Promise<T>, setError: (text: string) => void): Promise<T | undefined> {
  try {
    return await step();
  } catch (e) {
    const text = passkeyErrorText(e);
    if (text === undefined) throw e;
    setError(text);
    return undefined;
  }
}

export const passkeysUsable = () => passkeysSupported() && !isDesktop();

export function RecoveryCodesList({ codes, onSaved }: { codes: string[]; onSaved(): void }) {
  return (
    <div className="recovery">
      <h2>{catalogText("security.codesTitle")}</h2>
      <p>{catalogText("security.codesHelp")}</p>
      <ol className="codes">
        {codes.map((c) => (
          <li key={c}>
            <code>{c}</code>
          </li>
        ))}
      </ol>
      <button type="button" onClick={onSaved}>
        {catalogText("security.codesSaved")}
      </button>
    </div>
  );
}

function SetupPicture({ setup }: { setup: Setup }) {
  return (
    <>
      <p>{catalogText("security.scan")}</p>
      <QrSvg value={setup.otpauthUri} label={catalogText("security.qrLabel")} />
      <p>
        {catalogText("security.secretKey")}: <code className="secret">{setup.secret}</code>
      </p>
    </>
  );
}

const codeInput = (value: string, set: (v: string) => void) => (
  <input inputMode="numeric" autoComplete="one-time-code" pattern={SIX_DIGITS} required value={value} onChange={(e) => set(e.currentTarget.value)} />
);

export function TotpSetup({ onEnabled, label, withPasskeys }: { onEnabled(codes: string[]): void; label: string; withPasskeys: boolean }) {
  const action = useAction();
  const [setup, setSetup] = useState<Setup | undefined>(undefined);
  const [code, setCode] = useState("");
  const [recovery, setRecovery] = useState("");
  const [recoveryMode, setRecoveryMode] = useState(!passkeysUsable());
  const start = () => void action.run(async () => setSetup(await api.request<Setup>("POST", "/auth/mfa/totp/setup")));
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void action.run(async () => {
      let proof: Record<string, unknown> = {};
      if (withPasskeys && recoveryMode) proof = { recoveryCode: recovery.trim() };
      else if (withPasskeys) {
        const passkey = await withPasskey(passkeyProof, action.setError);
        if (passkey === undefined) return;
        proof = { passkey };
      }
      const answer = await api.request<{ recoveryCodes: string[] }>("POST", "/auth/mfa/totp/enable", { code: code.trim(), ...proof });
      onEnabled(answer.recoveryCodes);
    });
  };
  if (!setup) {
    return (
      <>
        <ErrorMessage>{action.error}</ErrorMessage>
        <p>
          <button type="button" onClick={start} disabled={action.busy}>
            {label}
          </button>
        </p>
      </>
    );
  }
  return (
    <form onSubmit={submit}>
      <SetupPicture setup={setup} />
      <Field label={catalogText("form.code")}>{codeInput(code, setCode)}</Field>
      {withPasskeys &&
        (recoveryMode ? (
          <Field label={catalogText("form.recoveryCode")}>
            <input autoComplete="off" required value={recovery} onChange={(e) => setRecovery(e.currentTarget.value)} />
          </Field>
        ) : (
          <p>
            {catalogText("security.withPasskey")}{" "}
            <button type="button" className="link" onClick={() => setRecoveryMode(true)}>
              {catalogText("security.useRecovery")}
            </button>
          </p>
        ))}
      <ErrorMessage>{action.error}</ErrorMessage>
      <SubmitButton busy={action.busy}>{catalogText("security.confirm")}</SubmitButton>
    </form>
  );
}

export function TotpReplace({ onReplaced, withPasskeys }: { onReplaced(codes: string[]): void; withPasskeys: boolean }) {
  const action = useAction();
  const [setup, setSetup] = useState<Setup | undefined>(undefined);
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const [proof, setProof] = useState("");
  const [codeMode, setCodeMode] = useState(!withPasskeys || !passkeysUsable());
  const start = () => void action.run(async () => setSetup(await api.request<Setup>("POST", "/auth/mfa/totp/setup")));
  const cancel = () => {
    setSetup(undefined);
    setCode("");
    setPassword("");
    setProof("");
    action.setError("");
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void action.run(async () => {
      let shown: Record<string, unknown>;
      if (codeMode) shown = parseReplaceProof(proof);
      else {
        const passkey = await withPasskey(passkeyProof, action.setError);
        if (passkey === undefined) return;
        shown = { passkey };
      }
      const answer = await api.request<{ recoveryCodes: string[] }>("POST", "/auth/mfa/totp/replace", { code: code.trim(), password, ...shown });
      onReplaced(answer.recoveryCodes);
    });
  };
  return (
    <section aria-labelledby="totp-replace">
      <h2 id="totp-replace">{catalogText("security.replace")}</h2>
      <p>{catalogText("security.replaceHelp")}</p>
      {!setup ? (
        <>
          <ErrorMessage>{action.error}</ErrorMessage>
          <button type="button" className="secondary" onClick={start} disabled={action.busy}>
            {catalogText("security.replaceStart")}
          </button>
        </>
      ) : (
        <form onSubmit={submit}>
          <SetupPicture setup={setup} />
          <Field label={catalogText("security.newCode")}>{codeInput(code, setCode)}</Field>
          <Field label={catalogText("form.password")}>
            <input type="password" autoComplete="current-password" required value={password} onChange={(e) => setPassword(e.currentTarget.value)} />
          </Field>
          {codeMode ? (
            <Field label={catalogText("security.replaceProof")}>
              <input autoComplete="off" required value={proof} onChange={(e) => setProof(e.currentTarget.value)} />
            </Field>
          ) : (
            <p>
              {catalogText("security.withPasskey")}{" "}
              <button type="button" className="link" onClick={() => setCodeMode(true)}>
                {catalogText("security.useCodeOrRecovery")}
              </button>
            </p>
          )}
          <ErrorMessage>{action.error}</ErrorMessage>
          <FormButtons busy={action.busy} onCancel={cancel}>
            {catalogText("security.confirm")}
          </FormButtons>
        </form>
      )}
    </section>
  );
}

export function TotpDisable({ onDisabled }: { onDisabled(): void }) {
  const action = useAction();
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void action.run(async () => {
      await api.request("POST", "/auth/mfa/totp/disable", { password, ...parseProof(code) });
      onDisabled();
    });
  };
  return (
    <form onSubmit={submit} aria-labelledby="totp-disable">
      <h2 id="totp-disable">{catalogText("security.disable")}</h2>
      <p>{catalogText("security.disableHelp")}</p>
      <Field label={catalogText("form.password")}>
        <input type="password" autoComplete="current-password" required value={password} onChange={(e) => setPassword(e.currentTarget.value)} />
      </Field>
      <Field label={catalogText("form.codeOrRecovery")}>
        <input autoComplete="one-time-code" required value={code} onChange={(e) => setCode(e.currentTarget.value)} />
      </Field>
      <ErrorMessage>{action.error}</ErrorMessage>
      <SubmitButton busy={action.busy} className="danger">
        {catalogText("security.disable")}
      </SubmitButton>
    </form>
  );
}

export function RecoveryCodesForm({ onCodes }: { onCodes(codes: string[]): void }) {
  const action = useAction();
  const [code, setCode] = useState("");
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void action.run(async () => {
      const answer = await api.request<{ recoveryCodes: string[] }>("POST", "/auth/mfa/recovery-codes", parseProof(code));
      setCode("");
      onCodes(answer.recoveryCodes);
    });
  };
  return (
    <form onSubmit={submit} aria-labelledby="recovery-regenerate">
      <h2 id="recovery-regenerate">{catalogText("security.regenerate")}</h2>
      <p>{catalogText("security.regenerateHelp")}</p>
      <Field label={catalogText("form.codeOrRecovery")}>
        <input autoComplete="one-time-code" required value={code} onChange={(e) => setCode(e.currentTarget.value)} />
      </Field>
      <ErrorMessage>{action.error}</ErrorMessage>
      <SubmitButton busy={action.busy}>{catalogText("security.regenerate")}</SubmitButton>
    </form>
  );
}

export const EMAIL_POLL_MS = 4000;

export function EmailFirstStep({ email, onPoll }: { email: string; onPoll(): void }) {
  const action = useAction();
  const [sent, setSent] = useState(false);
  useEffect(() => {
    if (!sent) return;
    const timer = setInterval(onPoll, EMAIL_POLL_MS);
    return () => clearInterval(timer);
  }, [sent, onPoll]);
  const send = () =>
    void action.run(async () => {
      await api.request("POST", "/auth/mfa/first-factor/request");
      setSent(true);
    });
  return (
    <>
      <p>{catalogText("security.emailFirst")}</p>
      {sent && <StatusNotice>{catalogText("security.emailSent", { email })}</StatusNotice>}
      <ErrorMessage>{action.error}</ErrorMessage>
      <button type="button" onClick={send} disabled={action.busy}>
        {catalogText(sent ? "security.emailAgain" : "security.emailSend")}
      </button>
    </>
  );
}
