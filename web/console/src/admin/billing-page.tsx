// The Billing (or Plan) page: the billing state, what the organization uses against
// its plan, and the plan form that goes to checkout; and the test checkout page.
import { useState, type FormEvent } from "react";
import { Link, useNavigate, useSearchParams } from "react-router";

import { api } from "../api/client";
import { isApiRequestError } from "../api/errors";
import { useSignedInSession } from "../api/session";
import { catalogText, personalText } from "../catalog/index";
import { Card, ErrorMessage, Field, SubmitButton } from "../shell/forms";
import { can, isPersonal } from "../shell/roles";
import { useAction } from "../shell/shared";
import { PlanChart } from "./charts";
import { useKeptGet } from "./common";
import { ListStatus } from "./list-status";
import {
  type BillingAnswer,
  checkoutAddress,
  decodeStandIn,
  type Interval,
  overItemKey,
  type Plan,
  planDefaults,
  planKey,
  PLANS,
  planTotal,
  PRICES,
  seatsValue,
} from "./settings-rules";

const longDate = (iso: string | null | undefined) => {
  const t = iso ? Date.parse(iso) : Number.NaN;
  return Number.isNaN(t) ? "" : new Intl.DateTimeFormat(undefined, { dateStyle: "long" }).format(t);
};

function StateLine({ b }: { b: BillingAnswer }) {
  if (b.status === "trialing" && b.trialEndsAt) return <p>{catalogText("billing.trialEnds", { date: longDate(b.trialEndsAt) })}</p>;
  if (b.status === "past_due" && b.graceEndsAt)
    return (
      <p className="error" role="alert">
        {catalogText("billing.pastDue", { date: longDate(b.graceEndsAt) })}
      </p>
    );
  if (b.status === "locked")
    return (
      <p className="error" role="alert">
        {b.deletionDueAt ? catalogText("billing.locked", { date: longDate(b.deletionDueAt) }) : catalogText("billing.lockedNoDate")}
      </p>
    );
  return null;
}

function Facts({ b }: { b: BillingAnswer }) {
  const items = [
    ...(typeof b.seats === "number" ? [{ name: catalogText("billing.seats"), used: b.seatsUsed ?? 0, of: b.seats }] : []),
    ...(typeof b.devicesMax === "number" ? [{ name: catalogText("billing.computers"), used: b.devices ?? 0, of: b.devicesMax }] : []),
  ];
  return (
    <>
      <dl className="facts">
        <dt>{catalogText("billing.planLabel")}</dt>
        <dd>{catalogText(planKey(b.plan))}</dd>
        {typeof b.seats === "number" && (
          <>
            <dt>{catalogText("billing.seats")}</dt>
            <dd>{catalogText("billing.seatsOf", { used: b.seatsUsed ?? 0, of: b.seats })}</dd>
          </>
        )}
        {typeof b.devicesMax === "number" && (
          <>
            <dt>{catalogText("billing.computers")}</dt>
            <dd>{catalogText("billing.seatsOf", { used: b.devices ?? 0, of: b.devicesMax })}</dd>
          </>
        )}
        {(b.interval === "year" || b.interval === "month") && (
          <>
            <dt>{catalogText("billing.interval")}</dt>
            <dd>{catalogText(`billing.interval.${b.interval}`)}</dd>
          </>
        )}
      </dl>
      {items.length > 0 && <PlanChart items={items} label={items.map((x) => `${x.name}: ${catalogText("billing.seatsOf", { used: x.used, of: x.of })}`).join("; ")} />}
    </>
  );
}

type Question = { kind: "over"; items: unknown[] } | { kind: "shorten"; days: number; older: number };

