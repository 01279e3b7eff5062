// Builds the console with plain file names: dist/index.html, dist/assets/console.js,
// dist/assets/console.css and a chunk named after each lazily loaded part (the
// session viewer, the administration pages, ...). The desktop app embeds every
// file the build writes. Nothing is inlined (the pages run under a CSP without
// 'unsafe-inline') and every asset URL is relative, so the same build serves
// vq://localhost/console/ and the web.
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  base: "./",
  plugins: [react()],
  define: {
    VQ_PUBLIC_SITE_URL: JSON.stringify(process.env.VQ_PUBLIC_SITE_URL ?? "https://velmarquin.example"),
    VQ_RESTART_SWITCH: JSON.stringify(process.env.VQ_CONSOLE_RESTART === "1"),
    VQ_CHECKOUT_HOST: JSON.stringify(process.env.VQ_CHECKOUT_HOST ?? "checkout.stripe.com"),
  },
  resolve: {
    // the shared messages and the console use one copy of the protobuf runtime
    dedupe: ["@bufbuild/protobuf"],
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    target: "es2022",
    rollupOptions: {
      input: { index: "index.html" },
      output: {
        entryFileNames: "assets/console.js",
        chunkFileNames: "assets/[name].js",
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css")) ? "assets/console.css" : "assets/[name][extname]",
      },
    },
  },
  test: {
    include: ["tests/**/*.test.ts", "tests/**/*.test.tsx", "src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
  },
});
