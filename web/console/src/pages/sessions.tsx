// The Sessions page with its new-session code panel, and the chat transcript of
// an ended session.
import { useCallback, useContext, useEffect, useRef, useState } from "react";
import { Link, useLocation, useNavigate, useParams } from "react-router";

import { api } from "../api/client";
import { useSignedInSession } from "../api/session";
import { apiErrorText, catalogText, PersonalContext, variantText } from "../catalog/index";
import { desktopBridgeObject, openSessionWindow } from "../shell/desktop";
import { Card, ErrorMessage, StatusNotice } from "../shell/forms";
import { can } from "../shell/roles";
import { formatSessionCode, joinLink, useAction, useGet } from "../shell/shared";
import {
  needsRefresh,
  REFRESH_MS,
  RefreshGate,
  rowActions,
  shownSessions,
  spokenCode,
  TRANSCRIPT_LIMIT,
  type NewSession,
  type SessionListItem,
  type TranscriptMessage,
} from "./sessions-rules";
import "./sessions.css";
import { displayName } from "../text/display-name";

const mediumDateShortTime = (iso: string) => {
  const at = new Date(iso);
  return Number.isNaN(at.getTime()) ? "" : new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" }).format(at);
};

const shortTime = (iso: string) => {
  const at = new Date(iso);
  return Number.isNaN(at.getTime()) ? "" : new Intl.DateTimeFormat(undefined, { timeStyle: "short" }).format(at);
};

function statusText(s: SessionListItem, personal: boolean): string {
  const status = variantText("status", s.status, personal);
  if (s.status === "ended" && s.endedReason) return `${status} (${variantText("endReason", s.endedReason, personal)})`;
  return status;
}

function openSession(navigate: ReturnType<typeof useNavigate>, id: string): void {
  const bridge = desktopBridgeObject();
  if (bridge) void openSessionWindow(bridge, id);
  else void navigate(`/sessions/${id}`);
}

function CodePanel({ session, onOpen }: { session: NewSession; onOpen(): void }) {
  const [copied, setCopied] = useState(false);
  // A new code takes the focus from New session: its heading, then the code read digit by digit.
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => heading.current?.focus(), [session.id]);
  const origin = api.webOrigin();
  const link = joinLink(origin, session.code);
  return (
    <section className="code-panel" aria-labelledby="code-title">
      <h2 id="code-title" ref={heading} tabIndex={-1}>
        {catalogText("sessions.codeTitle")}
      </h2>
      <p className="session-code" aria-hidden="true">
        {formatSessionCode(session.code)}
      </p>
      <p className="visually-hidden session-code-spoken">{spokenCode(session.code)}</p>
      <p>{catalogText("sessions.codeHelp", { url: `${origin}/join`, time: shortTime(session.codeExpiresAt) })}</p>
      <div className="actions">
        <label className="visually-hidden" htmlFor="join-link">
          {catalogText("sessions.joinLink")}
        </label>
        <input id="join-link" className="join-link" readOnly value={link} size={Math.min(60, link.length)} onFocus={(e) => e.currentTarget.select()} />
        <button
          type="button"
          className="secondary"
          onClick={() => {
            void navigator.clipboard?.writeText(link).then(
              () => setCopied(true),
              () => setCopied(false),
            );
          }}
        >
          {catalogText("sessions.copyLink")}
        </button>
        {copied && <span role="status">{catalogText("sessions.copied")}</span>}
      </div>
      <p className="hint">{catalogText("sessions.joinLinkHelp")}</p>
      <p className="actions">
        <button type="button" onClick={onOpen}>
          {catalogText("sessions.openNow")}
        </button>
        <span className="hint">{catalogText("sessions.openHelp")}</span>
      </p>
    </section>
  );
}

