// The passkeys on the security page: the list, and one form at a time to add,
// rename or remove one. Removing asks for the password first.
import { useState, type FormEvent } from "react";

import { api } from "../api/client";
import { catalogText } from "../catalog/index";
import { isDesktop } from "../shell/desktop";
import { Card, ErrorMessage, Field, StatusNotice } from "../shell/forms";
import { useAction } from "../shell/shared";
import { createPasskey, passkeysSupported, webauthnCreateOptions } from "../signin/webauthn";
import { formatDateTime, listOf, useKeptGet } from "./common";
import { FormButtons, ListStatus } from "./list-status";
import { passkeyProof, passkeysUsable, withPasskey } from "./security-factors";
import { parseProof } from "./security-rules";

interface Passkey {
  id: string;
  name: string;
  backedUp: boolean;
  createdAt: string;
  lastUsedAt?: string;
}

type Open = { kind: "add" } | { kind: "rename"; key: Passkey } | { kind: "remove"; key: Passkey } | undefined;

interface Props {
  totpEnabled: boolean;
  passkeyCount: number;
  emailConfirmationNeeded: boolean;
  onChanged(): void;
  onRecoveryCodes(codes: string[]): void;
}

export const PASSKEY_NAME_MAX = 64;

function AddForm({ totpEnabled, passkeyCount, onDone, onCancel }: { totpEnabled: boolean; passkeyCount: number; onDone(name: string, codes?: string[]): void; onCancel(): void }) {
  const action = useAction();
  const [name, setName] = useState("");
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const [proven, setProven] = useState<unknown>(undefined);
  const [recoveryMode, setRecoveryMode] = useState(false);
  const onlyPasskeys = passkeyCount > 0 && !totpEnabled;
  const needsProving = onlyPasskeys && !recoveryMode && proven === undefined;
  const prove = () =>
    void action.run(async () => {
      const passkey = await withPasskey(passkeyProof, action.setError);
      if (passkey !== undefined) setProven(passkey);
    });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (needsProving) return prove();
    void action.run(async () => {
      let proof: Record<string, unknown>;
      if (onlyPasskeys && proven !== undefined && !recoveryMode) {
        proof = { passkey: proven };
        setProven(undefined); // a proof is used once
      } else if (onlyPasskeys) proof = { recoveryCode: code.trim() };
      else if (totpEnabled) proof = parseProof(code);
      else proof = { password };
      const options = await api.request<Record<string, unknown>>("POST", "/auth/passkeys/options", proof);
      const credential = await withPasskey(() => createPasskey(webauthnCreateOptions(options)), action.setError);
      if (credential === undefined) return;
      const answer = await api.request<{ passkey: { name: string }; recoveryCodes?: string[] }>("POST", "/auth/passkeys", { name: name.trim(), response: credential });
      onDone(answer.passkey.name, answer.recoveryCodes);
    });
  };
  return (
    <form onSubmit={submit} aria-labelledby="passkey-add">
      <h2 id="passkey-add">{catalogText("passkeys.add")}</h2>
      <p>{catalogText("passkeys.addHelp")}</p>
      <Field label={catalogText("passkeys.nameLabel")} hint={catalogText("passkeys.nameHint")}>
        <input required maxLength={PASSKEY_NAME_MAX} value={name} onChange={(e) => setName(e.currentTarget.value)} />
      </Field>
      {onlyPasskeys && !recoveryMode && (
        <p>
          <span role="status">{catalogText(proven === undefined ? "passkeys.proveFirst" : "passkeys.proven")}</span>{" "}
          <button type="button" className="link" onClick={() => setRecoveryMode(true)}>
            {catalogText("security.useRecovery")}
          </button>
        </p>
      )}
      {onlyPasskeys && recoveryMode && (
        <Field label={catalogText("form.recoveryCode")}>
          <input autoComplete="off" required value={code} onChange={(e) => setCode(e.currentTarget.value)} />
        </Field>
      )}
      {!onlyPasskeys && totpEnabled && (
        <Field label={catalogText("form.codeOrRecovery")}>
          <input autoComplete="one-time-code" required value={code} onChange={(e) => setCode(e.currentTarget.value)} />
        </Field>
      )}
      {!onlyPasskeys && !totpEnabled && (
        <Field label={catalogText("form.password")}>
          <input type="password" autoComplete="current-password" required value={password} onChange={(e) => setPassword(e.currentTarget.value)} />
        </Field>
      )}
      <ErrorMessage>{action.error}</ErrorMessage>
      <FormButtons busy={action.busy} onCancel={onCancel}>
        {catalogText(needsProving ? "passkeys.prove" : "passkeys.create")}
      </FormButtons>
    </form>
  );
}

