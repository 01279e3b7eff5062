// The this-computer page: a signed-in member lets their organization (or, in a personal
// workspace, their own account) reach the computer the desktop app runs on. A consent form
// and a status view over the desktop app's this-computer commands.
import { use, useCallback, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";

import { useSignedInSession } from "../api/session";
import { catalogText, PersonalContext } from "../catalog/index";
import { desktopBridgeObject, ThisComputerBridge, type ThisComputerOffer } from "../shell/desktop";
import { Card, ErrorMessage, StatusNotice } from "../shell/forms";
import { displayName } from "../text/display-name";
import {
  addedFromAnswer,
  addedMessage,
  ALLOW_DELAY_MS,
  ceilingFor,
  offeredModes,
  partyOf,
  stateFromError,
  stateFromStatus,
  startupAdvice,
  stopErrorText,
  verificationKey,
  type AddedView,
  type PageState,
} from "./this-computer-rules";

/** The five calls the page makes; the desktop app's bridge, or a stand-in in tests. */
export type ThisComputerCalls = Pick<ThisComputerBridge, "status" | "prepare" | "add" | "stop" | "startupSettings">;

export function ThisComputerPage() {
  const bridge = desktopBridgeObject();
  const session = useSignedInSession();
  const org = displayName(session.organization.organizationName);
  if (!bridge) {
    return (
      <Card title={catalogText("thisComputer.title")}>
        <p>{catalogText("thisComputer.browserOnly")}</p>
      </Card>
    );
  }
  return <ThisComputerView calls={new ThisComputerBridge(bridge)} org={org} />;
}

export function ThisComputerView({ calls, org }: { calls: ThisComputerCalls; org: string }) {
  const personal = use(PersonalContext);
  const [state, setState] = useState<PageState>({ kind: "loading" });
  const [busy, setBusy] = useState(false);
  const [stopError, setStopError] = useState<string>();
  const callsRef = useRef(calls);
  callsRef.current = calls;

  const load = useCallback(
    async (startAgain: boolean) => {
      setState({ kind: "loading" });
      try {
        if (!startAgain) {
          const next = stateFromStatus(await callsRef.current.status());
          if (next !== "prepare") {
            setState(next);
            return;
          }
        }
        setState({ kind: "consent", offer: await callsRef.current.prepare() });
      } catch (error) {
        const next = stateFromError(error, org, personal, startAgain);
        if (next === "reload") {
          void load(false);
        } else {
          setState(next);
        }
      }
    },
    [org, personal],
  );

  useEffect(() => {
    void load(false);
  }, [load]);

  // While the added view shows, the startup state follows the window's focus.
  const added = state.kind === "added";
  useEffect(() => {
    if (!added) return;
    const onFocus = () => {
      callsRef.current.status().then(
        (status) => {
          const next = stateFromStatus(status);
          if (typeof next === "object" && next.kind === "added") {
            setState((now) => (now.kind === "added" && now.startup !== next.startup ? { ...now, startup: next.startup } : now));
          }
        },
        () => undefined,
      );
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [added]);

  const onAdd = async (offer: ThisComputerOffer, mode: string, control: boolean, files: boolean) => {
    setBusy(true);
    try {
      const answer = await calls.add(ceilingFor(offer, mode, control, files));
      setState(addedFromAnswer(answer, partyOf(offer)));
    } catch (error) {
      const next = stateFromError(error, org, personal, false);
      setState(next === "reload" ? { kind: "loading" } : next);
      if (next === "reload") void load(false);
    } finally {
      setBusy(false);
    }
  };

  const onStop = async (view: AddedView) => {
    if (!window.confirm(catalogText("thisComputer.stopConfirm", { org: view.org }))) return;
    setBusy(true);
    setStopError(undefined);
    try {
      await calls.stop();
      setState({ kind: "stopped", org: view.org });
    } catch (error) {
      setStopError(stopErrorText(error, view.org, personal));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card title={catalogText("thisComputer.title")}>
      {state.kind === "loading" && <p aria-busy="true">{catalogText("form.working")}</p>}
      {state.kind === "unavailable" && <p>{state.message}</p>}
      {state.kind === "service" && <p>{catalogText("thisComputer.service")}</p>}
      {state.kind === "consent" && (
        <ConsentForm offer={state.offer} busy={busy} onAllow={onAdd} />
      )}
      {state.kind === "added" && (
        <AddedStatus view={state} busy={busy} error={stopError} onStop={() => void onStop(state)}
          onSettings={() => void calls.startupSettings().catch(() => undefined)} />
      )}
      {state.kind === "stopped" && <StatusNotice>{catalogText("thisComputer.stopped", { org: state.org })}</StatusNotice>}
      {state.kind === "refused" && (
        <>
          <ErrorMessage>{state.message}</ErrorMessage>
          {state.again && (
            <button type="button" onClick={() => void load(true)}>
              {catalogText("thisComputer.startAgain")}
            </button>
          )}
        </>
      )}
    </Card>
  );
}

function ConsentForm({ offer, busy, onAllow }: {
  offer: ThisComputerOffer;
  busy: boolean;
  onAllow: (offer: ThisComputerOffer, mode: string, control: boolean, files: boolean) => Promise<void>;
}) {
  const navigate = useNavigate();
  const party = partyOf(offer);
  const personal = offer.personalEmail !== null;
  const modes = offeredModes(offer.policy.consentMode);
  const [mode, setMode] = useState(modes[0]);
  const [control, setControl] = useState(offer.policy.allowControl);
  const [files, setFiles] = useState(offer.policy.allowFileTransfer);
  // Allow waits a moment after the form is shown, so that it is read before it is accepted.
  const [ready, setReady] = useState(false);
  useEffect(() => {
    const timer = window.setTimeout(() => setReady(true), ALLOW_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [offer]);

  return (
    <form
      className="this-computer"
      onSubmit={(event) => {
        event.preventDefault();
        if (ready && !busy) void onAllow(offer, mode, control, files);
      }}
    >
      <h2>{catalogText("thisComputer.consentTitle", { org: party })}</h2>
      {!personal && (
        <p>
          <strong>{displayName(offer.organizationName)}</strong>{" "}
          <span className="badge">{catalogText(verificationKey(offer.verificationLevel))}</span>
        </p>
      )}
      <p>{catalogText("thisComputer.signedInAs", { email: offer.email })}</p>
      <p>{personal ? catalogText("thisComputer.personal", { email: party }) : catalogText("thisComputer.body", { org: party })}</p>
      <fieldset>
        <legend>{catalogText("thisComputer.whenConnects")}</legend>
        {modes.map((m) => (
          <label key={m} className="choice">
            <input type="radio" name="consentMode" value={m} checked={mode === m} onChange={() => setMode(m)} />{" "}
            {catalogText(`thisComputer.mode.${m}`)}
          </label>
        ))}
      </fieldset>
      {offer.policy.allowControl && (
        <label className="choice">
          <input type="checkbox" name="control" checked={control} onChange={(e) => setControl(e.target.checked)} />{" "}
          {catalogText("thisComputer.control")}
        </label>
      )}
      {offer.policy.allowFileTransfer && (
        <label className="choice">
          <input type="checkbox" name="files" checked={files} onChange={(e) => setFiles(e.target.checked)} />{" "}
          {catalogText("thisComputer.files")}
        </label>
      )}
      <p className="hint">{catalogText("thisComputer.limits")}</p>
      {!personal && <p className="warning">{catalogText("thisComputer.warning", { org: party })}</p>}
      <div className="actions">
        <button type="submit" disabled={!ready || busy} aria-busy={busy}>
          {busy ? catalogText("form.working") : catalogText("thisComputer.allow")}
        </button>
        <button type="button" onClick={() => void navigate("/")}>
          {catalogText("thisComputer.notNow")}
        </button>
      </div>
    </form>
  );
}

function AddedStatus({ view, busy, error, onStop, onSettings }: {
  view: AddedView;
  busy: boolean;
  error?: string;
  onStop: () => void;
  onSettings: () => void;
}) {
  const advice = startupAdvice(view);
  return (
    <>
      <StatusNotice>{addedMessage(view)}</StatusNotice>
      {advice && (
        <p className="warning">
          {advice.text}{" "}
          {advice.settings && (
            <button type="button" onClick={onSettings}>
              {catalogText("thisComputer.openStartupSettings")}
            </button>
          )}
        </p>
      )}
      <ErrorMessage>{error}</ErrorMessage>
      <button type="button" className="danger" disabled={busy} aria-busy={busy} onClick={onStop}>
        {catalogText("thisComputer.stop", { org: view.org })}
      </button>
    </>
  );
}