function PlanForm({ b }: { b: BillingAnswer }) {
  const first = planDefaults(b);
  const action = useAction();
  const [plan, setPlanState] = useState<Plan>(first.plan);
  const [interval, setIntervalState] = useState<Interval>(first.interval);
  const [seats, setSeatsState] = useState(first.seats);
  const [question, setQuestion] = useState<Question | undefined>(undefined);
  const count = seatsValue(seats);
  const total = planTotal(plan, interval, count);
  // any change of the choice drops the question asked about the previous one
  const changed = <T,>(set: (v: T) => void) => (v: T) => {
    set(v);
    setQuestion(undefined);
  };
  const setPlan = changed(setPlanState);
  const setInterval = changed(setIntervalState);
  const setSeats = changed(setSeatsState);
  const go = (shortenAuditLog: boolean) => {
    if (count === undefined) return;
    setQuestion(undefined);
    void action.run(async () => {
      try {
        const answer = await api.request<{ url?: string }>("POST", "/billing/checkout", { plan, interval, seats: count, shortenAuditLog });
        const to = checkoutAddress(answer?.url, window.location.origin, VQ_CHECKOUT_HOST);
        if (to === undefined) throw new Error("unexpected checkout address");
        window.location.assign(to);
      } catch (e) {
        const d = isApiRequestError(e) ? e.details : {};
        if (Array.isArray(d.over)) return setQuestion({ kind: "over", items: d.over });
        if (isApiRequestError(e) && e.code === "audit_log_shortened" && typeof d.days === "number" && typeof d.older === "number") return setQuestion({ kind: "shorten", days: d.days, older: d.older });
        throw e;
      }
    });
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    go(false);
  };
  return (
    <form onSubmit={submit} noValidate aria-label={catalogText("billing.choose")}>
      <h2>{catalogText("billing.choose")}</h2>
      <fieldset>
        <legend>{catalogText("billing.tier")}</legend>
        {PLANS.map((p) => (
          <label key={p} className="radio">
            <input type="radio" name="plan" value={p} checked={plan === p} onChange={() => setPlan(p)} /> {catalogText(`billing.plan.${p}`)}{" "}
            <small className="hint">{catalogText("billing.price", PRICES[p])}</small>
          </label>
        ))}
      </fieldset>
      <fieldset>
        <legend>{catalogText("billing.interval")}</legend>
        {(["year", "month"] as const).map((i) => (
          <label key={i} className="radio">
            <input type="radio" name="interval" value={i} checked={interval === i} onChange={() => setInterval(i)} /> {catalogText(`billing.interval.${i}`)}
          </label>
        ))}
      </fieldset>
      <Field label={catalogText("billing.seats")} hint={catalogText("billing.seatsHelp", { used: b.seatsUsed ?? 0 })}>
        <input inputMode="numeric" value={seats} aria-invalid={count === undefined} onChange={(e) => setSeats(e.currentTarget.value)} />
      </Field>
      {count === undefined && <ErrorMessage>{catalogText("billing.seatsInvalid")}</ErrorMessage>}
      {total && <p className="total">{catalogText(total.key, { total: new Intl.NumberFormat().format(total.total) })}</p>}
      {question?.kind === "over" && (
        <div role="alert" className="error">
          <p>{catalogText("billing.over")}</p>
          <ul>
            {question.items.map((item, i) => (
              <li key={i}>{catalogText(overItemKey(item))}</li>
            ))}
          </ul>
        </div>
      )}
      {question?.kind === "shorten" && (
        <div role="alert" className="question">
          <p>{catalogText("billing.shorten", { days: question.days, older: question.older })}</p>
          <p>
            <Link to="/audit">{catalogText("billing.shortenExport")}</Link>
          </p>
          <p className="actions">
            <button type="button" className="danger" onClick={() => go(true)}>
              {catalogText("billing.shortenContinue")}
            </button>
            <button type="button" className="link" onClick={() => setQuestion(undefined)}>
              {catalogText("billing.shortenCancel")}
            </button>
          </p>
        </div>
      )}
      <ErrorMessage>{action.error}</ErrorMessage>
      <SubmitButton busy={action.busy} disabled={count === undefined}>
        {catalogText("billing.continue")}
      </SubmitButton>
    </form>
  );
}

export function BillingPage() {
  const session = useSignedInSession();
  const org = session.organization;
  const personal = isPersonal(org);
  const answer = useKeptGet<BillingAnswer>("/billing");
  const b = answer.data;
  return (
    <Card title={personalText("billing.title")}>
      <ListStatus list={answer} />
      {b &&
        (b.billing === "off" ? (
          <p>{personalText("billing.off")}</p>
        ) : (
          <>
            <StateLine b={b} />
            <Facts b={b} />
            {!personal && can(org, "billing.manage") && <PlanForm b={b} />}
          </>
        ))}
    </Card>
  );
}

export function TestCheckoutPage() {
  const [params] = useSearchParams();
  const navigate = useNavigate();
  const action = useAction();
  const token = params.get("checkout");
  const what = decodeStandIn(token);
  const finish = (outcome: "paid" | "declined") =>
    void action.run(() => api.request("POST", "/billing/stand-in/complete", { token, outcome })).then((done) => done && navigate("/settings/billing"));
  return (
    <Card title={catalogText("billing.standIn.title")}>
      {what === undefined ? (
        <p>
          {catalogText("billing.standIn.noLink")} <Link to="/settings/billing">{personalText("billing.title")}</Link>
        </p>
      ) : (
        <>
          <p className="notice">{catalogText("billing.standIn.warning")}</p>
          <p>
            {catalogText("billing.standIn.what", {
              plan: catalogText(planKey(what.planId)),
              seats: what.seats,
              interval: catalogText(`billing.interval.${what.interval}`),
            })}
          </p>
          <ErrorMessage>{action.error}</ErrorMessage>
          <p className="actions">
            <button type="button" disabled={action.busy} onClick={() => finish("paid")}>
              {catalogText("billing.standIn.pay")}
            </button>
            <button type="button" className="secondary" disabled={action.busy} onClick={() => finish("declined")}>
              {catalogText("billing.standIn.decline")}
            </button>
          </p>
        </>
      )}
    </Card>
  );
}
