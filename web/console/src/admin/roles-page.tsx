// The Roles page: custom roles built from permissions, edited one at a time.
import { Fragment, useState, type FormEvent } from "react";

import { api } from "../api/client";
import { useSignedInSession } from "../api/session";
import { catalogText } from "../catalog/index";
import { Card, ErrorMessage, Field, StatusNotice } from "../shell/forms";
import { can } from "../shell/roles";
import { useAction } from "../shell/shared";
import { listOf, useKeptGet } from "./common";
import { FormButtons, ListStatus } from "./list-status";
import { byArea, type CustomRole, type OfferedPermission, ROLE_DESCRIPTION_MAX, ROLE_NAME_MAX, roleBody, tick, untick } from "./members-rules";

function RoleEditor({ role, offered, onSaved, onCancel }: { role?: CustomRole; offered: OfferedPermission[]; onSaved(): void; onCancel(): void }) {
  const action = useAction();
  const [name, setName] = useState(role?.name ?? "");
  const [description, setDescription] = useState(role?.description ?? "");
  const [selected, setSelected] = useState<Set<string>>(new Set(role?.permissions ?? []));
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (selected.size === 0) {
      action.setError(catalogText("roles.chooseOne"));
      return;
    }
    const body = roleBody(name, description, selected, role === undefined);
    void action
      .run(() => (role ? api.request("PATCH", `/orgs/current/roles/${encodeURIComponent(role.id)}`, body) : api.request("POST", "/orgs/current/roles", body)))
      .then((done) => done && onSaved());
  };
  return (
    <form onSubmit={submit} className="role-editor">
      <Field label={catalogText("roles.name")}>
        <input required maxLength={ROLE_NAME_MAX} value={name} onChange={(e) => setName(e.currentTarget.value)} />
      </Field>
      <Field label={catalogText("roles.description")}>
        <textarea maxLength={ROLE_DESCRIPTION_MAX} value={description} onChange={(e) => setDescription(e.currentTarget.value)} />
      </Field>
      <p className="hint">{catalogText("roles.together")}</p>
      {byArea(offered).map(([area, list]) => (
        <fieldset key={area}>
          <legend>{catalogText(`roles.area.${area}`)}</legend>
          {list.map((p) => (
            <label key={p.key} className="checkbox">
              <input
                type="checkbox"
                value={p.key}
                checked={selected.has(p.key)}
                onChange={(e) => {
                  action.setError("");
                  setSelected(e.currentTarget.checked ? tick(selected, p.key, offered) : untick(selected, p.key, offered));
                }}
              />{" "}
              {p.description}
            </label>
          ))}
        </fieldset>
      ))}
      <ErrorMessage>{action.error}</ErrorMessage>
      <FormButtons busy={action.busy} onCancel={onCancel}>
        {catalogText("settings.save")}
      </FormButtons>
    </form>
  );
}

export function RolesPage() {
  const session = useSignedInSession();
  const allowed = can(session.organization, "role.manage");
  const list = useKeptGet<{ roles?: CustomRole[]; permissions?: OfferedPermission[] }>(allowed ? "/orgs/current/roles" : undefined);
  const action = useAction();
  const [editing, setEditing] = useState<string | undefined>(undefined); // a role id, or "new"
  const [notice, setNotice] = useState("");
  if (!allowed) {
    return (
      <Card title={catalogText("roles.title")}>
        <p>{catalogText("roles.notAllowed")}</p>
      </Card>
    );
  }
  const roles = listOf<CustomRole>(list.data?.roles);
  const offered = listOf<OfferedPermission>(list.data?.permissions);
  const saved = () => {
    setEditing(undefined);
    setNotice(catalogText("roles.saved"));
    list.reload();
  };
  const remove = (r: CustomRole) => {
    if (!window.confirm(catalogText("roles.confirmDelete", { name: r.name }))) return;
    setNotice("");
    void action.run(() => api.request("DELETE", `/orgs/current/roles/${encodeURIComponent(r.id)}`)).then((done) => {
      if (done) setNotice(catalogText("roles.deleted"));
      list.reload();
    });
  };
  return (
    <Card title={catalogText("roles.title")}>
      <p>{catalogText("roles.intro")}</p>
      {notice && <StatusNotice>{notice}</StatusNotice>}
      <ErrorMessage>{action.error}</ErrorMessage>
      <ListStatus list={list} />
      {list.data !== undefined && roles.length === 0 && <p>{catalogText("roles.none")}</p>}
      <ul className="roles">
        {roles.map((r) => (
          <Fragment key={r.id}>
            <li>
              <strong>{r.name}</strong> <span className="hint">{catalogText("roles.holders", { count: r.members })}</span>
              {r.description && <p>{r.description}</p>}
              <p className="actions">
                <button type="button" className="secondary" aria-label={catalogText("roles.edit", { name: r.name })} onClick={() => setEditing(editing === r.id ? undefined : r.id)}>
                  {catalogText("roles.editButton")}
                </button>
                <button type="button" className="danger" aria-label={catalogText("roles.delete", { name: r.name })} disabled={action.busy || r.members > 0} onClick={() => remove(r)}>
                  {catalogText("roles.deleteButton")}
                </button>
              </p>
              {r.members > 0 && <p className="hint">{catalogText("roles.inUse")}</p>}
              {editing === r.id && <RoleEditor key={r.id} role={r} offered={offered} onSaved={saved} onCancel={() => setEditing(undefined)} />}
            </li>
          </Fragment>
        ))}
      </ul>
      {editing === "new" ? (
        <RoleEditor offered={offered} onSaved={saved} onCancel={() => setEditing(undefined)} />
      ) : (
        <button type="button" onClick={() => setEditing("new")}>
          {catalogText("roles.add")}
        </button>
      )}
    </Card>
  );
}
