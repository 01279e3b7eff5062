// The API page: the API's address, its keys, and the webhooks with their deliveries.
// A new key or signing secret is shown once, held only until dismissed.
import { useState, type FormEvent } from "react";

import { api } from "../api/client";
import { catalogText } from "../catalog/index";
import { Card, ErrorMessage, Field, SubmitButton } from "../shell/forms";
import { useAction } from "../shell/shared";
import { formatDateTime, httpsLink, listOf, useKeptGet } from "./common";
import { enc, Entitlement, OnceSecret, useConfirmed } from "./integration-common";
import { LABEL_MAX, WEBHOOK_URL_MAX, webhookState } from "./integration-rules";
import { ListStatus } from "./list-status";

interface ApiKey {
  id: string;
  name: string;
  scopes?: string[];
  createdAt?: string;
  createdBy?: string | null;
  lastUsedAt?: string | null;
  expiresAt?: string | null;
  expired?: boolean;
}

interface KeysAnswer {
  entitled?: boolean;
  baseUrl?: string;
  scopes?: string[];
  keys?: ApiKey[];
}

const dateOnly = (iso: string | null | undefined) => {
  const t = iso ? Date.parse(iso) : Number.NaN;
  return Number.isNaN(t) ? "" : new Intl.DateTimeFormat(undefined, { dateStyle: "medium" }).format(t);
};

// Ticks from a list of offered names.
function Choices({ legend, offered, chosen, text, onChange }: { legend: string; offered: string[]; chosen: Set<string>; text(name: string): string; onChange(next: Set<string>): void }) {
  return (
    <fieldset>
      <legend>{legend}</legend>
      {offered.map((name) => (
        <label key={name} className="checkbox">
          <input
            type="checkbox"
            checked={chosen.has(name)}
            onChange={(e) => {
              const next = new Set(chosen);
              if (e.currentTarget.checked) next.add(name);
              else next.delete(name);
              onChange(next);
            }}
          />{" "}
          {text(name)}
        </label>
      ))}
    </fieldset>
  );
}

function NewKeyForm({ offered, onMade }: { offered: string[]; onMade(key: string): void }) {
  const action = useAction();
  const [name, setName] = useState("");
  const [scopes, setScopes] = useState<Set<string>>(new Set());
  const [expires, setExpires] = useState("");
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const body = { name: name.trim(), scopes: offered.filter((s) => scopes.has(s)), ...(expires ? { expiresAt: `${expires}T23:59:59Z` } : {}) };
    void action.run(async () => {
      const answer = await api.request<{ key: string }>("POST", "/orgs/current/api-keys", body);
      setName("");
      setScopes(new Set());
      setExpires("");
      onMade(answer.key);
    });
  };
  return (
    <form onSubmit={submit} aria-label={catalogText("api.new")}>
      <h3>{catalogText("api.new")}</h3>
      <Field label={catalogText("api.name")}>
        <input required maxLength={LABEL_MAX} value={name} onChange={(e) => setName(e.currentTarget.value)} />
      </Field>
      <Choices legend={catalogText("api.scopes")} offered={offered} chosen={scopes} text={(s) => catalogText(`api.scope.${s}`)} onChange={setScopes} />
      <Field label={catalogText("api.expiresLabel")}>
        <input type="date" value={expires} onChange={(e) => setExpires(e.currentTarget.value)} />
      </Field>
      <ErrorMessage>{action.error}</ErrorMessage>
      <SubmitButton busy={action.busy} disabled={scopes.size === 0}>
        {catalogText("api.make")}
      </SubmitButton>
    </form>
  );
}

