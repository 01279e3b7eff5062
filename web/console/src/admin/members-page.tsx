// The Members page: members with their roles and the computers they reach,
// removal (asked first), second-factor reset (proven with the actor's own factor),
// invitations and the members export.
import { useEffect, useState, type FormEvent } from "react";

import { api } from "../api/client";
import { useSignedInSession } from "../api/session";
import { catalogText } from "../catalog/index";
import { Card, ErrorMessage, Field, StatusNotice, SubmitButton } from "../shell/forms";
import { assignableRoles, can } from "../shell/roles";
import { type Action, useAction } from "../shell/shared";
import { formatDateTime, listOf, saveBlob, useKeptGet } from "./common";
import { FormButtons, ListStatus } from "./list-status";
import {
  computersText,
  type CustomRole,
  type Invite,
  type Member,
  mayChangeComputers,
  mayManage,
  roleCell,
  roleChangeBody,
  roleChoices,
  roleValue,
} from "./members-rules";
import { MfaBannerIfNeeded } from "./mfa-banner";
import type { MfaState } from "./security-rules";
import { useStepUpProof } from "./your-data";
import { displayName } from "../text/display-name";

interface Group {
  id: string;
  name: string;
}

const roleName = (m: Member) => (m.role === "custom" && m.roleName ? m.roleName : catalogText(`role.${m.role}`));

function ComputersEditor({ member, groups, action, onSaved, onCancel }: { member: Member; groups: Group[]; action: Action; onSaved(): void; onCancel(): void }) {
  const [onlyGroups, setOnlyGroups] = useState(member.deviceAccess === "groups");
  const [ticked, setTicked] = useState(new Set(member.groupIds ?? []));
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const body = onlyGroups ? { access: "groups", groupIds: [...ticked] } : { access: "all" };
    void action.run(() => api.request("PATCH", `/orgs/current/members/${encodeURIComponent(member.userId)}/device-access`, body)).then((done) => done && onSaved());
  };
  return (
    <form onSubmit={submit} aria-label={catalogText("members.changeComputers", { name: displayName(member.displayName) })}>
      <fieldset>
        <legend>{catalogText("members.changeComputers", { name: displayName(member.displayName) })}</legend>
        <label className="checkbox">
          <input type="radio" name={`access-${member.userId}`} checked={!onlyGroups} onChange={() => setOnlyGroups(false)} /> {catalogText("members.allComputers")}
        </label>
        <label className="checkbox">
          <input type="radio" name={`access-${member.userId}`} checked={onlyGroups} onChange={() => setOnlyGroups(true)} /> {catalogText("members.onlyGroups")}
        </label>
        {onlyGroups &&
          groups.map((g) => (
            <label key={g.id} className="checkbox">
              <input
                type="checkbox"
                checked={ticked.has(g.id)}
                onChange={(e) => {
                  const next = new Set(ticked);
                  if (e.currentTarget.checked) next.add(g.id);
                  else next.delete(g.id);
                  setTicked(next);
                }}
              />{" "}
              {g.name}
            </label>
          ))}
      </fieldset>
      <FormButtons busy={action.busy} onCancel={onCancel}>
        {catalogText("settings.save")}
      </FormButtons>
    </form>
  );
}

function ResetFactorsForm({ member, onDone, onCancel }: { member: Member; onDone(): void; onCancel(): void }) {
  const mfa = useKeptGet<MfaState>("/auth/mfa");
  const loaded = mfa.data !== undefined;
  const hasFactor = loaded && (mfa.data!.totpEnabled || (mfa.data!.passkeys ?? 0) > 0);
  const proof = useStepUpProof(hasFactor, loaded && (mfa.data!.passkeys ?? 0) > 0);
  const action = useAction();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void action.run(async () => {
      const body = await proof.body(action.setError);
      if (!body) return;
      await api.request("POST", `/orgs/current/members/${encodeURIComponent(member.userId)}/reset-factors`, body);
      onDone();
    });
  };
  return (
    <form onSubmit={submit} aria-label={catalogText("members.resetFactorsFor", { name: displayName(member.displayName) })}>
      <h2>{catalogText("members.resetFactorsFor", { name: displayName(member.displayName) })}</h2>
      <p>{catalogText("members.resetFactorsExplain")}</p>
      <p>{catalogText("members.resetFactorsTo", { email: member.email })}</p>
      <p>{catalogText("members.resetFactorsYours")}</p>
      {proof.fields}
      <ErrorMessage>{action.error}</ErrorMessage>
      <FormButtons busy={action.busy} disabled={!loaded} onCancel={onCancel} cancel="members.resetFactorsCancel">
        {catalogText("members.resetFactorsGo")}
      </FormButtons>
    </form>
  );
}

