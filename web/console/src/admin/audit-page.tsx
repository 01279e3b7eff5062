// The Audit log (Activity in a personal workspace): its integrity check, the export
// of a range in parts, and the events fifty at a time.
import { useEffect, useState, type FormEvent } from "react";

import { api } from "../api/client";
import { useSignedInSession } from "../api/session";
import { catalogText, personalText } from "../catalog/index";
import { Card, ErrorMessage, Field, StatusNotice, SubmitButton } from "../shell/forms";
import { can, isPersonal } from "../shell/roles";
import { useAction } from "../shell/shared";
import { formatDateTime, listOf, saveBlob, useErrorText } from "./common";
import { actorText, AUDIT_PAGE, type AuditEvent, EXPORT_MAX_DAYS, exportRange, lastDays } from "./settings-rules";

interface Verify {
  ok?: boolean;
  events?: number;
  purgedEvents?: number;
  problem?: { kind?: string };
}

function VerifyBlock() {
  const action = useAction();
  const [result, setResult] = useState<Verify | undefined>(undefined);
  const check = () => {
    setResult(undefined);
    void action.run(async () => setResult(await api.request<Verify>("GET", "/orgs/current/audit/verify")));
  };
  return (
    <div className="verify">
      <button type="button" className="secondary" onClick={check} disabled={action.busy}>
        {catalogText("audit.verify")}
      </button>
      <ErrorMessage>{action.error}</ErrorMessage>
      {result &&
        (result.ok === true ? (
          <StatusNotice>
            {result.purgedEvents ? catalogText("audit.intactPurged", { count: result.events ?? 0, purged: result.purgedEvents }) : catalogText("audit.intact", { count: result.events ?? 0 })}
          </StatusNotice>
        ) : (
          <p className="error" role="alert">
            {catalogText("audit.broken", { problem: result.problem?.kind ?? "unknown" })}
          </p>
        ))}
    </div>
  );
}

function ExportForm() {
  const action = useAction();
  const [from, setFrom] = useState(() => lastDays(31).from);
  const [to, setTo] = useState(() => lastDays(1).to);
  const [format, setFormat] = useState<"jsonl" | "csv">("jsonl");
  const [outcome, setOutcome] = useState<{ count: number; next: string; range: { from: string; to: string } } | undefined>(undefined);
  const download = (range: { from: string; to: string }, after?: string) => {
    setOutcome(undefined);
    void action.run(async () => {
      const q = new URLSearchParams({ from: range.from, to: range.to, format, ...(after ? { after } : {}) });
      const file = await api.download(`/orgs/current/audit/export?${q.toString()}`);
      saveBlob(file.blob, file.filename, 60_000);
      setOutcome({ count: Number(file.headers.get("x-export-rows") ?? 0) || 0, next: file.headers.get("x-export-next-after") ?? "", range });
    });
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const range = exportRange(from, to);
    if (range === "badRange") return action.setError(catalogText("audit.export.badRange"));
    if (range === "tooLong") return action.setError(catalogText("audit.export.tooLong", { days: EXPORT_MAX_DAYS }));
    download(range);
  };
  const today = lastDays(1).to;
  return (
    <form onSubmit={submit} noValidate aria-label={catalogText("audit.export.title")}>
      <h2>{catalogText("audit.export.title")}</h2>
      <p className="hint">{catalogText("audit.export.hint", { days: EXPORT_MAX_DAYS })}</p>
      <div className="range">
        <Field label={catalogText("audit.export.from")}>
          <input type="date" max={today} value={from} onChange={(e) => setFrom(e.currentTarget.value)} />
        </Field>
        <Field label={catalogText("audit.export.to")}>
          <input type="date" max={today} value={to} onChange={(e) => setTo(e.currentTarget.value)} />
        </Field>
        <Field label={catalogText("audit.export.format")}>
          <select value={format} onChange={(e) => setFormat(e.currentTarget.value === "csv" ? "csv" : "jsonl")}>
            <option value="jsonl">{catalogText("audit.export.format.jsonl")}</option>
            <option value="csv">{catalogText("audit.export.format.csv")}</option>
          </select>
        </Field>
      </div>
      <ErrorMessage>{action.error}</ErrorMessage>
      {outcome &&
        (outcome.next ? (
          <p className="notice" role="status">
            {catalogText("audit.export.partial", { count: outcome.count })}{" "}
            <button type="button" className="link" onClick={() => download(outcome.range, outcome.next)}>
              {catalogText("audit.export.next")}
            </button>
          </p>
        ) : (
          <StatusNotice>{catalogText("audit.export.done", { count: outcome.count })}</StatusNotice>
        ))}
      <SubmitButton busy={action.busy}>{catalogText("audit.export.submit")}</SubmitButton>
    </form>
  );
}

function useAuditPages() {
  const [events, setEvents] = useState<AuditEvent[]>([]);
  const [next, setNext] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(undefined);
  const [loading, setLoading] = useState(true);
  const load = (before?: string) => {
    setLoading(true);
    const q = new URLSearchParams({ limit: String(AUDIT_PAGE), ...(before ? { before } : {}) });
    api.request<{ events?: AuditEvent[]; nextBefore?: string | null }>("GET", `/orgs/current/audit?${q.toString()}`).then(
      (a) => {
        setEvents((list) => (before ? [...list, ...listOf<AuditEvent>(a.events)] : listOf<AuditEvent>(a.events)));
        setNext(a.nextBefore ?? null);
        setError(undefined);
        setLoading(false);
      },
      (e: unknown) => {
        setError(e);
        setLoading(false);
      },
    );
  };
  useEffect(() => load(), []);
  return { events, next, error, loading, more: () => next && load(next) };
}

export function AuditPage() {
  const session = useSignedInSession();
  const personal = isPersonal(session.organization);
  const errorText = useErrorText();
  const pages = useAuditPages();
  const who = (e: AuditEvent) => {
    const a = actorText(e, personal);
    return a.text ?? catalogText(a.key!, a.vars);
  };
  return (
    <Card title={personalText("audit.title")}>
      <VerifyBlock />
      {can(session.organization, "audit.export") && <ExportForm />}
      <h2>{catalogText("audit.events")}</h2>
      {pages.error !== undefined && <ErrorMessage>{errorText(pages.error)}</ErrorMessage>}
      {pages.events.length === 0 && !pages.loading && pages.error === undefined && <p>{catalogText("audit.empty")}</p>}
      {pages.events.length > 0 && (
        <table className="audit">
          <thead>
            <tr>
              <th scope="col">{catalogText("audit.when")}</th>
              <th scope="col">{catalogText("audit.who")}</th>
              <th scope="col">{catalogText("audit.what")}</th>
              <th scope="col">{catalogText("audit.target")}</th>
              <th scope="col">{catalogText("audit.ip")}</th>
            </tr>
          </thead>
          <tbody>
            {pages.events.map((e) => (
              <tr key={e.id}>
                <td>{formatDateTime(e.at)}</td>
                <td>{who(e)}</td>
                <td>
                  <code>{e.action}</code>
                </td>
                <td>{e.resourceType ?? ""}</td>
                <td>{e.ip ?? ""}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {pages.loading && (
        <p className="loading" role="status">
          {catalogText("app.loading")}
        </p>
      )}
      {pages.next && !pages.loading && (
        <p>
          <button type="button" className="secondary" onClick={pages.more}>
            {catalogText("audit.more")}
          </button>
        </p>
      )}
    </Card>
  );
}
