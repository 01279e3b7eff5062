// The Devices page: the computer list with its filter and search, wake and restart, the
// policy editor, groups, enrollment and the update setting.
import { useEffect, useRef, useState } from "react";

import { api } from "../api/client";
import { useSignedInSession } from "../api/session";
import { catalogText, personalText } from "../catalog/index";
import { Card, ErrorMessage, Field, StatusNotice } from "../shell/forms";
import { can } from "../shell/roles";
import { useAction } from "../shell/shared";
import { listOf, useKeptGet } from "./common";
import { GroupOptions, ListStatus } from "./list-status";
import { EnrollCard, GroupsSection, type Token, UpdateSetting } from "./devices-enroll";
import { DeviceRow } from "./devices-row";
import { counts, type Device, effectiveFilter, emptyKey, filterDevices, type Group, isOnline, restartFlow, type RestartPhase, sortDevices, wakeFlow, type WakePhase } from "./devices-rules";
import { MfaBannerIfNeeded } from "./mfa-banner";

export function DevicesPage() {
  const session = useSignedInSession();
  const org = session.organization;
  const mayConnect = can(org, "device.connect");
  const mayManage = can(org, "device.manage");
  const mayEnroll = can(org, "device.enroll");
  const mayUpdate = can(org, "org.update");
  const allowed = mayConnect || mayManage || mayEnroll;
  const seesList = mayConnect || mayManage;
  const list = useKeptGet<{ devices?: Device[]; limited?: boolean }>(allowed && seesList ? "/devices" : undefined);
  const groupsList = useKeptGet<{ groups?: Group[] }>(allowed ? "/device-groups" : undefined);
  const tokensList = useKeptGet<{ tokens?: Token[]; deviceInvites?: boolean }>(allowed && mayEnroll ? "/devices/enrollment-tokens" : undefined);
  const orgInfo = useKeptGet<{ unattendedUpdates?: string }>(allowed && mayUpdate ? "/orgs/current" : undefined);
  const action = useAction();
  const [notice, setNotice] = useState("");
  const [filter, setFilter] = useState("");
  const [query, setQuery] = useState("");
  const [editing, setEditing] = useState<string | undefined>(undefined);
  const [wake, setWake] = useState<{ name: string; phase: WakePhase } | undefined>(undefined);
  const [restart, setRestart] = useState<{ name: string; phase: RestartPhase } | undefined>(undefined);
  const [updates, setUpdates] = useState<string | undefined>(undefined);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  if (!allowed) {
    return (
      <Card title={catalogText("devices.title")}>
        <p>{catalogText("devices.notAllowed")}</p>
      </Card>
    );
  }

  const groups = listOf<Group>(groupsList.data?.groups);
  const devices = sortDevices(listOf<Device>(list.data?.devices));
  const shown = filterDevices(devices, groups, filter, query);
  const c = counts(devices);
  const invitesAllowed = tokensList.data?.deviceInvites !== false;
  const updateValue = updates ?? orgInfo.data?.unattendedUpdates;
  const reloadAll = () => {
    list.reload();
    groupsList.reload();
  };

  const startWake = (d: Device) => {
    const track = (phase: WakePhase) => {
      if (mounted.current) setWake({ name: d.name, phase });
      if (phase === "back") list.reload();
    };
    void wakeFlow({
      start: () => api.request<{ requestId: string }>("POST", `/devices/${encodeURIComponent(d.id)}/wake`),
      counts: (id) => api.request("GET", `/devices/${encodeURIComponent(d.id)}/wakes/${encodeURIComponent(id)}`),
      online: () => deviceOnline(d.id),
      sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
      now: () => Date.now(),
      alive: () => mounted.current,
      phase: track,
    });
  };
  const deviceOnline = async (id: string) => {
    const answer = await api.request<{ devices?: Device[] }>("GET", "/devices");
    const now = listOf<Device>(answer.devices).find((x) => x.id === id);
    return now !== undefined && isOnline(now);
  };
  const startRestart = (d: Device, safeMode: boolean) => {
    if (!window.confirm(catalogText(safeMode ? "restart.confirmSafe" : "restart.confirm", { name: d.name }))) return;
    void restartFlow({
      start: () => api.request<{ requestId: string }>("POST", `/devices/${encodeURIComponent(d.id)}/restart`, { safeMode }),
      state: (id) => api.request("GET", `/devices/${encodeURIComponent(d.id)}/restarts/${encodeURIComponent(id)}`),
      online: () => deviceOnline(d.id),
      sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
      now: () => Date.now(),
      alive: () => mounted.current,
      phase: (phase) => {
        if (mounted.current) setRestart({ name: d.name, phase });
        if (phase === "back") list.reload();
      },
    });
  };
  const saveUpdates = (value: string) => {
    const before = updateValue;
    setUpdates(value);
    setNotice("");
    void action.run(() => api.request("PATCH", "/orgs/current", { unattendedUpdates: value })).then((done) => {
      if (done) setNotice(catalogText("updates.saved"));
      else setUpdates(before); // a refused change shows the setting the server keeps
    });
  };
  const waking = wake !== undefined && (wake.phase === "sending" || wake.phase === "sent");
  const restarting = restart !== undefined && (restart.phase === "asking" || restart.phase === "restartingDevice");
  const groupsSection = <GroupsSection groups={groups} action={action} onChanged={reloadAll} />;

  return (
    <>
      <Card title={catalogText("devices.title")}>
        <MfaBannerIfNeeded />
        <p>{seesList ? personalText("devices.intro") : catalogText("devices.enrollOnly")}</p>
        {notice && <StatusNotice>{notice}</StatusNotice>}
        {wake && <StatusNotice>{catalogText(`wake.${wake.phase}`, { name: wake.name })}</StatusNotice>}
        {restart && <StatusNotice>{catalogText(`restart.${restart.phase}`, { name: restart.name })}</StatusNotice>}
        <ErrorMessage>{action.error}</ErrorMessage>
        {seesList && (
          <>
            {devices.length > 0 && (
              <div className="device-tools">
                {groups.length > 0 && (
                  <Field label={catalogText("groups.filter")}>
                    <select value={effectiveFilter(filter, groups)} onChange={(e) => setFilter(e.currentTarget.value)}>
                      <GroupOptions groups={groups} none="groups.all" ungrouped />
                    </select>
                  </Field>
                )}
                <Field label={catalogText("devices.search")} hint={catalogText("devices.searchHint")}>
                  <input type="search" value={query} onChange={(e) => setQuery(e.currentTarget.value)} />
                </Field>
                <p role="status">{catalogText("devices.counts", c)}</p>
              </div>
            )}
            <ListStatus list={list} />
            {list.data !== undefined && devices.length === 0 && <p>{catalogText(emptyKey(list.data.limited === true, mayEnroll))}</p>}
            {devices.length > 0 && shown.length === 0 && <p>{catalogText("devices.noMatch", { query: query.trim() })}</p>}
            {shown.length > 0 && (
              <table className="devices">
                <thead>
                  <tr>
                    <th scope="col">{catalogText("devices.name")}</th>
                    {groups.length > 0 && <th scope="col">{catalogText("groups.column")}</th>}
                    <th scope="col">{catalogText("devices.state")}</th>
                    <th scope="col">{personalText("devices.consentMode")}</th>
                    <th scope="col">
                      <span className="visually-hidden">{catalogText("members.actions")}</span>
                    </th>
                  </tr>
                </thead>
                <tbody>
                  {shown.map((d) => (
                    <DeviceRow
                      key={d.id}
                      device={d}
                      groups={groups}
                      mayConnect={mayConnect}
                      mayManage={mayManage}
                      action={action}
                      editing={editing === d.id}
                      waking={waking}
                      onEdit={() => setEditing(editing === d.id ? undefined : d.id)}
                      onSaved={() => {
                        setEditing(undefined);
                        setNotice(catalogText("devices.policySaved"));
                        list.reload();
                      }}
                      onReload={reloadAll}
                      onNotice={setNotice}
                      onWake={() => startWake(d)}
                      restarting={restarting}
                      onRestart={(safeMode) => startRestart(d, safeMode)}
                    />
                  ))}
                </tbody>
              </table>
            )}
          </>
        )}
      </Card>
      {mayUpdate && <UpdateSetting value={updateValue} onChange={saveUpdates} />}
      {mayManage && !mayEnroll && <section className="card">{groupsSection}</section>}
      {mayEnroll && (
        <EnrollCard
          groups={groups}
          tokens={listOf<Token>(tokensList.data?.tokens)}
          invitesAllowed={invitesAllowed}
          action={action}
          onTokens={tokensList.reload}
          groupsSection={groupsSection}
        />
      )}
    </>
  );
}
