// One-time values taken from the address at start-up, before the router runs:
// the device-link code ("/link#code=...") and the invitation token ("/get#t=...").
import { readHashParams } from "./shared";

export const captured: { linkCode?: string; inviteToken?: string } = {};

export function captureStartParams(pathname: string): void {
  if (pathname.endsWith("/link")) {
    const code = readHashParams().get("code");
    if (code) captured.linkCode = code;
  } else if (pathname.endsWith("/get")) {
    const token = readHashParams().get("t");
    if (token) captured.inviteToken = token;
  }
}
