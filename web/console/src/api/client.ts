// The one client of every server call the console makes: it adds the bearer
// access token, turns error answers into ApiRequestError, refreshes the session
// once when the server says the token is no longer valid, and re-reads the
// session when the server refuses an action for lack of permission.
//
// On the web the refresh credential is the server's cookie; inside the desktop
// app sign-in, refresh and logout go through the native commands (NativeAuth)
// and the page never sees a refresh token.
import { ApiRequestError } from "./errors";
import { mfaMethods, type AuthSession, type MfaProof, type SignInResult } from "./types";

export interface NativeAuth {
  login(email: string, password: string, organizationId?: string): Promise<SignInResult>;
  completeMfa(mfaToken: string, proof: { code: string } | { recoveryCode: string }): Promise<AuthSession>;
  refresh(): Promise<AuthSession | null>;
  ssoLookup(email: string): Promise<SsoAvailability>;
  sso(email: string): Promise<SignInResult>;
  ssoConfirm(confirmToken: string, password: string): Promise<AuthSession>;
  logout(): Promise<void>;
}

export interface SsoAvailability {
  sso: boolean;
  required: boolean;
}

export interface Download {
  blob: Blob;
  filename: string;
  headers: Headers;
}

// What the client needs of the Web Locks manager.
export interface RefreshLocks {
  request<T>(name: string, callback: () => Promise<T>): Promise<T>;
}

export interface ApiClientOptions {
  fetchFn?: typeof fetch;
  locks?: RefreshLocks;
  storage?: Pick<Storage, "getItem" | "setItem" | "removeItem">;
  now?: () => number;
}

export const REFRESH_LOCK = "vq-auth-refresh";
export const TAB_ORG_KEY = "vq-tab-org";
const ROLE_RECHECK_MS = 30_000;

function sessionStorageOrNone(): ApiClientOptions["storage"] {
  try {
    return typeof sessionStorage === "undefined" ? undefined : sessionStorage;
  } catch {
    return undefined;
  }
}

function bodyError(text: string): { error?: unknown; reason?: unknown } {
  try {
    const body = JSON.parse(text) as unknown;
    return typeof body === "object" && body !== null ? (body as { error?: unknown; reason?: unknown }) : {};
  } catch {
    return {};
  }
}

export class ApiClient {
  accessToken: string | undefined;
  refreshing: Promise<AuthSession | null> | undefined;
  roleCheckedAt = Number.NEGATIVE_INFINITY;
  fetchFn: typeof fetch;
  baseUrl = "/api";
  locks: RefreshLocks | undefined;
  nativeAuth: NativeAuth | undefined;
  onSessionLost: (() => void) | undefined;
  onSessionRefreshed: ((session: AuthSession) => void) | undefined;
  tabOrg: string | undefined;
  private readonly storage: ApiClientOptions["storage"];
  private readonly now: () => number;

  constructor(options: ApiClientOptions = {}) {
    this.fetchFn = options.fetchFn ?? ((input, init) => fetch(input, init));
    this.locks = options.locks;
    this.storage = "storage" in options ? options.storage : sessionStorageOrNone();
    this.now = options.now ?? (() => Date.now());
    try {
      this.tabOrg = this.storage?.getItem(TAB_ORG_KEY) ?? undefined;
    } catch {
      this.tabOrg = undefined;
    }
  }

  get isDesktop(): boolean {
    return this.nativeAuth !== undefined;
  }

  useDesktop(apiUrl: string, nativeAuth: NativeAuth): void {
    this.baseUrl = apiUrl.endsWith("/") ? apiUrl.slice(0, -1) : apiUrl;
    this.nativeAuth = nativeAuth;
  }

  // The origin join links point at.
  webOrigin(): string {
    if (this.nativeAuth) return new URL(this.baseUrl).origin;
    return window.location.origin;
  }

  setAccessToken(token: string | undefined): void {
    this.accessToken = token;
  }

  // ---- requests ----

