// Values fixed when the bundle is built (vite.config.ts).
declare const VQ_PUBLIC_SITE_URL: string;
// The payment provider's checkout host, the one place besides the console itself that
// the billing page sends the browser to.
declare const VQ_CHECKOUT_HOST: string;
