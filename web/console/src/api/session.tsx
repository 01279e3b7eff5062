// The page's sign-in state and its only writer.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { api as defaultApi, type ApiClient } from "./client";
import { ApiRequestError } from "./errors";
import type { AuthSession, MfaProof, SessionState, SignInResult } from "./types";

export interface SessionContextValue {
  state: SessionState;
  adopt(session: AuthSession): void;
  update(fn: (session: AuthSession) => AuthSession): void;
  login(email: string, password: string, organizationId?: string, invite?: string): Promise<SignInResult>;
  completeMfa(mfaToken: string, proof: MfaProof): Promise<AuthSession>;
  switchOrganization(organizationId: string): Promise<AuthSession>;
  logout(): Promise<void>;
  ended(notice?: string): void;
}

const SessionContext = createContext<SessionContextValue | null>(null);

// Boot failures worth another try inside the desktop app: no HTTP answer, rate
// limiting, or a server error.
export function isRetryableBootError(error: unknown): boolean {
  return error instanceof ApiRequestError && (error.status === 0 || error.status === 429 || error.status >= 500);
}

export const BOOT_RETRY_MS: readonly number[] = [1000, 3000, 6000];

// The first look for a session: a refresh. Inside the desktop app a failure
// worth another try is retried after 1, 3 and 6 seconds; after that, for any
// other failure, or on the web, the page is signed out. Returns a stop function.
export function bootSession(client: ApiClient, done: (state: SessionState) => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let cancelled = false;
  const attempt = (n: number) => {
    client.refresh().then(
      (session) => {
        if (!cancelled) done(session ? { status: "authenticated", session } : { status: "anonymous" });
      },
      (error: unknown) => {
        if (cancelled) return;
        if (client.isDesktop && n < BOOT_RETRY_MS.length && isRetryableBootError(error)) {
          timer = setTimeout(() => attempt(n + 1), BOOT_RETRY_MS[n]);
          return;
        }
        done({ status: "anonymous" });
      },
    );
  };
  attempt(0);
  return () => {
    cancelled = true;
    if (timer !== undefined) clearTimeout(timer);
  };
}

export function SessionProvider({ children, client = defaultApi }: { children: ReactNode; client?: ApiClient }) {
  const [state, setState] = useState<SessionState>({ status: "loading" });
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    client.onSessionRefreshed = (session) => {
      if (mounted.current) setState({ status: "authenticated", session });
    };
    client.onSessionLost = () => {
      client.setAccessToken(undefined);
      if (mounted.current) setState({ status: "anonymous" });
    };
    const stop = bootSession(client, (next) => setState(next));
    return () => {
      mounted.current = false;
      stop();
    };
  }, [client]);

  const adopt = useCallback(
    (session: AuthSession) => {
      client.setAccessToken(session.accessToken);
      setState({ status: "authenticated", session });
    },
    [client],
  );

  const value = useMemo<SessionContextValue>(
    () => ({
      state,
      adopt,
      update(fn) {
        setState((current) => (current.status === "authenticated" ? { status: "authenticated", session: fn(current.session) } : current));
      },
      async login(email, password, organizationId, invite) {
        const result = await client.login(email, password, organizationId, invite);
        if (result.kind === "session") adopt(result.session);
        return result;
      },
      async completeMfa(mfaToken, proof) {
        const session = await client.completeMfa(mfaToken, proof);
        adopt(session);
        return session;
      },
      async switchOrganization(organizationId) {
        const session = await client.switchOrganization(organizationId);
        adopt(session);
        return session;
      },
      async logout() {
        await client.logout();
        setState({ status: "anonymous" });
      },
      ended(notice) {
        client.setAccessToken(undefined);
        setState(notice === undefined ? { status: "anonymous" } : { status: "anonymous", notice });
      },
    }),
    [state, adopt, client],
  );

  return <SessionContext.Provider value={value}>{children}</SessionContext.Provider>;
}

export function useSession(): SessionContextValue {
  const value = useContext(SessionContext);
  if (!value) throw new Error("useSession must be used inside <SessionProvider>");
  return value;
}

export function useSignedInSession(): AuthSession {
  const { state } = useSession();
  if (state.status !== "authenticated") throw new Error("no session (route not behind RequireSession)");
  return state.session;
}
