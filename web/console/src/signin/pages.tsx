// The public pages through which a technician gets an account and a session.
import { useState } from "react";
import { Link, useLocation, useNavigate, useSearchParams } from "react-router";

import { api } from "../api/client";
import { useSession } from "../api/session";
import type { AuthSession, MfaMethod } from "../api/types";
import { catalogText, errorText } from "../catalog/index";
import { isDesktop } from "../shell/desktop";
import { Card, ErrorMessage, Field, StatusNotice, SubmitButton } from "../shell/forms";
import { useAction, useHashParamsOnce } from "../shell/shared";
import { useTermsGate } from "../shell/terms";
import { useBotCheck } from "./botcheck";
import { MfaStep, PasswordForm, SsoConfirmForm } from "./forms";
import { displayName } from "../text/display-name";

const MIN_PASSWORD = 12;

export function LoginPage() {
  const { state } = useSession();
  const navigate = useNavigate();
  const location = useLocation();
  const from = (location.state as { from?: unknown } | null)?.from;
  const notice = state.status === "anonymous" ? state.notice : undefined;
  const onSignedIn = () => navigate(typeof from === "string" ? from : "/", { replace: true });
  return (
    <Card title={catalogText("login.title")}>
      {notice ? <StatusNotice>{notice}</StatusNotice> : null}
      <PasswordForm onSignedIn={onSignedIn} />
      {isDesktop() ? (
        <p>{catalogText("login.inBrowser")}</p>
      ) : (
        <>
          <p>
            <Link to="/forgot-password">{catalogText("login.forgot")}</Link>
            {" ·"} <Link to="/support">{catalogText("login.contactSupport")}</Link>
          </p>
          <p>
            {catalogText("login.newHere")} <Link to="/signup?for=me">{catalogText("login.createFree")}</Link>
          </p>
          <p>
            {catalogText("login.forBusiness")} <Link to="/signup?for=business">{catalogText("login.createBusiness")}</Link>
          </p>
          <p>
            <Link to="/your-data">{catalogText("login.yourData")}</Link>
          </p>
        </>
      )}
    </Card>
  );
}

type Finish =
  | { kind: "working" }
  | { kind: "failed"; text: string }
  | { kind: "password"; confirmToken: string }
  | { kind: "mfa"; mfaToken: string; methods: MfaMethod[] };

// The return address of single sign-on on the web.
export function SsoFinishPage() {
  const { adopt } = useSession();
  const navigate = useNavigate();
  const [finish, setFinish] = useState<Finish>({ kind: "working" });
  const action = useAction();
  const home = () => navigate("/", { replace: true });

  useHashParamsOnce((params) => {
    const error = params.get("error");
    const code = params.get("code");
    if (error || !code) {
      setFinish({ kind: "failed", text: errorText(error || "sso_expired", "sso_provider_error") });
      return;
    }
    void action.run(async () => {
      const result = await api.ssoFinish(code);
      if (result.kind === "sso_password_required") setFinish({ kind: "password", confirmToken: result.confirmToken });
      else if (result.kind === "mfa_required") setFinish({ kind: "mfa", mfaToken: result.mfaToken, methods: result.methods });
      else {
        adopt(result.session);
        home();
      }
    });
  });

  if (finish.kind === "failed" || (finish.kind === "working" && action.error)) {
    return (
      <Card title={catalogText("login.title")}>
        <ErrorMessage>{finish.kind === "failed" ? finish.text : action.error}</ErrorMessage>
        <p>
          <Link to="/login">{catalogText("sso.finish.back")}</Link>
        </p>
      </Card>
    );
  }
  if (finish.kind === "password") {
    return (
      <Card title={catalogText("sso.finish.title")}>
        <SsoConfirmForm confirmToken={finish.confirmToken} onSignedIn={home} />
      </Card>
    );
  }
  if (finish.kind === "mfa") {
    return (
      <Card title={catalogText("login.title")}>
        <MfaStep mfaToken={finish.mfaToken} methods={finish.methods} onSignedIn={home} />
      </Card>
    );
  }
  return (
    <p className="loading" role="status">
      {catalogText("sso.finish.working")}
    </p>
  );
}

