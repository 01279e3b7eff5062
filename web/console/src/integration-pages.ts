// The pages that connect the organization to other systems (single sign-on,
// domains, branding, API and webhooks, the helpdesk), loaded when first opened.
export { ApiPage } from "./admin/api-page";
export { BrandingPage } from "./admin/branding-page";
export { DomainsPage } from "./admin/domains-page";
export { IntegrationsPage } from "./admin/integrations-page";
export { SsoPage } from "./admin/sso-page";
