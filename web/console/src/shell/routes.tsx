// The route table and the console's root component.
import { lazy, StrictMode, Suspense, type ComponentType } from "react";
import { BrowserRouter, HashRouter, Navigate, Route, Routes } from "react-router";

import { SessionProvider } from "../api/session";
import { catalogText } from "../catalog/index";
import { SessionsPage, TranscriptPage } from "../pages/sessions";
import { OverviewPage } from "../pages/sessions-overview";
import { ThisComputerPage } from "../pages/this-computer";
import {
  AcceptInvitePage,
  ConfirmEmailChangePage,
  ConfirmSecondFactorPage,
  ForgotPasswordPage,
  LoginPage,
  ResetPasswordPage,
  SignupPage,
  SsoFinishPage,
  SupportPage,
  UndoEmailChangePage,
  VerifyEmailPage,
} from "../signin/pages";
import { PublicLayout, RequireSession, SignedInLayout } from "./layout";

const SessionViewPage = lazy(() => import("../viewer/session-view-page"));
const admin = () => import("../admin-pages");
const DevicesPage = lazy(() => admin().then((m) => ({ default: m.DevicesPage })));
const MembersPage = lazy(() => admin().then((m) => ({ default: m.MembersPage })));
const RolesPage = lazy(() => admin().then((m) => ({ default: m.RolesPage })));
const SecurityPage = lazy(() => admin().then((m) => ({ default: m.SecurityPage })));
const LinkPage = lazy(() => admin().then((m) => ({ default: m.LinkPage })));
const GetPage = lazy(() => admin().then((m) => ({ default: m.GetPage })));
const YourDataPage = lazy(() => admin().then((m) => ({ default: m.YourDataPage })));
const settings = () => admin().then((m) => m.settingsPages());
const SettingsPage = lazy(() => settings().then((m) => ({ default: m.SettingsPage })));
const BillingPage = lazy(() => settings().then((m) => ({ default: m.BillingPage })));
const TestCheckoutPage = lazy(() => settings().then((m) => ({ default: m.TestCheckoutPage })));
const UsagePage = lazy(() => settings().then((m) => ({ default: m.UsagePage })));
const AuditPage = lazy(() => settings().then((m) => ({ default: m.AuditPage })));
const integrations = () => admin().then((m) => m.integrationPages());
const SsoSettingsPage = lazy(() => integrations().then((m) => ({ default: m.SsoPage })));
const DomainsPage = lazy(() => integrations().then((m) => ({ default: m.DomainsPage })));
const BrandingPage = lazy(() => integrations().then((m) => ({ default: m.BrandingPage })));
const ApiKeysPage = lazy(() => integrations().then((m) => ({ default: m.ApiPage })));
const IntegrationsPage = lazy(() => integrations().then((m) => ({ default: m.IntegrationsPage })));

function Lazy({ page: Page }: { page: ComponentType }) {
  return (
    <Suspense fallback={<Loading />}>
      <Page />
    </Suspense>
  );
}

function Loading() {
  return (
    <p className="loading" role="status">
      {catalogText("app.loading")}
    </p>
  );
}

export function AppRoutes() {
  return (
    <Routes>
      <Route element={<PublicLayout />}>
        <Route path="login" element={<LoginPage />} />
        <Route path="signup" element={<SignupPage />} />
        <Route path="verify-email" element={<VerifyEmailPage />} />
        <Route path="confirm-email-change" element={<ConfirmEmailChangePage />} />
        <Route path="undo-email-change" element={<UndoEmailChangePage />} />
        <Route path="forgot-password" element={<ForgotPasswordPage />} />
        <Route path="support" element={<SupportPage />} />
        <Route path="reset-password" element={<ResetPasswordPage />} />
        <Route path="confirm-second-factor" element={<ConfirmSecondFactorPage />} />
        <Route path="accept-invite" element={<AcceptInvitePage />} />
        <Route path="get" element={<Lazy page={GetPage} />} />
        <Route path="your-data" element={<Lazy page={YourDataPage} />} />
        <Route path="sso/finish" element={<SsoFinishPage />} />
      </Route>
      <Route
        element={
          <RequireSession>
            <SignedInLayout />
          </RequireSession>
        }
      >
        <Route index element={<OverviewPage />} />
        <Route path="sessions" element={<SessionsPage />} />
        <Route path="sessions/:id/chat" element={<TranscriptPage />} />
        <Route
          path="sessions/:id"
          element={
            <Suspense fallback={<Loading />}>
              <SessionViewPage />
            </Suspense>
          }
        />
        <Route path="devices" element={<Lazy page={DevicesPage} />} />
        <Route path="link" element={<Lazy page={LinkPage} />} />
        <Route path="this-computer" element={<ThisComputerPage />} />
        <Route path="members" element={<Lazy page={MembersPage} />} />
        <Route path="roles" element={<Lazy page={RolesPage} />} />
        <Route path="audit" element={<Lazy page={AuditPage} />} />
        <Route path="usage" element={<Lazy page={UsagePage} />} />
        <Route path="settings" element={<Lazy page={SettingsPage} />} />
        <Route path="settings/billing" element={<Lazy page={BillingPage} />} />
        <Route path="settings/sso" element={<Lazy page={SsoSettingsPage} />} />
        <Route path="settings/api" element={<Lazy page={ApiKeysPage} />} />
        <Route path="settings/domains" element={<Lazy page={DomainsPage} />} />
        <Route path="settings/branding" element={<Lazy page={BrandingPage} />} />
        <Route path="settings/integrations" element={<Lazy page={IntegrationsPage} />} />
        <Route path="billing/stand-in" element={<Lazy page={TestCheckoutPage} />} />
        <Route path="security" element={<Lazy page={SecurityPage} />} />
      </Route>
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
}

export function ConsoleApp({ desktop }: { desktop: boolean }) {
  const Router = desktop ? HashRouter : BrowserRouter;
  return (
    <StrictMode>
      <Router>
        <SessionProvider>
          <AppRoutes />
        </SessionProvider>
      </Router>
    </StrictMode>
  );
}
