// The sign-in forms: password, second factor, and the SSO password confirmation.
import { useEffect, useRef, useState } from "react";

import { api } from "../api/client";
import { ApiRequestError } from "../api/errors";
import { useSession } from "../api/session";
import type { AuthSession, MfaMethod } from "../api/types";
import { catalogText } from "../catalog/index";
import { isDesktop } from "../shell/desktop";
import { ErrorMessage, Field, SubmitButton } from "../shell/forms";
import { useAction } from "../shell/shared";
import { getPasskey, passkeyErrorText, passkeysSupported, webauthnRequestOptions } from "./webauthn";

export const EMAIL_PATTERN = /^[^@\s]+@[^@\s]+\.[^@\s]+$/;
export const SSO_LOOKUP_DELAY_MS = 400;

export type SignedIn = (session: AuthSession) => void;

// Whether the e-mail's organization signs in with SSO, asked 400 ms after the
// last change; answers for an e-mail other than the current one are ignored.
export function useSsoLookup(email: string): { sso: boolean; required: boolean } {
  const [answer, setAnswer] = useState<{ email: string; sso: boolean; required: boolean } | undefined>(undefined);
  const trimmed = email.trim();
  const valid = EMAIL_PATTERN.test(trimmed);
  useEffect(() => {
    if (!valid) return;
    let current = true;
    const timer = setTimeout(() => {
      api.ssoAvailable(trimmed).then(
        (a) => {
          if (current) setAnswer({ email: trimmed, sso: a?.sso === true, required: a?.required === true });
        },
        () => {
          if (current) setAnswer({ email: trimmed, sso: false, required: false });
        },
      );
    }, SSO_LOOKUP_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [trimmed, valid]);
  if (!valid || !answer || answer.email !== trimmed) return { sso: false, required: false };
  return { sso: answer.sso, required: answer.required };
}

type Mode = "passkey" | "code" | "recovery";

export function MfaStep({ mfaToken, methods, onSignedIn }: { mfaToken: string; methods: MfaMethod[]; onSignedIn: SignedIn }) {
  const { completeMfa } = useSession();
  const desktop = isDesktop();
  const passkeyOffered = !desktop && methods.includes("passkey") && passkeysSupported();
  const codeOffered = methods.includes("totp");
  const [mode, setMode] = useState<Mode>(passkeyOffered ? "passkey" : codeOffered ? "code" : "recovery");
  const [input, setInput] = useState("");
  const action = useAction();

  const switchTo = (next: Mode) => {
    setMode(next);
    setInput("");
    action.setError("");
  };

  const switches = (
    <p className="actions">
      {passkeyOffered && mode !== "passkey" ? (
        <button type="button" className="link" onClick={() => switchTo("passkey")}>
          {catalogText("login.usePasskeyInstead")}
        </button>
      ) : null}
      {codeOffered && mode !== "code" ? (
        <button type="button" className="link" onClick={() => switchTo("code")}>
          {catalogText("login.useCode")}
        </button>
      ) : null}
      {mode !== "recovery" ? (
        <button type="button" className="link" onClick={() => switchTo("recovery")}>
          {catalogText("login.useRecovery")}
        </button>
      ) : null}
    </p>
  );

  if (mode === "passkey") {
    const usePasskey = () => {
      void action.run(async () => {
        try {
          const options = (await api.passkeyLoginOptions(mfaToken)) as Record<string, unknown>;
          const passkey = await getPasskey(webauthnRequestOptions(options));
          onSignedIn(await completeMfa(mfaToken, { passkey }));
        } catch (error) {
          const text = passkeyErrorText(error);
          if (text === undefined) throw error;
          action.setError(text);
        }
      });
    };
    return (
      <div>
        <h2>{catalogText("login.mfaTitle")}</h2>
        <p>{catalogText("login.passkeyHelp")}</p>
        <ErrorMessage>{action.error}</ErrorMessage>
        <button type="button" onClick={usePasskey} disabled={action.busy} aria-busy={action.busy}>
          {action.busy ? catalogText("form.working") : catalogText("login.usePasskey")}
        </button>
        {switches}
      </div>
    );
  }

  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    void action.run(async () => {
      const proof = mode === "code" ? { code: input } : { recoveryCode: input };
      onSignedIn(await completeMfa(mfaToken, proof));
    });
  };
  return (
    <form onSubmit={submit} noValidate>
      <h2>{catalogText("login.mfaTitle")}</h2>
      <p>{catalogText(mode === "code" ? "login.mfaHelp" : "login.recoveryHelp")}</p>
      {desktop ? <p>{catalogText("login.passkeyInBrowser")}</p> : null}
      <ErrorMessage>{action.error}</ErrorMessage>
      <Field label={catalogText(mode === "code" ? "form.code" : "form.recoveryCode")}>
        <input
          key={mode}
          type="text"
          inputMode={mode === "code" ? "numeric" : "text"}
          autoComplete="one-time-code"
          autoFocus
          required
          value={input}
          onChange={(e) => setInput(e.target.value)}
        />
      </Field>
      <SubmitButton busy={action.busy}>{catalogText("login.verify")}</SubmitButton>
      {switches}
    </form>
  );
}

export function SsoConfirmForm({ confirmToken, onSignedIn }: { confirmToken: string; onSignedIn: SignedIn }) {
  const { adopt } = useSession();
  const [password, setPassword] = useState("");
  const action = useAction();
  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    void action.run(async () => {
      const session = await api.ssoConfirm(confirmToken, password);
      adopt(session);
      onSignedIn(session);
    });
  };
  return (
    <form onSubmit={submit} noValidate>
      <p>{catalogText("sso.confirm.help")}</p>
      <ErrorMessage>{action.error}</ErrorMessage>
      <Field label={catalogText("form.password")}>
        <input type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
      </Field>
      <SubmitButton busy={action.busy}>{catalogText("sso.confirm.submit")}</SubmitButton>
    </form>
  );
}