export function SignupPage() {
  const [params] = useSearchParams();
  const navigate = useNavigate();
  const kind = params.get("for");
  if (kind === "me" || kind === "business") return <SignupForm key={kind} kind={kind} />;
  const panel = (k: "me" | "business", title: string, text: string, choose: string) => (
    <section className="code-panel" aria-labelledby={`signup-${k}`}>
      <h2 id={`signup-${k}`}>{catalogText(title)}</h2>
      <p>{catalogText(text)}</p>
      <button type="button" onClick={() => navigate(`/signup?for=${k}`)}>
        {catalogText(choose)}
      </button>
    </section>
  );
  return (
    <Card title={catalogText("signup.title")}>
      {panel("me", "signup.forMe", "signup.forMeText", "signup.forMeChoose")}
      {panel("business", "signup.forBusiness", "signup.forBusinessText", "signup.forBusinessChoose")}
      <p>
        {catalogText("signup.haveAccount")} <Link to="/login">{catalogText("signup.signIn")}</Link>
      </p>
    </Card>
  );
}

function SignupForm({ kind }: { kind: "me" | "business" }) {
  const bot = useBotCheck();
  const gate = useTermsGate();
  const action = useAction();
  const [displayName, setDisplayName] = useState("");
  const [orgName, setOrgName] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [sentTo, setSentTo] = useState<string | undefined>(undefined);
  const personal = kind === "me";
  const title = catalogText(personal ? "signup.personalTitle" : "signup.businessTitle");

  if (bot.unavailable) {
    return (
      <Card title={title}>
        <p>{catalogText("signup.unavailable")}</p>
      </Card>
    );
  }
  if (sentTo !== undefined) {
    return (
      <Card title={title}>
        <StatusNotice>{catalogText("signup.sent", { email: sentTo })}</StatusNotice>
      </Card>
    );
  }
  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    if (!bot.token || !gate.ready) return;
    void action.run(async () => {
      try {
        await api.request("POST", "/auth/signup", {
          displayName,
          email,
          password,
          ...gate.field,
          botToken: bot.token,
          ...(personal ? { account: "personal" } : { orgName }),
        });
        setSentTo(email);
      } catch (error) {
        gate.refused(error);
        throw error;
      } finally {
        bot.reset();
      }
    });
  };
  return (
    <Card title={title}>
      <form onSubmit={submit} noValidate>
        <ErrorMessage>{action.error}</ErrorMessage>
        <Field label={catalogText("form.displayName")} hint={personal ? catalogText("signup.personalNameHint") : undefined}>
          <input autoComplete="name" required maxLength={120} value={displayName} onChange={(e) => setDisplayName(e.target.value)} />
        </Field>
        {personal ? null : (
          <Field label={catalogText("form.orgName")}>
            <input autoComplete="organization" required maxLength={120} value={orgName} onChange={(e) => setOrgName(e.target.value)} />
          </Field>
        )}
        <Field label={catalogText("form.email")}>
          <input type="email" autoComplete="username" value={email} onChange={(e) => setEmail(e.target.value)} />
        </Field>
        <Field label={catalogText("form.password")} hint={catalogText("form.passwordHint")}>
          <input type="password" autoComplete="new-password" minLength={MIN_PASSWORD} value={password} onChange={(e) => setPassword(e.target.value)} />
        </Field>
        {gate.widget}
        {bot.widget}
        <SubmitButton busy={action.busy} disabled={!bot.token || !gate.ready}>
          {catalogText("signup.submit")}
        </SubmitButton>
      </form>
      <p>
        <Link to="/signup">{catalogText("signup.chooseAgain")}</Link>
      </p>
      <p>
        {catalogText("signup.haveAccount")} <Link to="/login">{catalogText("signup.signIn")}</Link>
      </p>
    </Card>
  );
}

// Reads the one-time token of an e-mail link from the fragment.
function useLinkToken(): string | undefined | null {
  const [token, setToken] = useState<string | undefined | null>(undefined); // undefined: not read yet, null: missing
  useHashParamsOnce((params) => setToken(params.get("token") || null));
  return token;
}

function SignInLink() {
  return (
    <p>
      <Link to="/login">{catalogText("login.submit")}</Link>
    </p>
  );
}

export function ConfirmEmailChangePage() {
  const token = useLinkToken();
  const { ended } = useSession();
  const action = useAction();
  const [password, setPassword] = useState("");
  const [done, setDone] = useState(false);
  const title = catalogText("emailChange.title");
  if (token === null) return <Card title={title}><p>{catalogText("verify.missing")}</p></Card>;
  if (done) {
    return (
      <Card title={title}>
        <StatusNotice>{catalogText("emailChange.done")}</StatusNotice>
        <SignInLink />
      </Card>
    );
  }
  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    void action.run(async () => {
      await api.request("POST", "/auth/account/email/confirm", { token, password });
      ended(catalogText("emailChange.done"));
      setDone(true);
    });
  };
  return (
    <Card title={title}>
      <form onSubmit={submit} noValidate>
        <p>{catalogText("emailChange.help")}</p>
        <ErrorMessage>{action.error}</ErrorMessage>
        <Field label={catalogText("form.password")}>
          <input type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
        </Field>
        <SubmitButton busy={action.busy} disabled={!token}>
          {catalogText("emailChange.submit")}
        </SubmitButton>
      </form>
    </Card>
  );
}

