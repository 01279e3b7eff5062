// The Overview page (the console's index): the e-mail confirmation banner, the
// member's role and workspaces, and how to start helping someone.
import { useContext, useEffect, useState } from "react";
import { useNavigate } from "react-router";

import { api } from "../api/client";
import { useSignedInSession } from "../api/session";
import { catalogText, PersonalContext, personalText } from "../catalog/index";
import { Card, ErrorMessage, StatusNotice } from "../shell/forms";
import { can, isPersonal } from "../shell/roles";
import { useAction } from "../shell/shared";
import { useBotCheck } from "../signin/botcheck";
import { MfaBannerIfNeeded } from "../admin/mfa-banner";
import { OverviewComputers, TechAppBlock } from "../admin/overview-blocks";
import { isDesktop, desktopBridgeObject, ThisComputerBridge } from "../shell/desktop";
import { displayName } from "../text/display-name";
import { thisComputerLinked } from "./this-computer-rules";

function roleText(role: string, roleName: string | undefined): string {
  return role === "custom" && roleName ? roleName : catalogText(`role.${role}`);
}

function UnverifiedBanner({ email }: { email: string }) {
  const bot = useBotCheck();
  const action = useAction();
  const [sent, setSent] = useState(false);
  const resend = () => {
    if (!bot.token) return;
    setSent(false);
    void action
      .run(() => api.request("POST", "/auth/resend-verification", { email, botToken: bot.token }))
      .then((done) => {
        setSent(done);
        bot.reset();
      });
  };
  return (
    <div className="notice" role="status">
      <p>{personalText("overview.unverified")}</p>
      {!bot.unavailable && (
        <>
          {bot.widget}
          <p>
            <button type="button" className="secondary" onClick={resend} disabled={action.busy || !bot.token}>
              {catalogText("overview.resend")}
            </button>
          </p>
        </>
      )}
      {sent && <StatusNotice>{catalogText("overview.resent")}</StatusNotice>}
      <ErrorMessage>{action.error}</ErrorMessage>
    </div>
  );
}

// Whether the desktop app can say anything about this computer (the this-computer link).
function useThisComputerAvailable(): boolean {
  const [available, setAvailable] = useState(false);
  useEffect(() => {
    const bridge = desktopBridgeObject();
    if (!bridge) return;
    let current = true;
    new ThisComputerBridge(bridge).status().then(
      (s) => current && setAvailable(thisComputerLinked(s)),
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, []);
  return available;
}

export function OverviewPage() {
  const session = useSignedInSession();
  const personal = useContext(PersonalContext);
  const navigate = useNavigate();
  const org = session.organization;
  const origin = api.webOrigin();
  const anyPersonal = session.memberships.some((m) => isPersonal(m));
  const thisComputer = useThisComputerAvailable();
  return (
    <Card title={catalogText("overview.title")}>
      {!session.user.emailVerified && <UnverifiedBanner email={session.user.email} />}
      <MfaBannerIfNeeded />
      {!personal && <p>{catalogText("overview.role", { role: roleText(org.role, org.roleName), org: displayName(org.organizationName) })}</p>}
      {session.memberships.length > 1 && (
        <>
          <h2>{catalogText(anyPersonal ? "overview.workspaces" : "overview.memberships")}</h2>
          <ul>
            {session.memberships.map((m) => (
              <li key={m.organizationId}>
                {isPersonal(m) ? catalogText("nav.personal") : `${displayName(m.organizationName)}: ${roleText(m.role, m.roleName)}`}
              </li>
            ))}
          </ul>
        </>
      )}
      {session.user.emailVerified && can(org, "session.create") && (
        <section aria-labelledby="help-title">
          <h2 id="help-title">{catalogText("overview.helpTitle")}</h2>
          <ol className="overview-steps">
            <li>{catalogText("overview.step1")}</li>
            <li>{catalogText("overview.step2", { url: `${origin}/join` })}</li>
            <li>{catalogText("overview.step3")}</li>
          </ol>
          <button type="button" onClick={() => void navigate("/sessions", { state: { start: true } })}>
            {catalogText("overview.start")}
          </button>
        </section>
      )}
      {isDesktop() ? <OverviewComputers thisComputerLink={thisComputer} /> : <TechAppBlock />}
    </Card>
  );
}
