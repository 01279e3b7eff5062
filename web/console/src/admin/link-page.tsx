// The device-link approval page: a member types the code the installer shows on
// the computer being added, checks it, and adds or declines the computer.
import { useContext, useEffect, useState, type FormEvent } from "react";
import { Link } from "react-router";

import { api } from "../api/client";
import { isApiRequestError } from "../api/errors";
import { useSignedInSession } from "../api/session";
import { catalogText, PersonalContext, personalText } from "../catalog/index";
import { captured } from "../shell/captured";
import { Card, ErrorMessage, Field, StatusNotice, SubmitButton } from "../shell/forms";
import { can, canOpenDevicesPage } from "../shell/roles";
import { useAction } from "../shell/shared";
import { CONSENT_MODES } from "./devices-rules";
import { displayName } from "../text/display-name";

export const LINK_CODE_MAX = 20;

type Step = { kind: "code" } | { kind: "found"; code: string; name: string; os: string } | { kind: "done"; added: boolean };

export function LinkPage() {
  const session = useSignedInSession();
  const personal = useContext(PersonalContext);
  const org = session.organization;
  const action = useAction();
  // a code in the address only says the person came from a link; the code itself is typed
  const [fromLink] = useState(() => captured.linkCode !== undefined);
  useEffect(() => {
    delete captured.linkCode;
  }, []);
  const [code, setCode] = useState("");
  const [step, setStep] = useState<Step>({ kind: "code" });
  const [mode, setMode] = useState("notify");
  const [control, setControl] = useState(true);
  if (!can(org, "device.enroll")) {
    return (
      <Card title={catalogText("link.title")}>
        <p>{catalogText("link.notAllowed", { org: displayName(org.organizationName) })}</p>
      </Card>
    );
  }
  const lookup = (e: FormEvent) => {
    e.preventDefault();
    void action.run(async () => {
      try {
        const found = await api.request<{ name: string; os: string }>("POST", "/devices/link/lookup", { userCode: code });
        setStep({ kind: "found", code: code.toUpperCase(), name: found.name, os: found.os });
      } catch (error) {
        if (isApiRequestError(error) && error.code === "not_found") action.setError(catalogText("link.notFound"));
        else throw error;
      }
    });
  };
  const decide = (approve: boolean) => {
    if (step.kind !== "found") return;
    void action
      .run(() =>
        approve
          ? api.request("POST", "/devices/link/approve", { userCode: step.code, consentMode: mode, allowView: true, allowControl: control })
          : api.request("POST", "/devices/link/decline", { userCode: step.code }),
      )
      .then((done) => done && setStep({ kind: "done", added: approve }));
  };
  return (
    <Card title={catalogText("link.title")}>
      {step.kind === "code" && (
        <form onSubmit={lookup}>
          <p>{catalogText("link.intro")}</p>
          {fromLink && <StatusNotice>{catalogText("link.fromLink")}</StatusNotice>}
          <Field label={catalogText("link.code")}>
            <input required maxLength={LINK_CODE_MAX} autoComplete="off" value={code} onChange={(e) => setCode(e.currentTarget.value)} />
          </Field>
          <ErrorMessage>{action.error}</ErrorMessage>
          <SubmitButton busy={action.busy}>{catalogText("link.continue")}</SubmitButton>
        </form>
      )}
      {step.kind === "found" && (
        <>
          <p>
            <strong>{step.name}</strong> <span className="hint">{step.os}</span>
          </p>
          <p>{catalogText("link.check", { code: step.code })}</p>
          <p>{personal ? catalogText("link.addToPersonal") : catalogText("link.addTo", { org: displayName(org.organizationName) })}</p>
          <Field label={personal ? catalogText("link.consentModePersonal") : catalogText("devices.consentMode")}>
            <select value={mode} onChange={(e) => setMode(e.currentTarget.value)}>
              {CONSENT_MODES.map((m) => (
                <option key={m} value={m}>
                  {catalogText(`devices.mode.${m}`)}
                </option>
              ))}
            </select>
          </Field>
          <label className="checkbox">
            <input type="checkbox" checked={control} onChange={(e) => setControl(e.currentTarget.checked)} /> {personalText("devices.allowControl")}
          </label>
          <ErrorMessage>{action.error}</ErrorMessage>
          <p className="actions">
            <button type="button" disabled={action.busy} onClick={() => decide(true)}>
              {catalogText("link.add")}
            </button>
            <button type="button" className="secondary" disabled={action.busy} onClick={() => decide(false)}>
              {catalogText("link.notMine")}
            </button>
          </p>
        </>
      )}
      {step.kind === "done" && (
        <>
          <StatusNotice>{catalogText(step.added ? "link.added" : "link.declined")}</StatusNotice>
          {step.added && canOpenDevicesPage(org) && (
            <p>
              <Link to="/devices">{catalogText("link.seeComputers")}</Link>
            </p>
          )}
        </>
      )}
    </Card>
  );
}
