// Opening a session on a computer, from the Devices page and the Overview list.
import type { useNavigate } from "react-router";

import { api } from "../api/client";
import { desktopBridgeObject, openSessionWindow } from "../shell/desktop";

// Starts an unattended session on a computer and opens it: in its own window
// inside the desktop app, on the viewer's page on the web.
export async function openDeviceSession(deviceId: string, navigate: ReturnType<typeof useNavigate>): Promise<void> {
  const { id } = await api.request<{ id: string }>("POST", `/devices/${encodeURIComponent(deviceId)}/sessions`);
  const bridge = desktopBridgeObject();
  if (bridge) await openSessionWindow(bridge, id);
  else await navigate(`/sessions/${id}`);
}