export function UndoEmailChangePage() {
  const token = useLinkToken();
  const { ended } = useSession();
  const action = useAction();
  const [done, setDone] = useState(false);
  const title = catalogText("emailUndo.title");
  if (token === null) return <Card title={title}><p>{catalogText("verify.missing")}</p></Card>;
  if (done) {
    return (
      <Card title={title}>
        <StatusNotice>{catalogText("emailUndo.done")}</StatusNotice>
        <SignInLink />
      </Card>
    );
  }
  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    void action.run(async () => {
      await api.request("POST", "/auth/account/email/undo", { token });
      ended(catalogText("emailUndo.done"));
      setDone(true);
    });
  };
  return (
    <Card title={title}>
      <form onSubmit={submit} noValidate>
        <p>{catalogText("emailUndo.help")}</p>
        <ErrorMessage>{action.error}</ErrorMessage>
        <SubmitButton busy={action.busy} disabled={!token}>
          {catalogText("emailUndo.submit")}
        </SubmitButton>
      </form>
    </Card>
  );
}

export function VerifyEmailPage() {
  const token = useLinkToken();
  const gate = useTermsGate();
  const action = useAction();
  const [password, setPassword] = useState("");
  const [done, setDone] = useState(false);
  const title = catalogText("verify.title");
  if (token === null) return <Card title={title}><p>{catalogText("verify.missing")}</p></Card>;
  if (done) {
    return (
      <Card title={title}>
        <StatusNotice>{catalogText("verify.done")}</StatusNotice>
        <SignInLink />
      </Card>
    );
  }
  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    if (!gate.ready) return;
    void action.run(async () => {
      try {
        await api.request("POST", "/auth/verify-email", { token, password, ...gate.field });
        setDone(true);
      } catch (error) {
        gate.refused(error);
        throw error;
      }
    });
  };
  return (
    <Card title={title}>
      <form onSubmit={submit} noValidate>
        <p>{catalogText("verify.choose")}</p>
        <ErrorMessage>{action.error}</ErrorMessage>
        <Field label={catalogText("form.password")} hint={catalogText("form.passwordHint")}>
          <input type="password" autoComplete="new-password" minLength={MIN_PASSWORD} value={password} onChange={(e) => setPassword(e.target.value)} />
        </Field>
        {gate.widget}
        <SubmitButton busy={action.busy} disabled={!token || !gate.ready}>
          {catalogText("verify.submit")}
        </SubmitButton>
      </form>
    </Card>
  );
}

export function ConfirmSecondFactorPage() {
  const token = useLinkToken();
  const action = useAction();
  const [done, setDone] = useState(false);
  const title = catalogText("firstFactor.title");
  if (token === null) return <Card title={title}><p>{catalogText("verify.missing")}</p></Card>;
  if (done) {
    return (
      <Card title={title}>
        <StatusNotice>{catalogText("firstFactor.done")}</StatusNotice>
      </Card>
    );
  }
  const confirm = () => {
    void action.run(async () => {
      await api.request("POST", "/auth/mfa/first-factor/confirm", { token });
      setDone(true);
    });
  };
  return (
    <Card title={title}>
      <p>{catalogText("firstFactor.help")}</p>
      <ErrorMessage>{action.error}</ErrorMessage>
      <button type="button" onClick={confirm} disabled={!token || action.busy} aria-busy={action.busy}>
        {action.busy ? catalogText("form.working") : catalogText("firstFactor.confirm")}
      </button>
      <p>
        {catalogText("firstFactor.notMe")} <Link to="/forgot-password">{catalogText("firstFactor.reset")}</Link>
      </p>
    </Card>
  );
}

