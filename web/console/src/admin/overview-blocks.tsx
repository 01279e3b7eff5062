// What the Overview page shows of computers and apps: the technician app's
// download block on the web (our per-user installer script, saved under its own
// name), and the short computer list inside the desktop app.
import { useEffect, useState } from "react";
import { Link, useNavigate } from "react-router";

import { useSignedInSession } from "../api/session";
import { catalogText, personalText } from "../catalog/index";
import { ErrorMessage } from "../shell/forms";
import { can, canSeeDevices } from "../shell/roles";
import { useAction } from "../shell/shared";
import { listOf, useErrorText, useKeptGet } from "./common";
import { type Device, hashCommand, isOnline, sortDevices, TECH_APP_NAME, techAppInfo } from "./devices-rules";
import { openDeviceSession } from "./device-session";

export const OVERVIEW_DEVICES = 10;

export function TechAppBlock() {
  const [info, setInfo] = useState<{ version: string; sha256: string } | undefined>(undefined);
  useEffect(() => {
    let current = true;
    fetch("/download/Velmarquin-setup.json", { cache: "no-store" })
      .then((r) => (r.ok ? r.json() : undefined))
      .then(
        (answer: unknown) => current && setInfo(techAppInfo(answer)),
        () => undefined,
      );
    return () => {
      current = false;
    };
  }, []);
  if (!info) return null;
  return (
    <section className="tech-app" aria-labelledby="tech-app-title">
      <h2 id="tech-app-title">{personalText("techApp.title")}</h2>
      <p>{catalogText("techApp.forYou")}</p>
      <p>{personalText("techApp.what")}</p>
      <p>
        <a href="/download/Velmarquin-setup.exe" download={TECH_APP_NAME}>{catalogText("techApp.download")}</a> <span className="hint">{catalogText("techApp.version", { version: info.version })}</span>
      </p>
      <details>
        <summary>{catalogText("techApp.check")}</summary>
        <p>{catalogText("techApp.unsigned")}</p>
        <pre className="command">{hashCommand(info.sha256)}</pre>
        <p className="hint">{catalogText("techApp.renamed")}</p>
      </details>
      <p className="hint">{catalogText("techApp.passkey")}</p>
      <p className="hint">{catalogText("techApp.updates")}</p>
    </section>
  );
}

export function OverviewComputers({ thisComputerLink }: { thisComputerLink: boolean }) {
  const session = useSignedInSession();
  const org = session.organization;
  const navigate = useNavigate();
  const action = useAction();
  const errorText = useErrorText();
  const list = useKeptGet<{ devices?: Device[] }>(canSeeDevices(org) ? "/devices" : undefined);
  if (!canSeeDevices(org)) return null;
  const devices = sortDevices(listOf<Device>(list.data?.devices)).slice(0, OVERVIEW_DEVICES);
  return (
    <section aria-labelledby="overview-computers">
      <h2 id="overview-computers">{catalogText("nav.devices")}</h2>
      {list.error !== undefined && <ErrorMessage>{errorText(list.error)}</ErrorMessage>}
      <ErrorMessage>{action.error}</ErrorMessage>
      <ul className="computer-list">
        {devices.map((d) => {
          const pending = d.status === "pending";
          const online = isOnline(d);
          return (
            <li key={d.id}>
              {d.name} <span className="hint">{catalogText(pending ? "devices.pending" : online ? "devices.online" : "devices.offline")}</span>{" "}
              {can(org, "device.connect") && (
                <button type="button" disabled={action.busy || !online || pending || !d.allowView} onClick={() => void action.run(() => openDeviceSession(d.id, navigate))}>
                  {catalogText("devices.connect")}
                </button>
              )}
            </li>
          );
        })}
      </ul>
      <p>
        <Link to="/devices">{catalogText("nav.devices")}</Link>
        {thisComputerLink && (
          <>
            {" · "}
            <Link to="/this-computer">{catalogText("thisComputer.title")}</Link>
          </>
        )}
      </p>
    </section>
  );
}
