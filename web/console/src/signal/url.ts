// Where the console's signalling client connects: the desktop app's configured
// URL, else the page's own origin ("https" becomes "wss") and "/api/signal".
let configured: string | undefined;

export function setSignalUrl(url: string | undefined): void {
  configured = url;
}

export function signalUrl(): string {
  if (configured) return configured;
  return window.location.origin.replace(/^http/, "ws") + "/api/signal";
}
