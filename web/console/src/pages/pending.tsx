// The pages that later work fills in: each shows its title until then.
import { catalogText, personalText } from "../catalog/index";
import { Card } from "../shell/forms";

function Pending({ title }: { title: string }) {
  return <Card title={title}>{null}</Card>;
}

export const ThisComputerPage = () => <Pending title={catalogText("thisComputer.title")} />;
export const AuditPage = () => <Pending title={catalogText("audit.title")} />;
export const UsagePage = () => <Pending title={catalogText("usage.title")} />;
export const SettingsPage = () => <Pending title={catalogText("settings.title")} />;
export const BillingPage = () => <Pending title={personalText("billing.title")} />;
export const SsoSettingsPage = () => <Pending title={catalogText("sso.title")} />;
export const ApiKeysPage = () => <Pending title={catalogText("api.title")} />;
export const DomainsPage = () => <Pending title={catalogText("domains.title")} />;
export const BrandingPage = () => <Pending title={catalogText("branding.title")} />;
export const IntegrationsPage = () => <Pending title={catalogText("integrations.title")} />;
export const TestCheckoutPage = () => <Pending title={catalogText("billing.standIn.title")} />;
