// The Usage page: sessions, minutes and relayed data by UTC day over a chosen range,
// as a chart and as a table with its totals.
import { useState } from "react";

import { useSignedInSession } from "../api/session";
import { catalogText, personalText } from "../catalog/index";
import { Card, ErrorMessage, Field } from "../shell/forms";
import { SessionsChart } from "./charts";
import { useKeptGet } from "./common";
import { ListStatus } from "./list-status";
import { lastDays, minutesText, rangeValid, sizeText, utcDay } from "./settings-rules";

interface UsageAnswer {
  days?: Array<{ day: string; sessions: number; sessionSeconds: number; turnBytes?: number | null }>;
  totals?: { sessions: number; sessionSeconds: number };
  turnBytes?: number | null;
}

const dayFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeZone: "UTC" });

export function UsagePage() {
  useSignedInSession();
  const [range, setRange] = useState(() => lastDays(30));
  const valid = rangeValid(range.from, range.to);
  const list = useKeptGet<UsageAnswer>(valid ? `/orgs/current/usage?from=${range.from}&to=${range.to}` : undefined);
  const u = valid ? list.data : undefined;
  const days = u?.days ?? [];
  const metered = u !== undefined && u.turnBytes !== null && u.turnBytes !== undefined;
  const today = utcDay(Date.now());
  return (
    <Card title={catalogText("usage.title")}>
      <p className="hint">{personalText("usage.hint")}</p>
      <div className="range">
        <Field label={catalogText("usage.from")}>
          <input type="date" max={today} value={range.from} onChange={(e) => setRange({ ...range, from: e.currentTarget.value })} />
        </Field>
        <Field label={catalogText("usage.to")}>
          <input type="date" max={today} value={range.to} onChange={(e) => setRange({ ...range, to: e.currentTarget.value })} />
        </Field>
      </div>
      {!valid && <ErrorMessage>{catalogText("usage.badRange")}</ErrorMessage>}
      {valid && <ListStatus list={list} />}
      {u && (
        <>
          {days.length > 0 && (
            <SessionsChart days={days} label={personalText("usage.hint")} sessionsLabel={catalogText("usage.sessions")} minutesLabel={catalogText("usage.minutes")} />
          )}
          <table className="usage">
            <thead>
              <tr>
                <th scope="col">{catalogText("usage.day")}</th>
                <th scope="col">{catalogText("usage.sessions")}</th>
                <th scope="col">{catalogText("usage.minutes")}</th>
                {metered && <th scope="col">{catalogText("usage.relayed")}</th>}
              </tr>
            </thead>
            <tbody>
              {days.map((d) => (
                <tr key={d.day}>
                  <td>{dayFormat.format(Date.parse(`${d.day}T00:00:00Z`))}</td>
                  <td>{d.sessions}</td>
                  <td>{minutesText(d.sessionSeconds)}</td>
                  {metered && <td>{sizeText(d.turnBytes ?? 0)}</td>}
                </tr>
              ))}
            </tbody>
            <tfoot>
              <tr>
                <th scope="row">{catalogText("usage.total")}</th>
                <td>{u.totals?.sessions ?? 0}</td>
                <td>{minutesText(u.totals?.sessionSeconds ?? 0)}</td>
                {metered && <td>{sizeText(u.turnBytes ?? 0)}</td>}
              </tr>
            </tfoot>
          </table>
          {days.every((d) => d.sessions === 0) && <p>{catalogText("usage.empty")}</p>}
          {metered ? <p className="hint">{catalogText("usage.relayedHint")}</p> : <p className="notice">{catalogText("usage.turnNotMetered")}</p>}
        </>
      )}
    </Card>
  );
}
