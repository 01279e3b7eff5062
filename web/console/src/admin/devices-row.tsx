// One computer of the Devices list: its facts, group, state, policy and actions,
// and the policy editor that opens under it.
import { useState, type FormEvent } from "react";
import { useNavigate } from "react-router";

import { api } from "../api/client";
import { catalogText, personalText } from "../catalog/index";
import { Field, SubmitButton } from "../shell/forms";
import type { Action } from "../shell/shared";
import { formatDateTime } from "./common";
import { openDeviceSession } from "./device-session";
import { GroupOptions } from "./list-status";
import { type Box, type Device, draftOf, type Group, isOnline, modeChoices, policyBody, policySummary, restartOffer, tickable } from "./devices-rules";
import { displayName } from "../text/display-name";

function Details({ d }: { d: Device }) {
  const reach = d.reach === "signed_in" ? (d.addedBy?.name ? catalogText("devices.reach.signed_in", { name: displayName(d.addedBy.name) }) : catalogText("devices.reach.signed_inUnknown")) : catalogText("devices.reach.any_time");
  const by = d.lastConnection?.by;
  return (
    <details className="device-details">
      <summary>{catalogText("devices.details")}</summary>
      <ul className="facts">
        <li>{catalogText("devices.os", { os: d.osVersion ?? d.os })}</li>
        <li>{catalogText("devices.windowsUser", { user: d.windowsUser ? `${d.windowsUser} (${formatDateTime(d.windowsUserAt)})` : catalogText("devices.notReported") })}</li>
        <li>{reach}</li>
        <li>{d.addedBy?.former || !d.addedBy?.email ? catalogText("devices.addedByFormer") : catalogText("devices.addedBy", { email: d.addedBy.email })}</li>
        <li>
          {d.lastConnection
            ? by
              ? catalogText("devices.lastConnection", { time: formatDateTime(d.lastConnection.at), name: displayName(by.name ?? "") || by.email || "" })
              : catalogText("devices.lastConnectionNobody", { time: formatDateTime(d.lastConnection.at) })
            : catalogText("devices.neverConnected")}
        </li>
      </ul>
    </details>
  );
}

const BOXES: Array<[Box, string, string | undefined, string | undefined]> = [
  // box, label, help, help under a ceiling that leaves it out
  ["allowView", "devices.allowView", undefined, undefined],
  ["allowControl", "devices.allowControl", undefined, undefined],
  ["allowSecureDesktop", "devices.allowSecureDesktop", undefined, undefined],
  ["allowFileTransfer", "devices.allowFileTransfer", "devices.filesHelp", "devices.filesNotInvited"],
  ["allowPrivacyScreen", "devices.allowPrivacyScreen", "devices.privacyHelp", "devices.privacyNotInvited"],
  ["allowRecording", "devices.allowRecording", "devices.recordingHelp", "devices.recordingNotInvited"],
  ["allowSound", "devices.allowSound", "devices.soundHelp", "devices.soundNotInvited"],
];

function PolicyEditor({ device, action, onSaved }: { device: Device; action: Action; onSaved(): void }) {
  const [draft, setDraft] = useState(() => draftOf(device));
  const c = device.ceiling;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void action.run(() => api.request("PATCH", `/devices/${encodeURIComponent(device.id)}/policy`, policyBody(draft, c))).then((done) => done && onSaved());
  };
  const notInvited = (box: Box) => c !== undefined && (box === "allowFileTransfer" ? !c.allowFileTransfer : true);
  return (
    <form onSubmit={submit} className="policy-editor" aria-label={catalogText("devices.policyFor", { name: device.name })}>
      <h3>{catalogText("devices.policyFor", { name: device.name })}</h3>
      {c && <p className="hint">{catalogText("devices.ceilingHelp")}</p>}
      <Field label={personalText("devices.consentMode")}>
        <select value={draft.consentMode} onChange={(e) => setDraft({ ...draft, consentMode: e.currentTarget.value })}>
          {modeChoices(c).map((m) => (
            <option key={m} value={m}>
              {catalogText(`devices.mode.${m}`)}
            </option>
          ))}
        </select>
      </Field>
      {BOXES.map(([box, label, help, helpOut]) => {
        const enabled = tickable(box, draft, c);
        return (
          <div key={box}>
            <label className="checkbox">
              <input type="checkbox" disabled={!enabled} checked={draft[box] && enabled} onChange={(e) => setDraft({ ...draft, [box]: e.currentTarget.checked })} /> {personalText(label)}
            </label>
            {help && <small className="hint">{personalText(helpOut && notInvited(box) ? helpOut : help)}</small>}
          </div>
        );
      })}
      <SubmitButton busy={action.busy}>{catalogText("devices.savePolicy")}</SubmitButton>
    </form>
  );
}