export function SessionsPage() {
  const session = useSignedInSession();
  const personal = useContext(PersonalContext);
  const org = session.organization;
  const navigate = useNavigate();
  const location = useLocation();
  const [openOnly, setOpenOnly] = useState(true);
  const path = openOnly ? "/sessions?open=true" : "/sessions";
  const [list, reload] = useGet<{ sessions?: SessionListItem[] }>(path);
  const lastRead = useRef(new Map<string, SessionListItem[]>());
  const [panel, setPanel] = useState<NewSession | undefined>(undefined);
  const [notice, setNotice] = useState("");
  const action = useAction();
  const gate = useRef(new RefreshGate());
  const mayCreate = can(org, "session.create");

  const sessions = shownSessions(list, lastRead.current, path);
  const refreshing = sessions !== undefined && needsRefresh(sessions);

  const refreshNow = useCallback(() => {
    if (gate.current.take(Date.now())) reload();
  }, [reload]);

  // every 15 s while something is open and the page is visible; at once on return
  useEffect(() => {
    if (!refreshing) return;
    let timer: ReturnType<typeof setInterval> | undefined;
    const start = () => {
      if (timer === undefined && document.visibilityState === "visible") timer = setInterval(refreshNow, REFRESH_MS);
    };
    const stop = () => {
      if (timer !== undefined) clearInterval(timer);
      timer = undefined;
    };
    const onVisibility = () => {
      if (document.visibilityState === "visible") {
        refreshNow();
        start();
      } else {
        stop();
      }
    };
    start();
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("focus", refreshNow);
    return () => {
      stop();
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("focus", refreshNow);
    };
  }, [refreshing, refreshNow]);

  const create = useCallback(
    () =>
      action.run(async () => {
        const created = await api.request<NewSession>("POST", "/sessions");
        setNotice("");
        setPanel(created);
        gate.current.take(Date.now());
        reload();
      }),
    [action, reload],
  );

  // the Overview's Start button: one session at once, and not again after a reload
  const started = useRef(false);
  useEffect(() => {
    const state = location.state as { start?: unknown } | null;
    if (!state?.start || started.current) return;
    started.current = true;
    void navigate(location.pathname + location.search, { replace: true, state: null });
    if (mayCreate) void create();
  }, [location, navigate, mayCreate, create]);

  const end = (s: SessionListItem) => {
    if (!window.confirm(catalogText("sessions.confirmEnd"))) return;
    void action
      .run(() => api.request("POST", `/sessions/${encodeURIComponent(s.id)}/end`))
      .then((done) => {
        if (!done) return;
        setPanel((p) => (p?.id === s.id ? undefined : p));
        setNotice(catalogText("sessions.ended"));
        gate.current.take(Date.now());
        reload();
      });
  };

  return (
    <Card title={catalogText("sessions.title")}>
      {notice && <StatusNotice>{notice}</StatusNotice>}
      <ErrorMessage>{action.error}</ErrorMessage>
      {mayCreate && (
        <p>
          <button type="button" onClick={() => void create()} disabled={action.busy}>
            {catalogText("sessions.new")}
          </button>
        </p>
      )}
      {panel && <CodePanel session={panel} onOpen={() => openSession(navigate, panel.id)} />}
      <label className="checkbox">
        <input type="checkbox" checked={openOnly} onChange={(e) => setOpenOnly(e.currentTarget.checked)} /> {catalogText("sessions.openOnly")}
      </label>
      {list.status === "error" && <ErrorMessage>{apiErrorText(list.error, personal)}</ErrorMessage>}
      {sessions === undefined ? (
        <p className="loading" role="status">
          {catalogText("app.loading")}
        </p>
      ) : sessions.length === 0 ? (
        <p>{catalogText("sessions.none")}</p>
      ) : (
        <table className="sessions">
          <thead>
            <tr>
              <th scope="col">{catalogText("sessions.started")}</th>
              <th scope="col">{catalogText("sessions.by")}</th>
              <th scope="col">{catalogText("sessions.status")}</th>
              <th scope="col">{catalogText("sessions.participants")}</th>
              <th scope="col">
                <span className="visually-hidden">{catalogText("members.actions")}</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {sessions.map((s) => {
              const may = rowActions(s, org, session.user.id);
              return (
                <tr key={s.id} data-session={s.id}>
                  <td>{mediumDateShortTime(s.createdAt)}</td>
                  <td className="shown-name">{s.createdByName === undefined ? catalogText("audit.deletedUser") : displayName(s.createdByName)}</td>
                  <td>{statusText(s, personal)}</td>
                  <td>{s.participants}</td>
                  <td className="actions">
                    {may.open && (
                      <button type="button" className="secondary" onClick={() => openSession(navigate, s.id)}>
                        {catalogText("sessions.open")}
                      </button>
                    )}
                    {may.readChat && <Link to={`/sessions/${encodeURIComponent(s.id)}/chat`}>{catalogText("sessions.readChat")}</Link>}
                    {may.end && (
                      <button type="button" className="danger" onClick={() => end(s)} disabled={action.busy}>
                        {catalogText("sessions.end")}
                      </button>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </Card>
  );
}

export function TranscriptPage() {
  const { id = "" } = useParams();
  const personal = useContext(PersonalContext);
  const [chat] = useGet<{ messages?: TranscriptMessage[] }>(`/sessions/${encodeURIComponent(id)}/chat`);
  const messages = chat.status === "ok" && Array.isArray(chat.data.messages) ? chat.data.messages : [];
  return (
    <Card title={catalogText("transcript.title")}>
      <p>
        <Link to="/sessions">{catalogText("transcript.back")}</Link>
      </p>
      {chat.status === "loading" && (
        <p className="loading" role="status">
          {catalogText("app.loading")}
        </p>
      )}
      {chat.status === "error" && <ErrorMessage>{apiErrorText(chat.error, personal)}</ErrorMessage>}
      {chat.status === "ok" && messages.length === 0 && <p>{catalogText("transcript.none")}</p>}
      {chat.status === "ok" && messages.length >= TRANSCRIPT_LIMIT && (
        <p className="hint">{catalogText("transcript.newestOnly", { count: TRANSCRIPT_LIMIT })}</p>
      )}
      {messages.length > 0 && (
        <ol className="transcript">
          {messages.map((m) => (
            <li key={m.id} className={m.senderKind === "customer" ? "from-customer" : "from-technician"}>
              <strong>{displayName(m.senderName)}</strong> <time dateTime={m.sentAt}>{mediumDateShortTime(m.sentAt)}</time>
              <p className="transcript-text">{m.text}</p>
            </li>
          ))}
        </ol>
      )}
    </Card>
  );
}
