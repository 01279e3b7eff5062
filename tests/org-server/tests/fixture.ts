// One fake organization server per test file, reset before each test, and its control calls.
import { afterAll, beforeAll, beforeEach } from "vitest";

import { startOrgServer, type OrgServer } from "../src/server.js";

export let server: OrgServer;

export function useOrgServer(): void {
  beforeAll(async () => {
    server = await startOrgServer();
  });
  afterAll(async () => {
    await server.close();
  });
  beforeEach(async () => {
    await control("reset", {});
  });
}

export async function control(command: string, body: unknown): Promise<any> {
  const res = await fetch(`${server.baseUrl}/_control/${command}`, { method: "POST", body: JSON.stringify(body) });
  return res.json();
}
