// Values fixed when the bundle is built (vite.config.ts).
declare const VQ_PUBLIC_SITE_URL: string;
