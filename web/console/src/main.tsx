// The console's start-up: the bridge to the desktop app when there is one, the
// API client's setting, then the router and the pages.
import { createRoot } from "react-dom/client";

import { api } from "./api/client";
import { captureStartParams } from "./shell/captured";
import { createNativeAuth, desktopBridgeObject, loadAppConfig, releaseKeyboard } from "./shell/desktop";
import { keepFocus } from "./shell/focus";
import { ConsoleApp } from "./shell/routes";
import { setSignalUrl } from "./signal/url";
import "./styles.css";

export async function bootConsole(): Promise<void> {
  const root = document.getElementById("root");
  if (!root) throw new Error("#root element missing from index.html");
  captureStartParams(window.location.pathname);
  const bridge = desktopBridgeObject();
  if (bridge) {
    void releaseKeyboard(bridge);
    const config = await loadAppConfig(bridge).catch(() => undefined);
    if (config) {
      api.useDesktop(config.apiUrl, createNativeAuth(bridge));
      setSignalUrl(config.signalUrl);
    }
  }
  keepFocus();
  createRoot(root).render(<ConsoleApp desktop={bridge !== undefined} />);
}

void bootConsole();
