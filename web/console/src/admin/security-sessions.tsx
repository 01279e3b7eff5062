// Where the account is signed in, with signing out one or all others (each asked
// first), and the one-time code that links the helpdesk integration.
import { useState } from "react";

import { api } from "../api/client";
import { catalogText } from "../catalog/index";
import { Card, ErrorMessage, StatusNotice } from "../shell/forms";
import { useAction } from "../shell/shared";
import { formatDateTime, listOf, useKeptGet } from "./common";
import { ListStatus } from "./list-status";
import { describeClient } from "./security-rules";

interface SignedIn {
  id: string;
  client: string;
  userAgent: string;
  ip?: string;
  lastActiveAt: string;
  signedInAt: string;
  current: boolean;
}

export function SignedInSessionsSection() {
  const list = useKeptGet<{ sessions?: SignedIn[] }>("/auth/sessions");
  const action = useAction();
  const [notice, setNotice] = useState("");
  const sessions = listOf<SignedIn>(list.data?.sessions);
  const others = sessions.some((s) => !s.current);

  const signOut = (s: SignedIn) => {
    const device = describeClient(s.client, s.userAgent);
    if (!window.confirm(catalogText("signedIn.confirmSignOut", { device }))) return;
    setNotice("");
    void action.run(() => api.request("POST", `/auth/sessions/${encodeURIComponent(s.id)}/revoke`)).then((done) => {
      if (done) setNotice(catalogText("signedIn.signedOut", { device }));
      list.reload();
    });
  };
  const signOutOthers = () => {
    if (!window.confirm(catalogText("signedIn.confirmSignOutOthers"))) return;
    setNotice("");
    void action
      .run(async () => {
        const answer = await api.request<{ revoked?: number }>("POST", "/auth/sessions/revoke-others");
        setNotice(catalogText("signedIn.signedOutOthers", { count: answer.revoked ?? 0 }));
      })
      .then(() => list.reload());
  };

  return (
    <Card title={catalogText("signedIn.title")}>
      <p>{catalogText("signedIn.help")}</p>
      <ListStatus list={list} />
      <ErrorMessage>{action.error}</ErrorMessage>
      {notice && <StatusNotice>{notice}</StatusNotice>}
      {sessions.length > 0 && (
        <table className="signed-in">
          <thead>
            <tr>
              <th scope="col">{catalogText("signedIn.device")}</th>
              <th scope="col">{catalogText("signedIn.ip")}</th>
              <th scope="col">{catalogText("signedIn.lastActive")}</th>
              <th scope="col">{catalogText("signedIn.signedInAt")}</th>
              <th scope="col">{catalogText("signedIn.actions")}</th>
            </tr>
          </thead>
          <tbody>
            {sessions.map((s) => {
              const device = describeClient(s.client, s.userAgent);
              return (
                <tr key={s.id}>
                  <td>
                    {device} {s.current && <span className="badge">{catalogText("signedIn.thisDevice")}</span>}
                  </td>
                  <td>{s.ip ?? ""}</td>
                  <td>{formatDateTime(s.lastActiveAt)}</td>
                  <td>{formatDateTime(s.signedInAt)}</td>
                  <td>
                    {!s.current && (
                      <button type="button" className="danger" aria-label={catalogText("signedIn.signOutLabel", { device })} disabled={action.busy} onClick={() => signOut(s)}>
                        {catalogText("signedIn.signOut")}
                      </button>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {list.data !== undefined &&
        (others ? (
          <p>
            <button type="button" className="danger" disabled={action.busy} onClick={signOutOthers}>
              {catalogText("signedIn.signOutOthers")}
            </button>
          </p>
        ) : (
          <p>{catalogText("signedIn.onlyThis")}</p>
        ))}
    </Card>
  );
}

export function ZendeskLinkCode() {
  const action = useAction();
  const [answer, setAnswer] = useState<{ code: string; account?: string } | undefined>(undefined);
  const get = () => void action.run(async () => setAnswer(await api.request<{ code: string; account?: string }>("POST", "/integrations/link-codes")));
  return (
    <Card title={catalogText("zendeskCode.title")}>
      <p>{catalogText("zendeskCode.intro")}</p>
      <ErrorMessage>{action.error}</ErrorMessage>
      {answer && (
        <>
          <p className="code" aria-label={catalogText("zendeskCode.codeLabel")}>
            {answer.code}
          </p>
          <p>{answer.account ? catalogText("zendeskCode.where", { account: answer.account }) : catalogText("zendeskCode.whereAny")}</p>
          <p className="hint">{catalogText("zendeskCode.never")}</p>
        </>
      )}
      <button type="button" className="secondary" onClick={get} disabled={action.busy}>
        {catalogText(answer ? "zendeskCode.again" : "zendeskCode.get")}
      </button>
    </Card>
  );
}