  async send(method: string, path: string, body?: unknown, bearer = true): Promise<Response> {
    const headers: Record<string, string> = {};
    if (body !== undefined) headers["content-type"] = "application/json";
    if (bearer && this.accessToken) headers.authorization = `Bearer ${this.accessToken}`;
    return this.fetchFn(this.baseUrl + path, {
      method,
      headers,
      credentials: "same-origin",
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  }

  async parse<T = unknown>(response: Response): Promise<T> {
    if (response.status === 204) return undefined as T;
    const text = await response.text();
    const body = (text === "" ? {} : JSON.parse(text)) as unknown;
    if (!response.ok) {
      const object = typeof body === "object" && body !== null && !Array.isArray(body) ? (body as Record<string, unknown>) : {};
      const { error, ...details } = object;
      throw new ApiRequestError(response.status, typeof error === "string" ? error : "unknown_error", details);
    }
    return body as T;
  }

  async sendWithRefresh(method: string, path: string, body?: unknown): Promise<Response> {
    const first = await this.send(method, path, body);
    if (first.status === 403) await this.recheckRole(first, path);
    if (first.status !== 401) return first;
    if (bodyError(await first.clone().text()).error !== "unauthenticated") return first;
    const session = await this.refresh();
    if (session) return this.send(method, path, body);
    this.onSessionLost?.();
    return first;
  }

  // A refusal for lack of permission may mean that the role changed: re-read the
  // session in the background, at most once every 30 seconds.
  private async recheckRole(response: Response, path: string): Promise<void> {
    const body = bodyError(await response.clone().text());
    if (body.error !== "forbidden" || body.reason !== undefined || path.startsWith("/auth/")) return;
    const now = this.now();
    if (now - this.roleCheckedAt < ROLE_RECHECK_MS) return;
    this.roleCheckedAt = now;
    this.refresh().then(
      (session) => {
        if (session === null) this.onSessionLost?.();
      },
      () => undefined,
    );
  }

  async request<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
    return this.parse<T>(await this.sendWithRefresh(method, path, body));
  }

  async download(path: string): Promise<Download> {
    const response = await this.sendWithRefresh("GET", path);
    if (!response.ok) await this.parse(response);
    const disposition = response.headers.get("content-disposition") ?? "";
    const match = /filename="([^"]*)"/.exec(disposition);
    return { blob: await response.blob(), filename: match ? match[1] : "download", headers: response.headers };
  }

  // ---- the session ----

  async token(force = false): Promise<string> {
    if (!this.accessToken || force) {
      const session = await this.refresh();
      if (!session || !this.accessToken) {
        this.onSessionLost?.();
        throw new ApiRequestError(401, "unauthenticated");
      }
    }
    return this.accessToken;
  }

  // One refresh at a time per page; tabs of one browser take turns through the
  // Web Lock, since the server rotates the refresh cookie.
  refresh(): Promise<AuthSession | null> {
    if (!this.refreshing) {
      const step = () => this.refreshStep();
      const run = this.locks ? this.locks.request(REFRESH_LOCK, step) : step();
      this.refreshing = run
        .then((session) => {
          if (session) {
            this.adopt(session);
            this.onSessionRefreshed?.(session);
          }
          return session;
        })
        .finally(() => {
          this.refreshing = undefined;
        });
    }
    return this.refreshing;
  }

  private async refreshStep(): Promise<AuthSession | null> {
    if (this.nativeAuth) return this.nativeAuth.refresh();
    const path = this.tabOrg ? `/auth/refresh?organizationId=${encodeURIComponent(this.tabOrg)}` : "/auth/refresh";
    const response = await this.send("POST", path, undefined, false);
    if (response.ok) return (await response.json()) as AuthSession;
    if (response.status === 401 || response.status === 403) return null;
    const error = bodyError(await response.text()).error;
    throw new ApiRequestError(response.status, typeof error === "string" ? error : "unavailable");
  }

  adopt(session: AuthSession): AuthSession {
    this.accessToken = session.accessToken;
    this.rememberTabOrg(session.organization.organizationId);
    return session;
  }

  // Each browser tab keeps its own organization across reloads.
  private rememberTabOrg(organizationId: string | undefined): void {
    this.tabOrg = organizationId;
    try {
      if (organizationId) this.storage?.setItem(TAB_ORG_KEY, organizationId);
      else this.storage?.removeItem(TAB_ORG_KEY);
    } catch {
      // storage refused: the tab forgets its organization on reload
    }
  }

  // ---- sign-in ----

  async login(email: string, password: string, organizationId?: string, invite?: string): Promise<SignInResult> {
    if (this.nativeAuth) {
      const result = await this.nativeAuth.login(email, password, organizationId);
      if (result.kind === "session") this.setAccessToken(result.session.accessToken);
      return result;
    }
    const body: Record<string, unknown> = { email, password };
    if (organizationId !== undefined) body.organizationId = organizationId;
    if (invite !== undefined) body.invite = invite;
    const answer = await this.request<Record<string, unknown>>("POST", "/auth/login", body);
    if ("mfaRequired" in answer) {
      return { kind: "mfa_required", mfaToken: String(answer.mfaToken), methods: mfaMethods(answer) };
    }
    return { kind: "session", session: this.adopt(answer as unknown as AuthSession) };
  }

  async completeMfa(mfaToken: string, proof: MfaProof): Promise<AuthSession> {
    if (this.nativeAuth) {
      if ("passkey" in proof) throw new ApiRequestError(400, "passkey_not_supported_here");
      const session = await this.nativeAuth.completeMfa(mfaToken, proof);
      this.setAccessToken(session.accessToken);
      return session;
    }
    return this.adopt(await this.request<AuthSession>("POST", "/auth/login/mfa", { mfaToken, ...proof }));
  }

  passkeyLoginOptions(mfaToken: string): Promise<unknown> {
    return this.request("POST", "/auth/login/mfa/passkey/options", { mfaToken });
  }

  passkeyCheckOptions(): Promise<unknown> {
    return this.request("POST", "/auth/mfa/passkey/options");
  }

  async ssoAvailable(email: string): Promise<SsoAvailability> {
    if (this.nativeAuth) return this.nativeAuth.ssoLookup(email);
    return this.request<SsoAvailability>("POST", "/auth/sso/lookup", { email });
  }

  async ssoStart(email: string): Promise<string> {
    const answer = await this.request<{ url?: unknown }>("POST", "/auth/sso/start", { email });
    return String(answer.url ?? "");
  }

  async ssoFinish(code: string): Promise<SignInResult> {
    const answer = await this.request<Record<string, unknown>>("POST", "/auth/sso/finish", { code });
    return this.signInAnswer(answer);
  }

  private signInAnswer(answer: Record<string, unknown>): SignInResult {
    if ("ssoPasswordRequired" in answer) return { kind: "sso_password_required", confirmToken: String(answer.confirmToken) };
    if ("mfaRequired" in answer) return { kind: "mfa_required", mfaToken: String(answer.mfaToken), methods: mfaMethods(answer) };
    return { kind: "session", session: this.adopt(answer as unknown as AuthSession) };
  }

  async ssoDesktop(email: string): Promise<SignInResult> {
    if (!this.nativeAuth) throw new ApiRequestError(400, "not_desktop");
    const result = await this.nativeAuth.sso(email);
    if (result.kind === "session") this.setAccessToken(result.session.accessToken);
    return result;
  }

  async ssoConfirm(confirmToken: string, password: string): Promise<AuthSession> {
    if (this.nativeAuth) {
      const session = await this.nativeAuth.ssoConfirm(confirmToken, password);
      this.setAccessToken(session.accessToken);
      return session;
    }
    return this.adopt(await this.request<AuthSession>("POST", "/auth/sso/confirm", { confirmToken, password }));
  }

  async switchOrganization(organizationId: string): Promise<AuthSession> {
    return this.adopt(await this.request<AuthSession>("POST", "/auth/switch-org", { organizationId }));
  }

  async convertToBusiness(name: string, extra: Record<string, unknown> = {}): Promise<AuthSession | null> {
    await this.request("POST", "/orgs/current/convert", { name, ...extra });
    return this.refresh().catch(() => null);
  }

  async logout(): Promise<void> {
    try {
      if (this.nativeAuth) {
        await this.nativeAuth.logout();
        return;
      }
      const response = await this.send("POST", "/auth/logout", undefined, false);
      if (!response.ok) {
        const error = bodyError(await response.text()).error;
        throw new ApiRequestError(response.status, typeof error === "string" ? error : "unavailable");
      }
    } finally {
      this.setAccessToken(undefined);
      this.rememberTabOrg(undefined);
    }
  }
}

function webLocks(): RefreshLocks | undefined {
  const locks = typeof navigator === "undefined" ? undefined : (navigator as Navigator & { locks?: LockManager }).locks;
  if (!locks) return undefined;
  return { request: <T,>(name: string, callback: () => Promise<T>) => locks.request(name, callback) as Promise<T> };
}

// The console's one client, made when the bundle loads.
export const api = new ApiClient({ locks: webLocks() });
