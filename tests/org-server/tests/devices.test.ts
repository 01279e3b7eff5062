import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startOrgServer, type OrgServer } from "../src/server.js";

let server: OrgServer;
beforeAll(async () => {
  server = await startOrgServer();
});
afterAll(async () => {
  await server.close();
});

async function post(path: string, body: unknown): Promise<{ status: number; body: any }> {
  const res = await fetch(server.baseUrl + path, { method: "POST", body: JSON.stringify(body) });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

describe("device routes", () => {
  it("previews a token it made and knows no other", async () => {
    const { body } = await post("/_control/devices/token", { preview: { kind: "invite", allowFileTransfer: true } });
    expect(body.token).toMatch(/^vqe_[A-Za-z0-9_-]{43}$/);
    const known = await post("/devices/enroll/preview", { token: body.token });
    expect(known.status).toBe(200);
    expect(known.body).toMatchObject({ organizationName: "Acme Support", kind: "invite", allowFileTransfer: true });
    expect((await post("/devices/enroll/preview", { token: "vqe_x" })).status).toBe(404);
  });

  it("links a computer: pending, approved once with a token and its offer, then gone", async () => {
    const start = await post("/devices/link", { name: "pc", os: "Linux" });
    expect(start.status).toBe(201);
    expect(start.body.verificationUriComplete).toBe(`${server.baseUrl}/link?code=${start.body.userCode}`);
    expect(start.body.interval).toBe(1);
    const poll = () => post("/devices/link/poll", { deviceCode: start.body.deviceCode });
    expect((await poll()).body).toEqual({ status: "pending" });
    const links = await post("/_control/devices/links", {});
    expect(links.body.links.at(-1)).toMatchObject({ userCode: start.body.userCode, name: "pc", status: "pending" });
    expect((await post("/_control/devices/approve", { userCode: start.body.userCode, approvedBy: "ann@acme" })).status).toBe(200);
    const approved = await poll();
    expect(approved.body).toMatchObject({ status: "approved", approvedBy: "ann@acme", consentMode: "ask_if_present" });
    const preview = await post("/devices/enroll/preview", { token: approved.body.token });
    expect(preview.status).toBe(200);
    expect((await poll()).status).toBe(404);
  });

  it("declines, and an unknown code is expired", async () => {
    const start = await post("/devices/link", { name: "pc", os: "Linux" });
    await post("/_control/devices/decline", { userCode: start.body.userCode });
    expect((await post("/devices/link/poll", { deviceCode: start.body.deviceCode })).body).toEqual({ status: "declined" });
    expect((await post("/devices/link/poll", { deviceCode: "nope" })).status).toBe(404);
  });
});