type Step =
  | { kind: "password" }
  | { kind: "mfa"; mfaToken: string; methods: MfaMethod[] }
  | { kind: "ssoConfirm"; confirmToken: string };

export function PasswordForm({ onSignedIn, invite }: { onSignedIn: SignedIn; invite?: string }) {
  const session = useSession();
  const desktop = isDesktop();
  const [step, setStep] = useState<Step>({ kind: "password" });
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const action = useAction();
  const sso = useSsoLookup(email);
  const leaving = useRef(false);

  if (step.kind === "mfa") return <MfaStep mfaToken={step.mfaToken} methods={step.methods} onSignedIn={onSignedIn} />;
  if (step.kind === "ssoConfirm") return <SsoConfirmForm confirmToken={step.confirmToken} onSignedIn={onSignedIn} />;

  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    void action.run(async () => {
      const result = await session.login(email, password, undefined, invite);
      if (result.kind === "mfa_required") setStep({ kind: "mfa", mfaToken: result.mfaToken, methods: result.methods });
      else if (result.kind === "session") onSignedIn(result.session);
    });
  };

  const signInWithSso = () => {
    void action.run(async () => {
      const trimmed = email.trim();
      if (desktop) {
        const result = await api.ssoDesktop(trimmed);
        if (result.kind === "sso_password_required") setStep({ kind: "ssoConfirm", confirmToken: result.confirmToken });
        else if (result.kind === "mfa_required") setStep({ kind: "mfa", mfaToken: result.mfaToken, methods: result.methods });
        else {
          session.adopt(result.session);
          onSignedIn(result.session);
        }
        return;
      }
      const url = await api.ssoStart(trimmed);
      let protocol = "";
      try {
        protocol = new URL(url).protocol;
      } catch {
        protocol = "";
      }
      if (protocol !== "https:") throw new ApiRequestError(502, "sso_provider_unavailable");
      leaving.current = true;
      window.location.assign(url);
    });
  };

  return (
    <>
      <form onSubmit={submit} noValidate>
        <ErrorMessage>{action.error}</ErrorMessage>
        <Field label={catalogText("form.email")}>
          <input type="email" autoComplete="username" value={email} onChange={(e) => setEmail(e.target.value)} />
        </Field>
        <Field label={catalogText("form.password")}>
          <input type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
        </Field>
        <SubmitButton busy={action.busy}>{catalogText("login.submit")}</SubmitButton>
      </form>
      {sso.sso ? (
        <div className="sso-offer">
          <p>{catalogText(sso.required ? "login.ssoRequired" : "login.ssoHelp")}</p>
          {desktop ? <p>{catalogText("login.ssoInBrowser")}</p> : null}
          <button type="button" className="secondary" disabled={action.busy} onClick={signInWithSso}>
            {catalogText("login.sso")}
          </button>
        </div>
      ) : null}
    </>
  );
}
