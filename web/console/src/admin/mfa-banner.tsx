// The second-factor banner of the overview, members and devices pages, with its
// sign-in-again button.
import { useState } from "react";
import { Link, useNavigate } from "react-router";

import { useSession, useSignedInSession } from "../api/session";
import { catalogText } from "../catalog/index";
import { isPersonal } from "../shell/roles";
import { useGet } from "../shell/shared";
import { type MfaState, mfaBannerKey, needsMfaBanner } from "./security-rules";
import "./admin.css";

export function SignInAgainButton() {
  const { logout } = useSession();
  const navigate = useNavigate();
  const [failed, setFailed] = useState(false);
  const again = () => {
    setFailed(false);
    logout().then(
      () => void navigate("/login"),
      () => setFailed(true),
    );
  };
  return (
    <>
      <button type="button" className="secondary" onClick={again}>
        {catalogText("overview.signInAgain")}
      </button>
      {failed && (
        <p className="error" role="alert">
          {catalogText("nav.signOutFailed")}
        </p>
      )}
    </>
  );
}

export function MfaBanner({ byOrg, personal }: { byOrg: boolean; personal: boolean }) {
  const [mfa] = useGet<MfaState>("/auth/mfa");
  if (mfa.status !== "ok") return null;
  const hasFactor = mfa.data.totpEnabled || (mfa.data.passkeys ?? 0) > 0;
  return (
    <div className="banner" role="status">
      <p>
        {catalogText(mfaBannerKey(mfa.data, byOrg, personal))}
        {!hasFactor && (
          <>
            {" "}
            <Link to="/security">{catalogText("overview.mfaGo")}</Link>
          </>
        )}
      </p>
      {hasFactor && <SignInAgainButton />}
    </div>
  );
}

// The banner where the session calls for it.
export function MfaBannerIfNeeded() {
  const session = useSignedInSession();
  if (!needsMfaBanner(session)) return null;
  return <MfaBanner byOrg={session.organization.requireMfa === true} personal={isPersonal(session.organization)} />;
}

