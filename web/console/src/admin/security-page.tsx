// The security page: the second factor's state and its forms, then passkeys,
// signed-in browsers and apps, the helpdesk link code and the account's data.
import { useCallback, useState } from "react";

import { useSignedInSession } from "../api/session";
import { catalogText } from "../catalog/index";
import { Card, ErrorMessage, StatusNotice } from "../shell/forms";
import { useErrorText, useKeptGet } from "./common";
import { SignInAgainButton } from "./mfa-banner";
import { EmailFirstStep, RecoveryCodesForm, RecoveryCodesList, TotpDisable, TotpReplace, TotpSetup } from "./security-factors";
import { PasskeysSection } from "./security-passkeys";
import type { MfaState } from "./security-rules";
import { SignedInSessionsSection, ZendeskLinkCode } from "./security-sessions";
import { YourDataSection } from "./your-data";

export function SecurityPage() {
  const session = useSignedInSession();
  const mfa = useKeptGet<MfaState>("/auth/mfa");
  const errorText = useErrorText();
  const [codes, setCodes] = useState<string[] | undefined>(undefined);
  const usedFactor = session.authMethods.includes("mfa");
  const reload = mfa.reload;
  const onPoll = useCallback(() => reload(), [reload]);
  const state = mfa.data;
  const passkeys = state?.passkeys ?? 0;
  const showCodes = (list: string[]) => {
    setCodes(list);
    reload();
  };

  let body;
  if (codes) {
    body = (
      <RecoveryCodesList
        codes={codes}
        onSaved={() => {
          setCodes(undefined);
          reload();
        }}
      />
    );
  } else if (!state) {
    body =
      mfa.error !== undefined ? (
        <ErrorMessage>{errorText(mfa.error)}</ErrorMessage>
      ) : (
        <p className="loading" role="status">
          {catalogText("app.loading")}
        </p>
      );
  } else if (!state.totpEnabled && passkeys > 0) {
    body = (
      <>
        <StatusNotice>{catalogText("security.mfaPasskeys", { remaining: state.recoveryCodesRemaining })}</StatusNotice>
        <RecoveryCodesForm onCodes={showCodes} />
        <TotpSetup label={catalogText("security.addApp")} withPasskeys onEnabled={showCodes} />
      </>
    );
  } else if (state.totpEnabled) {
    body = (
      <>
        <StatusNotice>{catalogText("security.mfaOn", { remaining: state.recoveryCodesRemaining })}</StatusNotice>
        {!usedFactor && (
          <div className="banner">
            <p>{catalogText("security.signInAgain")}</p>
            <SignInAgainButton />
          </div>
        )}
        <RecoveryCodesForm onCodes={showCodes} />
        <TotpReplace withPasskeys={passkeys > 0} onReplaced={showCodes} />
        <TotpDisable onDisabled={reload} />
      </>
    );
  } else {
    body = (
      <>
        <p>{catalogText("security.mfaOff")}</p>
        {state.emailConfirmationNeeded ? (
          <EmailFirstStep email={session.user.email} onPoll={onPoll} />
        ) : (
          <TotpSetup label={catalogText("security.enable")} withPasskeys={false} onEnabled={showCodes} />
        )}
      </>
    );
  }

  return (
    <>
      <Card title={catalogText("security.title")}>
        {state && mfa.error !== undefined && <ErrorMessage>{errorText(mfa.error)}</ErrorMessage>}
        {body}
      </Card>
      <PasskeysSection
        totpEnabled={state?.totpEnabled === true}
        passkeyCount={passkeys}
        emailConfirmationNeeded={state?.emailConfirmationNeeded === true}
        onChanged={reload}
        onRecoveryCodes={showCodes}
      />
      <SignedInSessionsSection />
      <ZendeskLinkCode />
      {state && <YourDataSection hasFactor={state.totpEnabled || passkeys > 0} hasPasskeys={passkeys > 0} />}
    </>
  );
}
