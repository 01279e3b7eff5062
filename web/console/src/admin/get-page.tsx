// The public invitation page a person opens from an e-mailed link: what the
// organization asks for, and the installer tagged with the invitation.
import { useEffect, useRef, useState } from "react";

import { api } from "../api/client";
import { isApiRequestError } from "../api/errors";
import { catalogText } from "../catalog/index";
import { Card, StatusNotice } from "../shell/forms";
import { captured } from "../shell/captured";
import { downloadTagged } from "./devices-enroll";
import { displayName } from "../text/display-name";

interface Preview {
  kind?: string;
  organizationName: string;
  consentMode: string;
  allowControl?: boolean;
  allowSecureDesktop?: boolean;
  allowFileTransfer?: boolean;
  verificationLevel?: string;
}

type State = { kind: "loading" } | { kind: "gone" } | { kind: "failed" } | { kind: "ready"; token: string; preview: Preview };

const WHEN: Record<string, string> = { notify: "get.whenNotify", ask_if_present: "get.whenAskIfPresent", always_ask: "get.whenAlwaysAsk" };

export function GetPage() {
  const [state, setState] = useState<State>({ kind: "loading" });
  const [download, setDownload] = useState<"idle" | "busy" | "done" | "failed">("idle");
  // the token was taken from the address at start-up; the first read consumes it
  const token = useRef(captured.inviteToken);
  useEffect(() => {
    delete captured.inviteToken;
    const t = token.current;
    if (!t) return setState({ kind: "gone" });
    let current = true;
    api.request<Preview>("POST", "/devices/enroll/preview", { token: t }).then(
      (preview) => current && setState(preview.kind === "invite" ? { kind: "ready", token: t, preview } : { kind: "gone" }),
      (e: unknown) => current && setState(isApiRequestError(e) && e.status === 404 ? { kind: "gone" } : { kind: "failed" }),
    );
    return () => {
      current = false;
    };
  }, []);
  if (state.kind !== "ready") {
    return (
      <Card title={catalogText("get.title")}>
        {state.kind === "loading" ? (
          <p className="loading" role="status">
            {catalogText("app.loading")}
          </p>
        ) : (
          <p role="alert">{catalogText(state.kind === "gone" ? "get.gone" : "get.failed")}</p>
        )}
      </Card>
    );
  }
  const p = state.preview;
  const org = displayName(p.organizationName);
  const start = () => {
    setDownload("busy");
    downloadTagged(state.token).then(
      () => setDownload("done"),
      () => setDownload("failed"),
    );
  };
  return (
    <Card title={catalogText("get.title")}>
      <p>{catalogText("get.asks", { org })}</p>
      <p>
        {catalogText(p.allowControl ? "get.whatControl" : "get.whatView")} {catalogText(WHEN[p.consentMode] ?? "get.whenAlwaysAsk")}
      </p>
      {p.allowSecureDesktop && <p>{catalogText("get.screens")}</p>}
      {p.allowFileTransfer === true && <p>{catalogText("get.files")}</p>}
      <p>{catalogText(p.verificationLevel === "business" || p.verificationLevel === "domain" ? "get.verified" : "get.notVerified")}</p>
      <p>{catalogText("get.choose")}</p>
      <p>
        <button type="button" onClick={start} disabled={download === "busy"} aria-busy={download === "busy"}>
          {catalogText("devices.downloadInstaller")}
        </button>
      </p>
      {download === "done" && <StatusNotice>{catalogText("get.next")}</StatusNotice>}
      {download === "failed" && (
        <p className="error" role="alert">
          {catalogText("get.failed")}
        </p>
      )}
      <p className="hint">
        <small>{catalogText("get.scam", { org })}</small>
      </p>
    </Card>
  );
}
