// Starts the fake organization server on 127.0.0.1 and prints one JSON line
// {"port": N, "baseUrl": ..., "signalUrl": ..., "idpUrl"?: ...}. It stops when its standard
// input closes, so a test that spawned it cannot leave it behind.
import { readFileSync } from "node:fs";
import { parseArgs } from "node:util";

import { startOrgServer } from "./server.js";

const { values } = parseArgs({
  options: {
    port: { type: "string", default: "0" },
    "tls-cert": { type: "string" },
    "tls-key": { type: "string" },
    "expires-in": { type: "string" },
    "grant-refresh-ms": { type: "string" },
    "console-dir": { type: "string" },
    "idp-tls-cert": { type: "string" },
    "idp-tls-key": { type: "string" },
  },
});

function positive(name: string): number | undefined {
  const text = values[name as keyof typeof values] as string | undefined;
  if (text === undefined) return undefined;
  const n = Number(text);
  if (!Number.isInteger(n) || n <= 0) {
    process.stderr.write(`--${name} expects a positive whole number, not "${text}"\n`);
    process.exit(2);
  }
  return n;
}

const tls =
  values["tls-cert"] && values["tls-key"]
    ? { cert: readFileSync(values["tls-cert"]), key: readFileSync(values["tls-key"]) }
    : undefined;
const server = await startOrgServer({
  port: Number(values.port),
  tls,
  expiresIn: values["expires-in"] ? Number(values["expires-in"]) : undefined,
  grantRefreshMs: positive("grant-refresh-ms"),
  consoleDir: values["console-dir"],
  idpTls:
    values["idp-tls-cert"] && values["idp-tls-key"]
      ? { cert: readFileSync(values["idp-tls-cert"]), key: readFileSync(values["idp-tls-key"]) }
      : undefined,
});
process.stdout.write(
  JSON.stringify({ port: server.port, baseUrl: server.baseUrl, signalUrl: server.signalUrl, idpUrl: server.idpUrl }) + "\n",
);

const stop = () => void server.close().then(() => process.exit(0));
process.stdin.on("end", stop);
process.stdin.on("close", stop);
process.stdin.resume();
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