function RenameForm({ passkey, onDone, onCancel }: { passkey: Passkey; onDone(name: string): void; onCancel(): void }) {
  const action = useAction();
  const [name, setName] = useState(passkey.name);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void action.run(async () => {
      const answer = await api.request<{ passkey: { name: string } }>("PATCH", `/auth/passkeys/${encodeURIComponent(passkey.id)}`, { name: name.trim() });
      onDone(answer.passkey.name);
    });
  };
  return (
    <form onSubmit={submit}>
      <Field label={catalogText("passkeys.newName", { name: passkey.name })}>
        <input required maxLength={PASSKEY_NAME_MAX} value={name} onChange={(e) => setName(e.currentTarget.value)} />
      </Field>
      <ErrorMessage>{action.error}</ErrorMessage>
      <FormButtons busy={action.busy} onCancel={onCancel}>
        {catalogText("passkeys.save")}
      </FormButtons>
    </form>
  );
}

function RemoveForm({ passkey, onDone, onCancel }: { passkey: Passkey; onDone(): void; onCancel(): void }) {
  const action = useAction();
  const [password, setPassword] = useState("");
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void action.run(async () => {
      await api.request("DELETE", `/auth/passkeys/${encodeURIComponent(passkey.id)}`, { password });
      onDone();
    });
  };
  return (
    <form onSubmit={submit}>
      <p>{catalogText("passkeys.removeConfirm", { name: passkey.name })}</p>
      <Field label={catalogText("form.password")}>
        <input type="password" autoComplete="current-password" required value={password} onChange={(e) => setPassword(e.currentTarget.value)} />
      </Field>
      <ErrorMessage>{action.error}</ErrorMessage>
      <p className="actions">
        <button type="submit" className="danger" disabled={action.busy} aria-busy={action.busy}>
          {catalogText(action.busy ? "form.working" : "passkeys.removeSubmit")}
        </button>
        <button type="button" className="link" onClick={onCancel}>
          {catalogText("security.cancel")}
        </button>
      </p>
    </form>
  );
}

export function PasskeysSection({ totpEnabled, passkeyCount, emailConfirmationNeeded, onChanged, onRecoveryCodes }: Props) {
  const shown = isDesktop() || passkeysSupported();
  const list = useKeptGet<{ passkeys?: Passkey[] }>(shown ? "/auth/passkeys" : undefined);
  const [open, setOpen] = useState<Open>(undefined);
  const [notice, setNotice] = useState("");
  if (!shown) return null;
  const passkeys = listOf<Passkey>(list.data?.passkeys);
  const changed = (text: string) => {
    setOpen(undefined);
    setNotice(text);
    list.reload();
    onChanged();
  };
  const close = () => setOpen(undefined);
  return (
    <Card title={catalogText("passkeys.title")}>
      <p>{catalogText("passkeys.help")}</p>
      {notice && <StatusNotice>{notice}</StatusNotice>}
      <ListStatus list={list} />
      {list.data === undefined ? null : passkeys.length === 0 ? (
        <p>{catalogText("passkeys.none")}</p>
      ) : (
        <table className="passkeys">
          <thead>
            <tr>
              <th scope="col">{catalogText("passkeys.name")}</th>
              <th scope="col">{catalogText("passkeys.added")}</th>
              <th scope="col">{catalogText("passkeys.lastUsed")}</th>
              <th scope="col">{catalogText("passkeys.actions")}</th>
            </tr>
          </thead>
          <tbody>
            {passkeys.map((p) => (
              <tr key={p.id}>
                <td>
                  {p.name} {p.backedUp && <span className="badge">{catalogText("passkeys.synced")}</span>}
                </td>
                <td>{formatDateTime(p.createdAt)}</td>
                <td>{p.lastUsedAt ? formatDateTime(p.lastUsedAt) : catalogText("passkeys.never")}</td>
                <td className="actions">
                  <button type="button" className="secondary" aria-label={catalogText("passkeys.renameLabel", { name: p.name })} onClick={() => setOpen({ kind: "rename", key: p })}>
                    {catalogText("passkeys.rename")}
                  </button>
                  <button type="button" className="danger" aria-label={catalogText("passkeys.removeLabel", { name: p.name })} onClick={() => setOpen({ kind: "remove", key: p })}>
                    {catalogText("passkeys.remove")}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {open?.kind === "rename" ? (
        <RenameForm key={open.key.id} passkey={open.key} onCancel={close} onDone={(name) => changed(catalogText("passkeys.renamed", { name }))} />
      ) : open?.kind === "remove" ? (
        <RemoveForm key={open.key.id} passkey={open.key} onCancel={close} onDone={() => changed(catalogText("passkeys.removed", { name: open.key.name }))} />
      ) : open?.kind === "add" ? (
        <AddForm
          totpEnabled={totpEnabled}
          passkeyCount={passkeyCount}
          onCancel={close}
          onDone={(name, codes) => {
            changed(catalogText("passkeys.addedNotice", { name }));
            if (codes && codes.length > 0) onRecoveryCodes(codes);
          }}
        />
      ) : isDesktop() || !passkeysUsable() ? (
        <p>{catalogText("passkeys.inApp")}</p>
      ) : emailConfirmationNeeded ? (
        <p>{catalogText("passkeys.emailFirst")}</p>
      ) : (
        <button type="button" onClick={() => setOpen({ kind: "add" })}>
          {catalogText("passkeys.add")}
        </button>
      )}
    </Card>
  );
}