export function ResetPasswordPage() {
  const token = useLinkToken();
  const action = useAction();
  const [password, setPassword] = useState("");
  const [done, setDone] = useState(false);
  const title = catalogText("reset.title");
  if (token === null) return <Card title={title}><p>{catalogText("verify.missing")}</p></Card>;
  if (done) {
    return (
      <Card title={title}>
        <StatusNotice>{catalogText("reset.done")}</StatusNotice>
        <SignInLink />
      </Card>
    );
  }
  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    void action.run(async () => {
      await api.request("POST", "/auth/password-reset/confirm", { token, password });
      setDone(true);
    });
  };
  return (
    <Card title={title}>
      <form onSubmit={submit} noValidate>
        <ErrorMessage>{action.error}</ErrorMessage>
        <Field label={catalogText("form.newPassword")} hint={catalogText("form.passwordHint")}>
          <input type="password" autoComplete="new-password" minLength={MIN_PASSWORD} value={password} onChange={(e) => setPassword(e.target.value)} />
        </Field>
        <SubmitButton busy={action.busy} disabled={!token}>
          {catalogText("reset.submit")}
        </SubmitButton>
      </form>
    </Card>
  );
}

export function ForgotPasswordPage() {
  const bot = useBotCheck();
  const action = useAction();
  const [email, setEmail] = useState("");
  const [sentTo, setSentTo] = useState<string | undefined>(undefined);
  const title = catalogText("forgot.title");
  if (bot.unavailable) return <Card title={title}><p>{catalogText("signup.unavailable")}</p></Card>;
  if (sentTo !== undefined) {
    return (
      <Card title={title}>
        <StatusNotice>{catalogText("forgot.sent", { email: sentTo })}</StatusNotice>
      </Card>
    );
  }
  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    if (!bot.token) return;
    void action.run(async () => {
      try {
        await api.request("POST", "/auth/password-reset/request", { email, botToken: bot.token });
        setSentTo(email);
      } finally {
        bot.reset();
      }
    });
  };
  return (
    <Card title={title}>
      <form onSubmit={submit} noValidate>
        <ErrorMessage>{action.error}</ErrorMessage>
        <Field label={catalogText("form.email")}>
          <input type="email" autoComplete="username" value={email} onChange={(e) => setEmail(e.target.value)} />
        </Field>
        {bot.widget}
        <SubmitButton busy={action.busy} disabled={!bot.token}>
          {catalogText("forgot.submit")}
        </SubmitButton>
      </form>
    </Card>
  );
}

interface Invitation {
  organizationId: string;
  token: string;
}

interface AcceptedMembership {
  organizationId?: string;
  organizationName?: string;
  role?: string;
}

export function AcceptInvitePage() {
  const { state, logout } = useSession();
  const [invitation, setInvitation] = useState<Invitation | null | undefined>(undefined);
  const [accepted, setAccepted] = useState<AcceptedMembership | undefined>(undefined);
  const [created, setCreated] = useState(false);
  const action = useAction();
  const title = catalogText("invite.title");

  useHashParamsOnce((params) => {
    const organizationId = params.get("org");
    const token = params.get("token");
    setInvitation(organizationId && token ? { organizationId, token } : null);
  });

  if (invitation === undefined) return <Card title={title}>{null}</Card>;
  if (invitation === null) return <Card title={title}><p>{catalogText("verify.missing")}</p></Card>;

  const accept = async (session?: AuthSession) => {
    const member = session?.memberships.find((m) => m.organizationId === invitation.organizationId);
    if (member) {
      setAccepted(member);
      return;
    }
    const answer = await api.request<AcceptedMembership>("POST", "/invites/accept", invitation);
    await api.refresh().catch(() => null);
    setAccepted(answer);
  };

  if (accepted) {
    return (
      <Card title={title}>
        <StatusNotice>
          {catalogText("invite.accepted", {
            org: displayName(accepted.organizationName ?? ""),
            role: catalogText(`role.${accepted.role ?? ""}`),
          })}
        </StatusNotice>
        <p>
          <Link to="/">{catalogText("nav.overview")}</Link>
        </p>
      </Card>
    );
  }

  if (state.status === "authenticated") {
    return (
      <Card title={title}>
        <p>{catalogText("invite.signedInAs", { email: state.session.user.email })}</p>
        <ErrorMessage>{action.error}</ErrorMessage>
        <p className="actions">
          <button type="button" disabled={action.busy} onClick={() => void action.run(() => accept())}>
            {catalogText("invite.accept")}
          </button>{" "}
          <button type="button" className="secondary" disabled={action.busy} onClick={() => void action.run(() => logout())}>
            {catalogText("invite.signOut")}
          </button>
        </p>
      </Card>
    );
  }

  return (
    <Card title={title}>
      {created ? <StatusNotice>{catalogText("invite.created")}</StatusNotice> : <p>{catalogText("invite.signedOut")}</p>}
      <ErrorMessage>{action.error}</ErrorMessage>
      <PasswordForm invite={invitation.token} onSignedIn={(session) => void action.run(() => accept(session))} />
      {created ? null : <InviteSignup invitation={invitation} onCreated={() => setCreated(true)} />}
    </Card>
  );
}