function Keys() {
  const list = useKeptGet<KeysAnswer>("/orgs/current/api-keys");
  const revoke = useConfirmed(list.reload);
  const [made, setMade] = useState<string | undefined>(undefined);
  const a = list.data;
  const base = httpsLink(a?.baseUrl);
  const reference = base ? `${base.replace(/\/$/, "")}/openapi.json` : undefined;
  return (
    <section aria-label={catalogText("api.keys")}>
      <ListStatus list={list} />
      {a && (
        <>
          <Entitlement entitled={a.entitled} keyName="api.notEntitled" />
          <dl className="facts">
            <dt>{catalogText("api.baseUrl")}</dt>
            <dd>
              <code>{a.baseUrl ?? ""}</code> {reference && <a href={reference}>{catalogText("api.reference")}</a>}
            </dd>
          </dl>
          <h2>{catalogText("api.keys")}</h2>
          <ErrorMessage>{revoke.error}</ErrorMessage>
          {listOf(a.keys).length === 0 && <p>{catalogText("api.none")}</p>}
          <ul className="rows">
            {listOf<ApiKey>(a.keys).map((k) => (
              <li key={k.id}>
                <strong>{k.name}</strong> <span>{listOf<string>(k.scopes).map((s) => catalogText(`api.scope.${s}`)).join(", ")}</span>
                <br />
                <small>{catalogText("api.made", { when: formatDateTime(k.createdAt ?? undefined), who: k.createdBy || "—" })}</small>{" "}
                <small>{k.lastUsedAt ? catalogText("api.lastUsed", { when: formatDateTime(k.lastUsedAt) }) : catalogText("api.neverUsed")}</small>{" "}
                {k.expiresAt && <small className={k.expired ? "error" : undefined}>{k.expired ? catalogText("api.expired") : catalogText("api.expires", { when: dateOnly(k.expiresAt) })}</small>}{" "}
                <button type="button" className="link" onClick={() => revoke.confirmed(catalogText("api.revokeConfirm", { name: k.name }), "DELETE", `/orgs/current/api-keys/${enc(k.id)}`)}>
                  {catalogText("api.revoke")}
                </button>
              </li>
            ))}
          </ul>
          {made !== undefined && <OnceSecret title={catalogText("api.madeTitle")} help={catalogText("api.madeHelp")} value={made} copy={catalogText("api.copy")} onDismiss={() => setMade(undefined)} />}
          {a.entitled && (
            <NewKeyForm
              offered={listOf<string>(a.scopes)}
              onMade={(key) => {
                setMade(key);
                list.reload();
              }}
            />
          )}
        </>
      )}
    </section>
  );
}

interface Endpoint {
  id: string;
  url: string;
  events?: string[];
  enabled?: boolean;
  failingSince?: string | null;
  disabledReason?: string | null;
}

interface Delivery {
  id: string;
  createdAt?: string;
  eventType: string;
  status: string;
  attempts?: number;
  lastStatus?: number | null;
}

