// The Domains page: the organization's e-mail domains, each proven by a DNS TXT record.
import { useState, type FormEvent } from "react";

import { api } from "../api/client";
import { catalogText } from "../catalog/index";
import { Card, ErrorMessage, Field, StatusNotice, SubmitButton } from "../shell/forms";
import { useAction } from "../shell/shared";
import { listOf, useKeptGet } from "./common";
import { enc, Entitlement, useConfirmed } from "./integration-common";
import { checkErrorKey, DOMAIN_MAX } from "./integration-rules";
import { ListStatus } from "./list-status";

interface Domain {
  id: string;
  domain: string;
  proven: boolean;
  txtName?: string;
  txtValue?: string;
  lastError?: string | null;
}

function DomainRow({ d, entitled, onChanged }: { d: Domain; entitled: boolean; onChanged(): void }) {
  const check = useAction();
  const remove = useConfirmed(onChanged);
  const [result, setResult] = useState<{ state?: string; error?: string | null } | undefined>(undefined);
  const run = () => {
    setResult(undefined);
    void check.run(async () => {
      setResult(await api.request<{ state?: string; error?: string | null }>("POST", `/orgs/current/sso/domains/${enc(d.id)}/check`));
      onChanged();
    });
  };
  return (
    <li className="domain">
      <strong>{d.domain}</strong> <span className={d.proven ? "state ok" : "state"}>{catalogText(d.proven ? "sso.domain.proven" : "sso.domain.pending")}</span>
      {!d.proven && (
        <>
          <p>{catalogText("sso.domain.instructions")}</p>
          <dl className="facts">
            <dt>{catalogText("sso.domain.recordName")}</dt>
            <dd>
              <code>{d.txtName ?? ""}</code>
            </dd>
            <dt>{catalogText("sso.domain.recordValue")}</dt>
            <dd>
              <code>{d.txtValue ?? ""}</code>
            </dd>
          </dl>
          {d.lastError && result === undefined && (
            <p className="error" role="alert">
              {catalogText(checkErrorKey(d.lastError))}
            </p>
          )}
        </>
      )}
      {result &&
        (result.state === "proven" ? (
          <StatusNotice>{catalogText("sso.check.proven")}</StatusNotice>
        ) : (
          <p className="error" role="alert">
            {catalogText(checkErrorKey(result.error ?? ""))}
          </p>
        ))}
      <ErrorMessage>{check.error || remove.error}</ErrorMessage>
      <p className="actions">
        {entitled && !d.proven && (
          <button type="button" className="secondary" disabled={check.busy} onClick={run}>
            {catalogText("sso.domain.check")}
          </button>
        )}
        <button type="button" className="link" onClick={() => remove.confirmed(catalogText("sso.domain.confirmRemove", { domain: d.domain }), "DELETE", `/orgs/current/sso/domains/${enc(d.id)}`)}>
          {catalogText("sso.domain.remove", { domain: d.domain })}
        </button>
      </p>
    </li>
  );
}

export function DomainsPage() {
  const answer = useKeptGet<{ domainsEntitled?: boolean; domains?: Domain[] }>("/orgs/current/sso");
  const action = useAction();
  const [domain, setDomain] = useState("");
  const entitled = answer.data?.domainsEntitled !== false;
  const domains = listOf<Domain>(answer.data?.domains);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (domain.trim() === "") return;
    void action.run(() => api.request("POST", "/orgs/current/sso/domains", { domain: domain.trim() })).then((ok) => {
      if (ok) setDomain("");
      answer.reload();
    });
  };
  return (
    <Card title={catalogText("domains.title")}>
      <p>{catalogText("domains.intro")}</p>
      <ListStatus list={answer} />
      {answer.data && (
        <>
          <Entitlement entitled={answer.data.domainsEntitled} keyName="domains.notEntitled" />
          {domains.length === 0 && <p>{catalogText("sso.domain.none")}</p>}
          <ul className="rows">
            {domains.map((d) => (
              <DomainRow key={d.id} d={d} entitled={entitled} onChanged={answer.reload} />
            ))}
          </ul>
          {entitled && (
            <form onSubmit={submit} aria-label={catalogText("sso.domain.add")}>
              <Field label={catalogText("sso.domain.label")} hint={catalogText("sso.domain.hint")}>
                <input required maxLength={DOMAIN_MAX} value={domain} onChange={(e) => setDomain(e.currentTarget.value)} />
              </Field>
              <ErrorMessage>{action.error}</ErrorMessage>
              <SubmitButton busy={action.busy}>{catalogText("sso.domain.add")}</SubmitButton>
            </form>
          )}
        </>
      )}
    </Card>
  );
}