function InviteForm({ onSent }: { onSent(email: string): void }) {
  const session = useSignedInSession();
  const action = useAction();
  const roles = assignableRoles(session.organization.role);
  const [email, setEmail] = useState("");
  const [role, setRole] = useState<string>(roles.includes("technician") ? "technician" : (roles[0] ?? ""));
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const address = email.trim();
    void action.run(() => api.request("POST", "/orgs/current/invites", { email: address, role })).then((done) => {
      if (!done) return;
      setEmail("");
      onSent(address);
    });
  };
  return (
    <form onSubmit={submit} aria-labelledby="invite-title">
      <h2 id="invite-title">{catalogText("members.invite")}</h2>
      <Field label={catalogText("form.email")}>
        <input type="email" required autoComplete="off" value={email} onChange={(e) => setEmail(e.currentTarget.value)} />
      </Field>
      <Field label={catalogText("form.role")} hint={catalogText("members.roleHelp")}>
        <select value={role} onChange={(e) => setRole(e.currentTarget.value)}>
          {roles.map((r) => (
            <option key={r} value={r}>
              {catalogText(`role.${r}`)}
            </option>
          ))}
        </select>
      </Field>
      <ErrorMessage>{action.error}</ErrorMessage>
      <SubmitButton busy={action.busy}>{catalogText("members.invite")}</SubmitButton>
    </form>
  );
}

type Open = { kind: "computers" | "reset"; userId: string } | undefined;