function Deliveries({ endpoint }: { endpoint: Endpoint }) {
  const list = useKeptGet<{ deliveries?: Delivery[] }>(`/orgs/current/webhooks/${enc(endpoint.id)}/deliveries`);
  const action = useAction();
  const deliveries = listOf<Delivery>(list.data?.deliveries);
  return (
    <div className="deliveries">
      <ListStatus list={list} />
      <ErrorMessage>{action.error}</ErrorMessage>
      {list.data && deliveries.length === 0 && <p>{catalogText("webhooks.noDeliveries")}</p>}
      <ul className="rows">
        {deliveries.map((d) => (
          <li key={d.id}>
            {formatDateTime(d.createdAt)} · {catalogText(`webhooks.event.${d.eventType}`)} · {catalogText(`webhooks.status.${d.status}`, { attempts: d.attempts ?? 0 })}
            {typeof d.lastStatus === "number" ? ` (${d.lastStatus})` : ""}{" "}
            {d.status !== "pending" && (
              <button type="button" className="link" disabled={action.busy} onClick={() => void action.run(() => api.request("POST", `/orgs/current/webhooks/${enc(endpoint.id)}/deliveries/${enc(d.id)}/retry`)).then(() => list.reload())}>
                {catalogText("webhooks.resend")}
              </button>
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}

function EndpointRow({ e, onChanged, onSecret }: { e: Endpoint; onChanged(): void; onSecret(secret: string): void }) {
  const action = useConfirmed(onChanged);
  const [open, setOpen] = useState(false);
  const state = webhookState(e);
  const rotate = () => {
    if (!window.confirm(catalogText("webhooks.rotateConfirm"))) return;
    void action.run(async () => onSecret((await api.request<{ secret: string }>("POST", `/orgs/current/webhooks/${enc(e.id)}/secret`)).secret));
  };
  return (
    <li>
      <code>{e.url}</code> <span>{listOf<string>(e.events).map((x) => catalogText(`webhooks.event.${x}`)).join(", ")}</span>{" "}
      <span className="state">{catalogText(state.key, { since: formatDateTime(state.since) })}</span>
      <ErrorMessage>{action.error}</ErrorMessage>
      <p className="actions">
        <button type="button" className="secondary" disabled={action.busy} onClick={() => void action.run(() => api.request("PATCH", `/orgs/current/webhooks/${enc(e.id)}`, { enabled: !e.enabled })).then(onChanged)}>
          {catalogText(e.enabled ? "webhooks.switchOff" : "webhooks.switchOn")}
        </button>
        <button type="button" className="secondary" disabled={action.busy} onClick={rotate}>
          {catalogText("webhooks.rotate")}
        </button>
        <button type="button" className="secondary" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          {catalogText("webhooks.deliveries")}
        </button>
        <button type="button" className="danger" disabled={action.busy} onClick={() => action.confirmed(catalogText("webhooks.removeConfirm", { url: e.url }), "DELETE", `/orgs/current/webhooks/${enc(e.id)}`)}>
          {catalogText("webhooks.remove")}
        </button>
      </p>
      {open && <Deliveries endpoint={e} />}
    </li>
  );
}

function Webhooks() {
  const list = useKeptGet<{ entitled?: boolean; events?: string[]; endpoints?: Endpoint[] }>("/orgs/current/webhooks");
  const action = useAction();
  const [url, setUrl] = useState("");
  const [events, setEvents] = useState<Set<string>>(new Set());
  // a signing secret lives here until dismissed, and nowhere else
  const [secret, setSecret] = useState<string | undefined>(undefined);
  const a = list.data;
  const offered = listOf<string>(a?.events);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setSecret(undefined);
    void action.run(async () => {
      const answer = await api.request<{ secret: string }>("POST", "/orgs/current/webhooks", { url: url.trim(), events: offered.filter((x) => events.has(x)) });
      setSecret(answer.secret);
      setUrl("");
      setEvents(new Set());
      list.reload();
    });
  };
  return (
    <section aria-label={catalogText("webhooks.title")}>
      <h2>{catalogText("webhooks.title")}</h2>
      <p className="hint">{catalogText("webhooks.intro")}</p>
      <ListStatus list={list} />
      {a && (
        <>
          <Entitlement entitled={a.entitled} keyName="webhooks.notEntitled" />
          {listOf(a.endpoints).length === 0 && <p>{catalogText("webhooks.none")}</p>}
          <ul className="rows">
            {listOf<Endpoint>(a.endpoints).map((e) => (
              <EndpointRow key={e.id} e={e} onChanged={list.reload} onSecret={setSecret} />
            ))}
          </ul>
          {secret !== undefined && (
            <OnceSecret title={catalogText("webhooks.secretTitle")} help={catalogText("webhooks.secretHelp")} value={secret} copy={catalogText("api.copy")} onDismiss={() => setSecret(undefined)} />
          )}
          {a.entitled && (
            <form onSubmit={submit} aria-label={catalogText("webhooks.new")}>
              <h3>{catalogText("webhooks.new")}</h3>
              <Field label={catalogText("webhooks.url")}>
                <input type="url" required maxLength={WEBHOOK_URL_MAX} value={url} onChange={(e) => setUrl(e.currentTarget.value)} />
              </Field>
              <Choices legend={catalogText("webhooks.events")} offered={offered} chosen={events} text={(x) => catalogText(`webhooks.event.${x}`)} onChange={setEvents} />
              <ErrorMessage>{action.error}</ErrorMessage>
              <SubmitButton busy={action.busy} disabled={events.size === 0}>
                {catalogText("webhooks.add")}
              </SubmitButton>
            </form>
          )}
        </>
      )}
    </section>
  );
}

export function ApiPage() {
  return (
    <Card title={catalogText("api.title")}>
      <p>{catalogText("api.intro")}</p>
      <Keys />
      <Webhooks />
    </Card>
  );
}