function InviteSignup({ invitation, onCreated }: { invitation: Invitation; onCreated(): void }) {
  const bot = useBotCheck();
  const gate = useTermsGate();
  const action = useAction();
  const [displayName, setDisplayName] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    if (!bot.token || !gate.ready) return;
    void action.run(async () => {
      try {
        await api.request("POST", "/auth/signup", {
          displayName,
          email,
          password,
          ...gate.field,
          invite: invitation.token,
          botToken: bot.token,
        });
        onCreated();
      } catch (error) {
        gate.refused(error);
        throw error;
      } finally {
        bot.reset();
      }
    });
  };
  return (
    <>
      <h2>{catalogText("invite.createTitle")}</h2>
      {bot.unavailable ? (
        <p>{catalogText("signup.unavailable")}</p>
      ) : (
        <form onSubmit={submit} noValidate>
          <ErrorMessage>{action.error}</ErrorMessage>
          <Field label={catalogText("form.displayName")}>
            <input autoComplete="name" required maxLength={120} value={displayName} onChange={(e) => setDisplayName(e.target.value)} />
          </Field>
          <Field label={catalogText("form.email")}>
            <input type="email" autoComplete="username" value={email} onChange={(e) => setEmail(e.target.value)} />
          </Field>
          <Field label={catalogText("form.password")}>
            <input type="password" autoComplete="new-password" minLength={MIN_PASSWORD} value={password} onChange={(e) => setPassword(e.target.value)} />
          </Field>
          {gate.widget}
          {bot.widget}
          <SubmitButton busy={action.busy} disabled={!bot.token || !gate.ready}>
            {catalogText("signup.submit")}
          </SubmitButton>
        </form>
      )}
    </>
  );
}

export const SUPPORT_TOPICS = ["cant_sign_in", "account_notice", "billing", "security", "privacy", "other"] as const;

export function SupportPage() {
  const bot = useBotCheck();
  const action = useAction();
  const [email, setEmail] = useState("");
  const [topic, setTopic] = useState<string>(SUPPORT_TOPICS[0]);
  const [message, setMessage] = useState("");
  const [reference, setReference] = useState("");
  const [sentTo, setSentTo] = useState<string | undefined>(undefined);
  const title = catalogText("support.title");
  if (bot.unavailable) return <Card title={title}><p>{catalogText("signup.unavailable")}</p></Card>;
  if (sentTo !== undefined) {
    return (
      <Card title={title}>
        <StatusNotice>{catalogText("support.sent", { email: sentTo })}</StatusNotice>
      </Card>
    );
  }
  const blank = message.trim() === "";
  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    if (!bot.token || blank) return;
    void action.run(async () => {
      try {
        const trimmed = reference.trim();
        await api.request("POST", "/support/requests", {
          email,
          topic,
          message,
          ...(trimmed ? { reference: trimmed } : {}),
          botToken: bot.token,
        });
        setSentTo(email);
      } finally {
        bot.reset();
      }
    });
  };
  return (
    <Card title={title}>
      <form onSubmit={submit} noValidate aria-label={title}>
        <p>{catalogText("support.intro")}</p>
        <ErrorMessage>{action.error}</ErrorMessage>
        <Field label={catalogText("support.email")}>
          <input type="email" required value={email} onChange={(e) => setEmail(e.target.value)} />
        </Field>
        <Field label={catalogText("support.topic")}>
          <select value={topic} onChange={(e) => setTopic(e.target.value)}>
            {SUPPORT_TOPICS.map((t) => (
              <option key={t} value={t}>
                {catalogText(`support.topics.${t}`)}
              </option>
            ))}
          </select>
        </Field>
        <Field label={catalogText("support.message")}>
          <textarea rows={8} maxLength={4000} required value={message} onChange={(e) => setMessage(e.target.value)} />
        </Field>
        <Field label={catalogText("support.reference")} hint={catalogText("support.referenceHint")}>
          <input maxLength={100} value={reference} onChange={(e) => setReference(e.target.value)} />
        </Field>
        {bot.widget}
        <SubmitButton busy={action.busy} disabled={!bot.token || blank}>
          {catalogText("support.submit")}
        </SubmitButton>
      </form>
    </Card>
  );
}

