// Values fixed when the bundle is built (vite.config.ts).
declare const VQ_PUBLIC_SITE_URL: string;
// The payment provider's checkout host, the one place besides the console itself that
// the billing page sends the browser to.
declare const VQ_CHECKOUT_HOST: string;
// Whether the Devices page offers restarts (VQ_CONSOLE_RESTART=1 at build time).
declare const VQ_RESTART_SWITCH: boolean;
