// The desktop app's sign-in calls under "/auth/desktop/...": the same accounts and sessions as
// the console's web sign-in, but the refresh token travels in the JSON bodies (the app keeps it
// in the desktop's keyring) instead of a cookie. Single sign-on comes back to the app's
// loopback listener ("http://127.0.0.1:<port>/sso?app_state=...&code=..."), and its code is
// bound to the app by a PKCE S256 challenge.
import { createHash, randomBytes } from "node:crypto";
import type { IncomingMessage, ServerResponse } from "node:http";

type Json = Record<string, unknown>;

export interface DesktopAnswer {
  status: number;
  body?: unknown;
  cookie?: string | null;
}

// What the web sign-in lends the desktop calls.
export interface WebSignIn {
  // One of the web sign-in calls ("POST /auth/login", ...), with the request as given.
  call(req: IncomingMessage, route: string, body: Json): DesktopAnswer | undefined;
  // Whether the account signs in through the identity provider.
  hasSso(email: string): boolean;
  // A one-time code of the identity provider for the account, as the web finish takes it.
  issueSsoCode(email: string): string;
}

interface DesktopSsoRequest {
  email: string;
  port: number;
  challenge: string;
  appState: string;
}

const fail = (status: number, error: string): DesktopAnswer => ({ status, body: { error } });
const PLAIN = /^[A-Za-z0-9_-]{43}$/;

// A copy of the request that carries the refresh token as the web calls read it.
function withRefreshCookie(req: IncomingMessage, token: string): IncomingMessage {
  return Object.create(req, { headers: { value: { ...req.headers, cookie: `vq_refresh=${token}` } } }) as IncomingMessage;
}

// The web answer with its refresh cookie moved into the body.
function desktopAnswer(answer: DesktopAnswer | undefined): DesktopAnswer | undefined {
  if (!answer) return answer;
  const { cookie, ...rest } = answer;
  if (typeof cookie === "string" && rest.body && typeof rest.body === "object") {
    return { ...rest, body: { ...(rest.body as Json), refreshToken: cookie } };
  }
  return rest;
}

export class DesktopAuth {
  private readonly requests = new Map<string, DesktopSsoRequest>(); // provider request -> attempt
  private readonly challenges = new Map<string, string>(); // code -> PKCE challenge
  // What the stand-in provider was asked to do with the next attempts: approve or cancel.
  ssoChoice: "approve" | "cancel" = "approve";

  constructor(private readonly web: WebSignIn) {}

  reset(): void {
    this.requests.clear();
    this.challenges.clear();
    this.ssoChoice = "approve";
  }

  route(req: IncomingMessage, method: string, path: string, body: Json, idpBaseUrl: string | undefined): DesktopAnswer | undefined {
    if (method !== "POST" || !path.startsWith("/auth/desktop/")) return undefined;
    const token = typeof body.refreshToken === "string" ? body.refreshToken : "";
    switch (path) {
      case "/auth/desktop/login":
        return desktopAnswer(this.web.call(req, "POST /auth/login", body));
      case "/auth/desktop/login/mfa":
        return desktopAnswer(this.web.call(req, "POST /auth/login/mfa", body));
      case "/auth/desktop/refresh": {
        if (!token) return fail(400, "bad_request");
        const answer = desktopAnswer(this.web.call(withRefreshCookie(req, token), "POST /auth/refresh", {}));
        return answer && answer.status === 401 ? fail(401, "invalid_token") : answer;
      }
      case "/auth/desktop/logout":
        if (token) this.web.call(withRefreshCookie(req, token), "POST /auth/logout", {});
        return { status: 200, body: {} };
      case "/auth/desktop/sso/lookup":
        return this.web.call(req, "POST /auth/sso/lookup", body);
      case "/auth/desktop/sso/confirm":
        return desktopAnswer(this.web.call(req, "POST /auth/sso/confirm", body));
      case "/auth/desktop/sso/start": {
        const email = String(body.email ?? "").trim().toLowerCase();
        const port = body.port;
        if (typeof port !== "number" || !Number.isInteger(port) || port < 1 || port > 65535) return fail(400, "bad_request");
        if (typeof body.challenge !== "string" || !PLAIN.test(body.challenge)) return fail(400, "bad_request");
        if (typeof body.appState !== "string" || !PLAIN.test(body.appState)) return fail(400, "bad_request");
        if (!this.web.hasSso(email)) return fail(400, "sso_not_available");
        if (!idpBaseUrl) return { status: 200, body: { url: `http://${req.headers.host}/idp/authorize` } };
        const request = randomBytes(18).toString("base64url");
        this.requests.set(request, { email, port, challenge: body.challenge, appState: body.appState });
        return { status: 200, body: { url: `${idpBaseUrl}/idp/authorize?request=${request}` } };
      }
      case "/auth/desktop/sso/finish": {
        const code = String(body.code ?? "");
        const challenge = this.challenges.get(code);
        const verifier = typeof body.verifier === "string" ? body.verifier : "";
        if (!challenge || createHash("sha256").update(verifier).digest("base64url") !== challenge) {
          this.challenges.delete(code);
          return fail(400, "sso_expired");
        }
        this.challenges.delete(code);
        return desktopAnswer(this.web.call(req, "POST /auth/sso/finish", { code }));
      }
      default:
        return fail(404, "not_found");
    }
  }

  // The stand-in provider's pages for the app's attempts; false when the request is not one.
  identityProvider(req: IncomingMessage, res: ServerResponse): boolean {
    const url = new URL(req.url ?? "/", "https://idp.invalid");
    const request = url.searchParams.get("request") ?? "";
    const pending = this.requests.get(request);
    if (!pending) return false;
    if (url.pathname === "/idp/authorize") {
      const page = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Stand-in identity provider</title></head>
<body><h1>Stand-in identity provider</h1><p>Signing in to the desktop app.</p>
<p><a id="approve" href="/idp/approve?request=${request}">Continue</a> · <a id="cancel" href="/idp/cancel?request=${request}">Cancel</a></p></body></html>`;
      res.writeHead(200, { "content-type": "text/html; charset=utf-8", "content-security-policy": "default-src 'none'" });
      res.end(page);
      return true;
    }
    if (url.pathname !== "/idp/approve" && url.pathname !== "/idp/cancel") return false;
    this.requests.delete(request);
    let query = "error=sso_cancelled";
    if (url.pathname === "/idp/approve" && this.ssoChoice === "approve") {
      const code = this.web.issueSsoCode(pending.email);
      this.challenges.set(code, pending.challenge);
      query = `code=${code}`;
    }
    res.writeHead(302, { location: `http://127.0.0.1:${pending.port}/sso?app_state=${pending.appState}&${query}` }).end();
    return true;
  }
}
