// The organization-wide pages (settings, billing, usage, audit log), loaded when
// first opened; the charts' library comes with them.
export { AuditPage } from "./admin/audit-page";
export { BillingPage, TestCheckoutPage } from "./admin/billing-page";
export { SettingsPage } from "./admin/settings-page";
export { UsagePage } from "./admin/usage-page";