interface RowProps {
  device: Device;
  groups: Group[];
  mayConnect: boolean;
  mayManage: boolean;
  action: Action;
  editing: boolean;
  waking: boolean;
  onEdit(): void;
  onSaved(): void;
  onReload(): void;
  onNotice(text: string): void;
  onWake(): void;
  restarting: boolean;
  onRestart(safeMode: boolean): void;
}

export function DeviceRow({ device: d, groups, mayConnect, mayManage, action, editing, waking, onEdit, onSaved, onReload, onNotice, onWake, restarting, onRestart }: RowProps) {
  const navigate = useNavigate();
  const pending = d.status === "pending";
  const online = isOnline(d);
  const group = groups.find((g) => g.id === d.groupId);
  const restartButtons = restartOffer(d, mayManage, action.busy || restarting);
  const cols = 4 + (groups.length > 0 ? 1 : 0) + 1;
  const post = (path: string, notice: string) =>
    void action.run(() => api.request("POST", `/devices/${encodeURIComponent(d.id)}/${path}`)).then((done) => {
      if (done) onNotice(notice);
      onReload();
    });
  const remove = () => {
    if (!window.confirm(catalogText("devices.confirmRemove", { name: d.name }))) return;
    post("remove", catalogText("devices.removed"));
  };
  const moveTo = (groupId: string) =>
    void action.run(() => api.request("PATCH", `/devices/${encodeURIComponent(d.id)}/group`, { groupId: groupId === "" ? null : groupId })).then(() => onReload());
  return (
    <>
      <tr data-device={d.name}>
        <td>
          <strong>{d.name}</strong>
          <div className="hint">{d.osVersion ?? d.os}</div>
          <span className="badge">{d.reach === "signed_in" ? (d.addedBy?.name ? catalogText("devices.reach.signed_in", { name: displayName(d.addedBy.name) }) : catalogText("devices.reach.signed_inUnknown")) : catalogText("devices.reach.any_time")}</span>
          <div className="hint">{d.addedBy?.former || !d.addedBy?.email ? catalogText("devices.addedByFormer") : catalogText("devices.addedBy", { email: d.addedBy.email })}</div>
          <Details d={d} />
        </td>
        {groups.length > 0 && (
          <td>
            {mayManage ? (
              <select aria-label={catalogText("groups.moveDevice", { name: d.name })} value={d.groupId ?? ""} disabled={action.busy} onChange={(e) => moveTo(e.currentTarget.value)}>
                <GroupOptions groups={groups} />
              </select>
            ) : (
              (group?.name ?? catalogText("groups.none"))
            )}
          </td>
        )}
        <td>{pending ? <span className="badge">{catalogText("devices.pending")}</span> : online ? catalogText("devices.online") : d.lastSeenAt ? catalogText("devices.lastSeen", { time: formatDateTime(d.lastSeenAt) }) : catalogText("devices.offline")}</td>
        <td>{policySummary(d).map((key) => catalogText(key)).join(" · ")}</td>
        <td className="actions">
          {pending ? (
            mayManage && (
              <>
                <button type="button" disabled={action.busy} onClick={() => post("approve", catalogText("devices.approved", { name: d.name }))}>
                  {catalogText("devices.approve")}
                </button>
                <button type="button" className="danger" disabled={action.busy} onClick={remove}>
                  {catalogText("devices.remove")}
                </button>
              </>
            )
          ) : (
            <>
              {mayConnect && (
                <button type="button" disabled={action.busy || !online || !d.allowView} onClick={() => void action.run(() => openDeviceSession(d.id, navigate))}>
                  {catalogText("devices.connect")}
                </button>
              )}
              {mayConnect && !online && d.wakeable && d.reach !== "signed_in" && (
                <button type="button" className="secondary" disabled={waking} onClick={onWake}>
                  {catalogText("wake.button")}
                </button>
              )}
              {mayManage && (
                <>
                  <button type="button" className="secondary" aria-expanded={editing} onClick={onEdit}>
                    {catalogText("devices.changePolicy")}
                  </button>
                  {restartButtons.shown && (
                    <>
                      <button type="button" className="secondary" disabled={!restartButtons.enabled} onClick={() => onRestart(false)}>
                        {catalogText("restart.button")}
                      </button>
                      <button type="button" className="secondary" disabled={!restartButtons.enabled} onClick={() => onRestart(true)}>
                        {catalogText("restart.safeButton")}
                      </button>
                    </>
                  )}
                  <button type="button" className="danger" disabled={action.busy} onClick={remove}>
                    {catalogText("devices.remove")}
                  </button>
                </>
              )}
            </>
          )}
        </td>
      </tr>
      {editing && (
        <tr className="editor-row">
          <td colSpan={cols}>
            <PolicyEditor device={d} action={action} onSaved={onSaved} />
          </td>
        </tr>
      )}
    </>
  );
}