export function MembersPage() {
  const session = useSignedInSession();
  const org = session.organization;
  const me = session.user.id;
  const mayAssign = can(org, "role.assign");
  const members = useKeptGet<{ members?: Member[] }>("/orgs/current/members");
  const invites = useKeptGet<{ invites?: Invite[] }>("/orgs/current/invites");
  const groupsList = useKeptGet<{ groups?: Group[] }>(mayAssign ? "/device-groups" : undefined);
  const rolesList = useKeptGet<{ roles?: CustomRole[] }>(mayAssign ? "/orgs/current/roles" : undefined);
  const action = useAction();
  const [notice, setNotice] = useState("");
  const [open, setOpen] = useState<Open>(undefined);
  // a role being saved shows at once; a refusal puts the saved one back, the next list replaces it
  const [chosen, setChosen] = useState<Record<string, string>>({});
  useEffect(() => setChosen({}), [members.data]);
  const groups = listOf<Group>(groupsList.data?.groups);
  const custom = listOf<CustomRole>(rolesList.data?.roles);
  const rows = listOf<Member>(members.data?.members);
  const pending = listOf<Invite>(invites.data?.invites);
  const actions = can(org, "member.remove") || can(org, "member.reset_factors");

  const done = (text: string) => {
    setNotice(text);
    setOpen(undefined);
    members.reload();
  };
  const changeRole = (m: Member, value: string) => {
    setNotice("");
    setChosen((c) => ({ ...c, [m.userId]: value }));
    void action.run(() => api.request("PATCH", `/orgs/current/members/${encodeURIComponent(m.userId)}`, roleChangeBody(value))).then((ok) => {
      if (ok) setNotice(catalogText("members.roleChanged"));
      else
        setChosen((c) => {
          const { [m.userId]: _refused, ...rest } = c;
          return rest;
        });
      members.reload();
    });
  };
  const remove = (m: Member) => {
    if (!window.confirm(catalogText("members.confirmRemove", { name: displayName(m.displayName) }))) return;
    setNotice("");
    void action.run(() => api.request("DELETE", `/orgs/current/members/${encodeURIComponent(m.userId)}`)).then((ok) => ok && done(catalogText("members.removed")));
  };
  const revoke = (i: Invite) => {
    setNotice("");
    void action.run(() => api.request("DELETE", `/orgs/current/invites/${encodeURIComponent(i.id)}`)).then((ok) => {
      if (ok) setNotice(catalogText("members.revoked"));
      invites.reload();
    });
  };
  const exportMembers = () =>
    void action.run(async () => {
      const file = await api.download("/orgs/current/members/export");
      saveBlob(file.blob, file.filename);
    });

  return (
    <Card title={catalogText("members.title")}>
      <MfaBannerIfNeeded />
      {notice && <StatusNotice>{notice}</StatusNotice>}
      <ErrorMessage>{action.error}</ErrorMessage>
      {can(org, "member.export") && (
        <p>
          <button type="button" className="secondary" onClick={exportMembers} disabled={action.busy}>
            {catalogText("members.export")}
          </button>
        </p>
      )}
      <ListStatus list={members} />
      {rows.length > 0 && (
        <table className="members">
          <thead>
            <tr>
              <th scope="col">{catalogText("members.name")}</th>
              <th scope="col">{catalogText("form.email")}</th>
              <th scope="col">{catalogText("form.role")}</th>
              {groups.length > 0 && <th scope="col">{catalogText("members.computers")}</th>}
              <th scope="col">{catalogText("members.joined")}</th>
              {actions && <th scope="col">{catalogText("members.actions")}</th>}
            </tr>
          </thead>
          <tbody>
            {rows.map((m) => {
              const cell = roleCell(org, me, m);
              const computers = computersText(m, groups);
              const manageable = mayManage(org, me, m);
              return (
                <tr key={m.userId} data-member={m.email}>
                  <td>
                    <span className="shown-name">{displayName(m.displayName)}</span> {m.userId === me && catalogText("members.you")}
                  </td>
                  <td>
                    {m.email} {m.fromProvider && `(${catalogText("members.fromProvider")})`}
                  </td>
                  <td>
                    {cell === "provider" ? (
                      catalogText("members.roleFromProvider", { role: roleName(m) })
                    ) : cell === "select" ? (
                      <select aria-label={`${catalogText("form.role")}: ${displayName(m.displayName)}`} value={chosen[m.userId] ?? roleValue(m)} disabled={action.busy} onChange={(e) => changeRole(m, e.currentTarget.value)}>
                        {roleChoices(org, m, custom).map((c) => (
                          <option key={c.value} value={c.value}>
                            {c.key ? catalogText(c.key) : c.name}
                          </option>
                        ))}
                      </select>
                    ) : (
                      roleName(m)
                    )}
                  </td>
                  {groups.length > 0 && (
                    <td>
                      {computers.key ? catalogText(computers.key) : computers.names}{" "}
                      {mayChangeComputers(org, me, m) && (
                        <button type="button" className="link" onClick={() => setOpen({ kind: "computers", userId: m.userId })}>
                          {catalogText("members.change")}
                        </button>
                      )}
                    </td>
                  )}
                  <td>{formatDateTime(m.joinedAt)}</td>
                  {actions && (
                    <td className="actions">
                      {manageable && can(org, "member.reset_factors") && (
                        <button type="button" className="secondary" onClick={() => setOpen({ kind: "reset", userId: m.userId })}>
                          {catalogText("members.resetFactors")}
                        </button>
                      )}
                      {manageable && can(org, "member.remove") && (
                        <button type="button" className="danger" disabled={action.busy} onClick={() => remove(m)}>
                          {catalogText("members.remove")}
                        </button>
                      )}
                    </td>
                  )}
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {open &&
        (() => {
          const m = rows.find((x) => x.userId === open.userId);
          if (!m) return null;
          return open.kind === "computers" ? (
            <ComputersEditor key={m.userId} member={m} groups={groups} action={action} onCancel={() => setOpen(undefined)} onSaved={() => done(catalogText("members.computersChanged"))} />
          ) : (
            <ResetFactorsForm key={m.userId} member={m} onCancel={() => setOpen(undefined)} onDone={() => done(catalogText("members.factorsReset", { name: displayName(m.displayName) }))} />
          );
        })()}
      {can(org, "member.invite") && (
        <InviteForm
          onSent={(email) => {
            setNotice(catalogText("members.inviteSent", { email }));
            invites.reload();
          }}
        />
      )}
      <h2>{catalogText("members.pending")}</h2>
      <ListStatus list={invites} />
      {invites.data !== undefined && pending.length === 0 && <p>{catalogText("members.none")}</p>}
      {pending.length > 0 && (
        <table className="invites">
          <tbody>
            {pending.map((i) => (
              <tr key={i.id}>
                <td>{i.email}</td>
                <td>{catalogText(`role.${i.role}`)}</td>
                <td>
                  {catalogText("members.expires")} {formatDateTime(i.expiresAt)}
                </td>
                <td>
                  {can(org, "member.invite") && (
                    <button type="button" className="secondary" disabled={action.busy} onClick={() => revoke(i)}>
                      {catalogText("members.revoke")}
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Card>
  );
}
