// The two layouts: the public one of the sign-in pages and the signed-in one with
// its top bar, navigation filtered by the member's permissions, organization
// switcher, terms gating and update banner.
import { useEffect, useState, type ReactNode } from "react";
import { Link, Navigate, NavLink, Outlet, useLocation, useNavigate } from "react-router";

import { apiErrorText, catalogText, PersonalContext } from "../catalog/index";
import { useSession, useSignedInSession } from "../api/session";
import { applyUpdate, desktopBridgeObject, isSessionWindow, subscribeUpdateReady } from "./desktop";
import { useRouteFocus } from "./focus";
import { ErrorMessage, StatusNotice } from "./forms";
import { dismissLeftRecording, useLeftRecordingNote } from "./left-recording";
import { BUSINESS_ONLY_PATHS, isPersonal, navigationLinks } from "./roles";
import { TermsNotice, TermsScreen } from "./terms";
import { displayName } from "../text/display-name";

export function RequireSession({ children }: { children: ReactNode }) {
  const { state } = useSession();
  const location = useLocation();
  if (state.status === "loading") {
    return (
      <p className="loading" role="status">
        {catalogText("app.loading")}
      </p>
    );
  }
  if (state.status === "anonymous") return <Navigate to="/login" replace state={{ from: location.pathname }} />;
  return <>{children}</>;
}

export function UpdateBanner() {
  const bridge = desktopBridgeObject();
  const [version, setVersion] = useState<string | undefined>(undefined);
  const [failed, setFailed] = useState(false);
  const shown = bridge !== undefined && !isSessionWindow(bridge);
  useEffect(() => {
    if (!bridge || !shown) return;
    return subscribeUpdateReady(bridge, setVersion);
  }, [bridge, shown]);
  if (!shown || version === undefined) return null;
  const restart = async () => {
    setFailed(false);
    const result = await applyUpdate(bridge);
    if (result === false) setFailed(true);
  };
  return (
    <StatusNotice>
      {failed ? catalogText("update.failed") : catalogText("update.ready", { version })}{" "}
      <button type="button" onClick={() => void restart()}>
        {catalogText("update.restart")}
      </button>
    </StatusNotice>
  );
}

// The outcome of a recording that ended because its session page was left.
export function LeftRecordingNotice() {
  const key = useLeftRecordingNote();
  if (key === undefined) return null;
  return (
    <StatusNotice>
      {catalogText(key)}{" "}
      <button type="button" className="secondary" onClick={dismissLeftRecording}>
        {catalogText("terms.noticeDismiss")}
      </button>
    </StatusNotice>
  );
}

export function NoticesLink() {
  if (desktopBridgeObject()) return null;
  return (
    <p className="notices">
      <a href="/third-party-notices.txt" target="_blank" rel="noopener">
        {catalogText("app.notices")}
      </a>
    </p>
  );
}

export function PublicLayout() {
  useRouteFocus();
  return (
    <main id="main" className="public">
      <p className="brand">{catalogText("app.name")}</p>
      <UpdateBanner />
      <Outlet />
      <NoticesLink />
    </main>
  );
}

function OrgSwitcher() {
  const session = useSignedInSession();
  const { switchOrganization } = useSession();
  const navigate = useNavigate();
  const [error, setError] = useState("");
  const personal = isPersonal(session.organization);
  if (session.memberships.length < 2) {
    return <span className="org-name">{displayName(personal ? session.user.displayName : session.organization.organizationName)}</span>;
  }
  const anyPersonal = session.memberships.some((m) => m.kind === "personal");
  const change = (organizationId: string) => {
    setError("");
    switchOrganization(organizationId).then(
      () => navigate("/"),
      (e: unknown) => setError(apiErrorText(e, personal)),
    );
  };
  return (
    <>
      <label className="org-switch">
        <span className="visually-hidden">{catalogText(anyPersonal ? "nav.switchWorkspace" : "nav.switchOrg")}</span>
        <select value={session.organization.organizationId} onChange={(e) => change(e.target.value)}>
          {session.memberships.map((m) => (
            <option key={m.organizationId} value={m.organizationId}>
              {m.kind === "personal" ? catalogText("nav.personal") : displayName(m.organizationName)}
            </option>
          ))}
        </select>
      </label>
      <ErrorMessage>{error}</ErrorMessage>
    </>
  );
}

const SESSION_PATH = /^\/sessions\/[^/]+\/?$/;

export function SignedInLayout() {
  const session = useSignedInSession();
  const { logout } = useSession();
  const navigate = useNavigate();
  const location = useLocation();
  const [signOutFailed, setSignOutFailed] = useState(false);
  useRouteFocus();
  const org = session.organization;
  const personal = isPersonal(org);
  const path = location.pathname;
  const inSession = SESSION_PATH.test(path);
  const termsAccepted = session.terms ? session.terms.accepted : true;

  const signOut = () => {
    setSignOutFailed(false);
    logout().then(
      () => navigate("/login"),
      () => setSignOutFailed(true),
    );
  };

  let page: ReactNode;
  if (!termsAccepted && !inSession && path !== "/security" && session.terms) {
    page = <TermsScreen terms={session.terms} securityLink={<Link to="/security">{catalogText("nav.security")}</Link>} />;
  } else if (personal && BUSINESS_ONLY_PATHS.includes(path.replace(/\/$/, ""))) {
    page = <Navigate to="/" replace />;
  } else {
    page = <Outlet key={org.organizationId} />;
  }

  return (
    <PersonalContext.Provider value={personal}>
      <a className="skip" href="#main">
        {catalogText("nav.skip")}
      </a>
      <header className="topbar">
        <span className="brand">{catalogText("app.name")}</span>
        <OrgSwitcher />
        <nav aria-label={catalogText("nav.primary")}>
          {navigationLinks(org).map((link) => (
            <NavLink key={link.to} to={link.to} end={link.end}>
              {catalogText(link.label)}
            </NavLink>
          ))}
        </nav>
        <button type="button" className="secondary" onClick={signOut}>
          {catalogText("nav.signOut")}
        </button>
        {signOutFailed ? (
          <p className="error" role="alert">
            {catalogText("nav.signOutFailed")}
          </p>
        ) : null}
      </header>
      <main id="main" className="content">
        <UpdateBanner />
        <LeftRecordingNotice />
        {session.terms?.next ? <TermsNotice next={session.terms.next} /> : null}
        {!termsAccepted && inSession ? <StatusNotice>{catalogText("terms.duringSession")}</StatusNotice> : null}
        {page}
        <NoticesLink />
      </main>
    </PersonalContext.Provider>
  );
}
