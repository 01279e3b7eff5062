// The Integrations page: the helpdesk app for Zendesk, its account and the agents linked to members.
import { useState, type FormEvent } from "react";

import { api } from "../api/client";
import { catalogText } from "../catalog/index";
import { Card, ErrorMessage, Field, SubmitButton } from "../shell/forms";
import { useAction } from "../shell/shared";
import { listOf, useKeptGet } from "./common";
import { enc, Entitlement, useConfirmed } from "./integration-common";
import { ACCOUNT_MAX, appIdValue, zendeskState } from "./integration-rules";
import { ListStatus } from "./list-status";

interface Zendesk {
  accountHost: string;
  appId: string;
  enabled?: boolean;
  installationId?: string | null;
  links?: Array<{ id: string; member: string; email: string; zendeskUserId: string }>;
}

function ZendeskForm({ z, entitled, onSaved }: { z: Zendesk | null; entitled: boolean; onSaved(): void }) {
  const action = useAction();
  const [account, setAccount] = useState(z?.accountHost ?? "");
  const [appId, setAppId] = useState(z?.appId ?? "");
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const id = appIdValue(appId);
    if (id === undefined) return action.setError(catalogText("error.bad_request"));
    void action.run(() => api.request("POST", "/orgs/current/integrations/zendesk", { account: account.trim(), appId: id })).then((ok) => ok && onSaved());
  };
  return (
    <form onSubmit={submit} aria-label={catalogText("integrations.zendesk.form")}>
      <h3>{catalogText("integrations.zendesk.form")}</h3>
      <Field label={catalogText("integrations.zendesk.account")} hint={catalogText("integrations.zendesk.accountHint")}>
        <input required maxLength={ACCOUNT_MAX} value={account} onChange={(e) => setAccount(e.currentTarget.value)} />
      </Field>
      <Field label={catalogText("integrations.zendesk.appId")} hint={catalogText("integrations.zendesk.appIdHint")}>
        <input required inputMode="numeric" value={appId} onChange={(e) => setAppId(e.currentTarget.value)} />
      </Field>
      <ErrorMessage>{action.error}</ErrorMessage>
      <SubmitButton busy={action.busy} disabled={!entitled}>
        {catalogText("integrations.zendesk.save")}
      </SubmitButton>
    </form>
  );
}

export function IntegrationsPage() {
  const answer = useKeptGet<{ entitled?: boolean; zendesk?: Zendesk | null }>("/orgs/current/integrations");
  const change = useConfirmed(answer.reload);
  const a = answer.data;
  const z = a?.zendesk ?? null;
  const entitled = a?.entitled !== false;
  return (
    <Card title={catalogText("integrations.title")}>
      <p>{catalogText("integrations.intro")}</p>
      <ListStatus list={answer} />
      {a && (
        <>
          <Entitlement entitled={a.entitled} keyName="integrations.notEntitled" />
          <h2>{catalogText("integrations.zendesk.title")}</h2>
          <ol>
            <li>
              {catalogText("integrations.zendesk.step1")} <a href="/downloads/velmarquin-zendesk-app.zip" download>{catalogText("integrations.zendesk.download")}</a>
            </li>
            <li>{catalogText("integrations.zendesk.step2")}</li>
            <li>{catalogText("integrations.zendesk.step3")}</li>
          </ol>
          {z && (
            <dl className="facts">
              <dt>{catalogText("integrations.zendesk.account")}</dt>
              <dd>{z.accountHost}</dd>
              <dt>{catalogText("integrations.zendesk.state")}</dt>
              <dd>{catalogText(`integrations.zendesk.${zendeskState(z)}`)}</dd>
            </dl>
          )}
          {(entitled || z) && <ZendeskForm key={z ? `${z.accountHost}/${z.appId}` : "new"} z={z} entitled={entitled} onSaved={answer.reload} />}
          <ErrorMessage>{change.error}</ErrorMessage>
          {z && (
            <>
              <p className="actions">
                <button type="button" className="secondary" disabled={change.busy} onClick={() => void change.run(() => api.request("PATCH", "/orgs/current/integrations/zendesk", { enabled: !z.enabled })).then(answer.reload)}>
                  {catalogText(z.enabled ? "integrations.zendesk.switchOff" : "integrations.zendesk.switchOn")}
                </button>
                <button type="button" className="danger" disabled={change.busy} onClick={() => change.confirmed(catalogText("integrations.zendesk.removeConfirm"), "DELETE", "/orgs/current/integrations/zendesk")}>
                  {catalogText("integrations.zendesk.remove")}
                </button>
              </p>
              <h3>{catalogText("integrations.zendesk.linksTitle")}</h3>
              {listOf(z.links).length === 0 && <p>{catalogText("integrations.zendesk.noLinks")}</p>}
              <ul className="rows">
                {listOf<NonNullable<Zendesk["links"]>[number]>(z.links).map((l) => (
                  <li key={l.id}>
                    {catalogText("integrations.zendesk.link", { member: l.member, email: l.email, user: l.zendeskUserId })}{" "}
                    <button
                      type="button"
                      className="link"
                      aria-label={catalogText("integrations.zendesk.unlink", { member: l.member })}
                      onClick={() => change.confirmed(catalogText("integrations.zendesk.unlinkConfirm", { member: l.member }), "DELETE", `/orgs/current/integrations/zendesk/links/${enc(l.id)}`)}
                    >
                      {catalogText("integrations.zendesk.unlink", { member: l.member })}
                    </button>
                  </li>
                ))}
              </ul>
            </>
          )}
        </>
      )}
    </Card>
  );
}
