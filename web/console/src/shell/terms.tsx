// Terms of service: the agreement box of sign-up-like forms, the screen that
// holds a member until they accept new terms, and the notice of coming terms.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";

import { api } from "../api/client";
import { ApiRequestError } from "../api/errors";
import type { Terms } from "../api/types";
import { useSession } from "../api/session";
import { catalogText } from "../catalog/index";
import { desktopBridgeObject, openLegal } from "./desktop";
import { Card, ErrorMessage, StatusNotice, SubmitButton } from "./forms";
import { useAction } from "./shared";

export const TERMS_NOTICE_KEY = "vq.termsNotice.";

export function LegalLink({ doc, children }: { doc: "terms" | "privacy"; children: ReactNode }) {
  const bridge = desktopBridgeObject();
  if (bridge) {
    return (
      <button type="button" className="link" onClick={() => void openLegal(bridge, doc)}>
        {children}
      </button>
    );
  }
  return (
    <a href={`${VQ_PUBLIC_SITE_URL}/legal/${doc}/`} target="_blank" rel="noopener">
      {children}
    </a>
  );
}

export function TermsAgreement({ ticked, onChange }: { ticked: boolean; onChange(ticked: boolean): void }) {
  return (
    <div className="terms-agreement">
      <label className="checkbox">
        <input type="checkbox" checked={ticked} onChange={(e) => onChange(e.target.checked)} />
        {catalogText("terms.agree")}
      </label>
      <p className="terms-links">
        <LegalLink doc="terms">{catalogText("terms.readTerms")}</LegalLink>
        {" ·"} <LegalLink doc="privacy">{catalogText("terms.readPrivacy")}</LegalLink>
      </p>
    </div>
  );
}

export interface TermsGateState {
  ready: boolean;
  field: { termsVersion?: string };
  widget: ReactNode;
  refused(error: unknown): void;
}

// For sign-up-like forms: the terms in force and whether the box is ticked.
export function useTermsGate(): TermsGateState {
  const [loaded, setLoaded] = useState(false);
  const [version, setVersion] = useState<string | undefined>(undefined);
  const [ticked, setTicked] = useState(false);
  const generation = useRef(0);

  const load = useCallback(() => {
    const mine = ++generation.current;
    api.request<{ version?: unknown }>("GET", "/auth/terms").then(
      (answer) => {
        if (mine !== generation.current) return;
        setVersion(typeof answer?.version === "string" ? answer.version : undefined);
        setLoaded(true);
      },
      () => {
        if (mine !== generation.current) return;
        setVersion(undefined);
        setLoaded(true);
      },
    );
  }, []);

  useEffect(() => {
    load();
    return () => {
      generation.current++;
    };
  }, [load]);

  // a changed version must be agreed to anew
  useEffect(() => setTicked(false), [version]);

  const refused = useCallback(
    (error: unknown) => {
      if (!(error instanceof ApiRequestError)) return;
      if (error.code !== "terms_required" && error.code !== "terms_changed") return;
      setTicked(false);
      const current = error.details.current;
      if (error.code === "terms_changed" && typeof current === "string") {
        generation.current++;
        setVersion(current);
        setLoaded(true);
      } else {
        load();
      }
    },
    [load],
  );

  return {
    ready: loaded && (version === undefined || ticked),
    field: version !== undefined && ticked ? { termsVersion: version } : {},
    widget: version !== undefined ? <TermsAgreement ticked={ticked} onChange={setTicked} /> : null,
    refused,
  };
}

// Holds a member who has not accepted the terms in force.
export function TermsScreen({ terms, securityLink }: { terms: Terms; securityLink: ReactNode }) {
  const { update } = useSession();
  const action = useAction();
  const [ticked, setTicked] = useState(false);
  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    void action.run(async () => {
      try {
        const answer = await api.request<{ terms?: Terms }>("POST", "/auth/terms/accept", { version: terms.version });
        if (answer?.terms) update((s) => ({ ...s, terms: answer.terms }));
      } catch (error) {
        if (error instanceof ApiRequestError && (error.code === "terms_changed" || error.status === 404)) {
          setTicked(false);
          await api.refresh().catch(() => null);
        }
        throw error;
      }
    });
  };
  return (
    <Card title={catalogText("terms.screenTitle")}>
      <form onSubmit={submit} noValidate>
        <p>{catalogText("terms.screenIntro")}</p>
        <ErrorMessage>{action.error}</ErrorMessage>
        <TermsAgreement ticked={ticked} onChange={setTicked} />
        <SubmitButton busy={action.busy} disabled={!ticked}>
          {catalogText("terms.continue")}
        </SubmitButton>
      </form>
      <p>
        {catalogText("terms.stillAvailable")} {securityLink}
      </p>
    </Card>
  );
}

function readStorage(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

// "2025-07-01" -> the long date in UTC; anything unreadable as it is.
export function termsDate(next: string): string {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(next);
  const date = match ? new Date(Date.UTC(Number(match[1]), Number(match[2]) - 1, Number(match[3]))) : new Date(NaN);
  if (Number.isNaN(date.getTime())) return next;
  return new Intl.DateTimeFormat(undefined, { dateStyle: "long", timeZone: "UTC" }).format(date);
}

export function TermsNotice({ next }: { next: string }) {
  const key = TERMS_NOTICE_KEY + next;
  const [hidden, setHidden] = useState(() => readStorage(key) !== null);
  if (hidden) return null;
  const dismiss = () => {
    setHidden(true);
    try {
      localStorage.setItem(key, "1");
    } catch {
      // storage refused: the notice comes back on the next visit
    }
  };
  return (
    <StatusNotice>
      {catalogText("terms.notice", { date: termsDate(next) })}{" "}
      <LegalLink doc="terms">{catalogText("terms.noticeRead")}</LegalLink>{" "}
      <button type="button" className="link" onClick={dismiss}>
        {catalogText("terms.noticeDismiss")}
      </button>
    </StatusNotice>
  );
}
