// The organization server as the native clients see it: the JSON API requests
// and the signalling WebSocket, with a control API through which tests script
// its answers and read what it received. Listens on 127.0.0.1 only.
import { randomBytes, randomUUID } from "node:crypto";
import { createServer as createHttpServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import type { AddressInfo, Socket } from "node:net";
import { WebSocketServer, type WebSocket, type RawData } from "ws";

import {
  create,
  DeclineReason,
  decodeMessage,
  DEVICE_AUTH_CONTEXT,
  DEVICE_DEREGISTER_CONTEXT,
  encodeEnvelope,
  EndReason,
  EnvelopeSchema,
  ErrorCode,
  fromJson,
  PROTOCOL_MAJOR,
  PROTOCOL_MINOR,
  toJson,
  type Envelope,
  type JsonValue,
} from "./proto.js";
import { AdminModel } from "./admin-model.js";
import { AdminRoutes } from "./admin-routes.js";
import { ConsoleApi } from "./console-api.js";
import { deviceOnlineFor, deviceRoutes, enrolledHere, type DeviceSide } from "./devices.js";
import { Roads, type Credential, type Link } from "./road.js";
import { contextMessage, RunKey, verifyEd25519 } from "./signing.js";

// One step of the server's answer on a signalling connection.
export type Action =
  | { ack: { minor?: number | null; challenge?: boolean; seq?: number } }
  | { authenticated: { expiresIn?: number; participantId?: string; sessionId?: string | null; seq?: number } }
  | { reauthenticated: { expiresIn?: number; token?: string } }
  | { send: JsonValue } // an Envelope in its JSON form; seq is numbered when absent
  | { error: number; seq?: number }
  | { close: number | null }
  | { drop: true }
  | { silence: true }
  | { raw: string } // base64 of one binary message
  | { text: string }
  | { ping: true }
  | { oversize: number } // a binary message of this many bytes
  | { pause: true }; // stops reading from the connection

// What the next signalling connection answers to Hello, Authenticate and Reauthenticate.
export interface ConnectionScript {
  hello?: Action[];
  authenticate?: Action[];
  reauthenticate?: Action[];
}

// What the next request on an API path answers.
export interface HttpScript {
  status?: number;
  body?: JsonValue;
  raw?: string;
  contentType?: string;
  delayMs?: number;
  silence?: boolean;
  drop?: boolean;
}

type Session = Credential;

interface Connection {
  index: number;
  ws: WebSocket;
  socket: Socket;
  seq: number;
  script: ConnectionScript;
  envelopes: JsonValue[];
  texts: string[];
  challenge: Uint8Array;
  open: boolean;
  closeCode: number | null;
  closeReason: string;
  // The opening request's header names, lower case, in the order sent.
  headerNames: string[];
  link: Link;
  deviceId?: string; // once a computer authenticated on it
  deviceOnline?: boolean; // the own connection of a computer enrolled here, online as a device
  deviceOwn?: boolean; // a computer's proof outside any session (enrolled here or not)
}

export interface OrgServerOptions {
  port?: number;
  tls?: { cert: string | Buffer; key: string | Buffer };
  expiresIn?: number;
  // How often the customer gets fresh grants for the approved technicians.
  grantRefreshMs?: number;
  // The built console, served on the web paths (its API is under "/api").
  consoleDir?: string;
  // A certificate for the stand-in identity provider of single sign-on, which
  // then listens on a port of its own over HTTPS.
  idpTls?: { cert: string | Buffer; key: string | Buffer };
  // Page origins that may call the API across origins (CORS); by default only the
  // desktop app's own pages, which the console runs in as "vq://localhost".
  corsOrigins?: readonly string[];
}

export const DEFAULT_CORS_ORIGINS: readonly string[] = ["vq://localhost"];
// What the console's calls use: GET and POST, a JSON body and a bearer token.
const CORS_METHODS = "GET, POST";
const CORS_HEADERS = "content-type, authorization";
const CORS_MAX_AGE = "600";

export interface OrgServer {
  readonly port: number;
  readonly baseUrl: string;
  readonly signalUrl: string;
  readonly idpUrl?: string;
  close(): Promise<void>;
}

export async function startOrgServer(options: OrgServerOptions = {}): Promise<OrgServer> {
  const state = new ServerState(options);
  const handler = (req: IncomingMessage, res: ServerResponse) => void state.onRequest(req, res);
  const server: Server = options.tls
    ? createHttpsServer({ cert: options.tls.cert, key: options.tls.key }, handler)
    : createHttpServer(handler);
  const wss = new WebSocketServer({ noServer: true, maxPayload: 1 << 20 });
  server.on("upgrade", (req, socket, head) => {
    const path = (req.url ?? "").split("?")[0];
    if (path !== "/api/signal") {
      socket.destroy();
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => state.onConnection(ws, socket as Socket, req));
  });
  const sockets = new Set<Socket>();
  server.on("connection", (s: Socket) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port ?? 0, "127.0.0.1", () => resolve());
  });
  const port = (server.address() as AddressInfo).port;
  let idp: Server | undefined;
  let idpUrl: string | undefined;
  if (options.idpTls) {
    idp = createHttpsServer({ cert: options.idpTls.cert, key: options.idpTls.key }, (req, res) =>
      state.consoleApi.identityProvider(req, res),
    );
    await new Promise<void>((resolve, reject) => {
      idp!.once("error", reject);
      idp!.listen(0, "127.0.0.1", () => resolve());
    });
    idpUrl = `https://127.0.0.1:${(idp.address() as AddressInfo).port}`;
    state.consoleApi.idpBaseUrl = idpUrl;
  }
  const scheme = options.tls ? "https" : "http";
  const wsScheme = options.tls ? "wss" : "ws";
  return {
    port,
    baseUrl: `${scheme}://127.0.0.1:${port}`,
    signalUrl: `${wsScheme}://127.0.0.1:${port}/api/signal`,
    idpUrl,
    close: () =>
      new Promise<void>((resolve) => {
        for (const s of sockets) s.destroy();
        state.close();
        wss.close();
        idp?.closeAllConnections();
        idp?.close();
        server.close(() => resolve());
      }),
  };
}

function b64(bytes: Uint8Array): string {
  return Buffer.from(bytes).toString("base64");
}

function fromBase64Url(text: string): Uint8Array | null {
  if (!/^[A-Za-z0-9_-]*$/.test(text)) return null;
  return new Uint8Array(Buffer.from(text, "base64url"));
}

class ServerState {
  private readonly sessions = new Map<string, Session>(); // by token
  private readonly codes = new Map<string, Session>();
  private readonly devices = new Map<string, Uint8Array>(); // device id -> public key
  private readonly httpScripts = new Map<string, HttpScript[]>();
  private signalScripts: ConnectionScript[] = [];
  private readonly httpReceived: JsonValue[] = [];
  private readonly connections: Connection[] = [];
  private readonly runKey = new RunKey();
  private readonly roads: Roads;
  readonly consoleApi: ConsoleApi;
  // the organization behind the console's administration pages
  readonly admin: AdminModel;
  private expiresIn: number;
  private readonly corsOrigins: ReadonlySet<string>;
  private readonly deviceSide: DeviceSide;
  // sessions asked of an enrolled computer on its own connection -> that computer
  private readonly deviceSessions = new Map<string, string>();
  // computers whose connections are cut and whose proofs go unanswered, as if the server were
  // out of their reach
  private readonly unreachable = new Set<string>();

  constructor(options: OrgServerOptions) {
    this.expiresIn = options.expiresIn ?? 3600;
    this.corsOrigins = new Set(options.corsOrigins ?? DEFAULT_CORS_ORIGINS);
    this.consoleApi = new ConsoleApi({ consoleDir: options.consoleDir });
    this.roads = new Roads(this.runKey, options.grantRefreshMs ?? 20_000);
    this.admin = new AdminModel(this.consoleApi.adminDirectory(), this.runKey);
    const deviceConnection = (id: string) => this.connections.find((c) => c.open && c.deviceId === id && c.deviceOnline);
    this.deviceSide = {
      admin: this.admin,
      runKey: this.runKey,
      registerKey: (id, key) => this.devices.set(id, key),
      keyOf: (id) => this.devices.get(id),
      sendToDevice: (id, payload) => {
        const c = deviceConnection(id);
        if (c) this.sendEnvelope(c, create(EnvelopeSchema, { payload } as never));
        return c !== undefined;
      },
      dropDevice: (id) => {
        const c = deviceConnection(id);
        c?.socket.destroy();
        return c !== undefined;
      },
      setUnreachable: (id, on) => {
        if (!on) return this.unreachable.delete(id);
        this.unreachable.add(id);
        for (const c of this.connections) if (c.open && c.deviceId === id) c.socket.destroy();
        return true;
      },
    };
    this.consoleApi.attachAdmin(new AdminRoutes(this.admin));
    // A computer removed on the Devices page loses its own connection (4403, removed) and is
    // refused from then on; a session it is in runs to its end on the session's connection.
    this.admin.onDeviceRemoved((deviceId) => {
      for (const c of this.connections) if (c.open && c.deviceId === deviceId && c.deviceOwn) c.ws.close(4403);
    });
    // The console's sessions list makes and ends real sessions on the road.
    this.consoleApi.attachRoads({
      open: (code) => {
        const session = this.newSession();
        this.codes.set(code, session);
        return session.sessionId;
      },
      end: (sessionId) => this.roads.endSession(sessionId, EndReason.TECHNICIAN_ENDED),
      has: (sessionId) => this.roads.has(sessionId),
      openOnDevice: (deviceId, userId, displayName) => this.openOnDevice(deviceId, userId, displayName),
    });
  }

  close(): void {
    this.roads.close();
  }

  // ---- HTTP ----

  async onRequest(req: IncomingMessage, res: ServerResponse): Promise<void> {
    if (this.cors(req, res)) return;
    const chunks: Buffer[] = [];
    let size = 0;
    for await (const chunk of req) {
      size += (chunk as Buffer).length;
      if (size > 1 << 20) {
        res.writeHead(413).end();
        return;
      }
      chunks.push(chunk as Buffer);
    }
    const text = Buffer.concat(chunks).toString("utf8");
    const path = (req.url ?? "").split("?")[0];
    if (deviceRoutes(this, path, text, req, res, this.deviceSide)) return;
    if (path.startsWith("/_control/")) {
      this.onControl(path.slice("/_control/".length), text, res);
      return;
    }
    const api = path.startsWith("/api/");
    this.httpReceived.push({
      method: req.method ?? "",
      path: req.url ?? "",
      headers: req.headers as Record<string, string>,
      body: text,
    });
    const scripted = this.httpScripts.get(path)?.shift();
    if (scripted) {
      await this.scriptedReply(req, res, scripted);
      return;
    }
    // The console's calls: under "/api" on the web; at the API base URL itself from
    // the desktop app, like the native programs' calls.
    const query = new URLSearchParams((req.url ?? "").split("?")[1] ?? "");
    // What a browser loads as a page or its files (not a fetch) is the console's, even
    // where the desktop app's API paths have the same names (/sessions/{id}, and the
    // relative /sessions/assets/... of a page loaded there).
    const dest = String(req.headers["sec-fetch-dest"] ?? "");
    const pageLoad = !api && req.method === "GET" && dest !== "" && dest !== "empty";
    if (!pageLoad && (await this.consoleApi.api(req, res, api ? path.slice("/api".length) : path, query, text))) return;
    if (this.endFromConsole(req, res, api ? path.slice("/api".length) : path)) return;
    if (api) {
      reply(res, 404, { error: "not_found" });
      return;
    }
    if (this.consoleApi.serveStatic(req, res, path)) return;
    if (req.method !== "POST") {
      reply(res, 405, { error: "method_not_allowed" });
      return;
    }
    let body: unknown;
    try {
      body = JSON.parse(text);
    } catch {
      reply(res, 400, { error: "invalid_json" });
      return;
    }
    switch (path) {
      case "/guest/sessions":
        return this.guestSession(res);
      case "/join/redeem":
        return this.redeem(res, body);
      case "/devices/deregister":
        return this.deregister(res, body);
      case "/devices/enroll":
        // a token this server made was taken above; this one is used up or was never made
        return reply(res, 400, { error: "invalid_token" });
      default:
        reply(res, 404, { error: "not_found" });
    }
  }

  // Cross-origin calls from the admitted page origins: every answer names the origin,
  // and a preflight is answered here, neither recorded nor taking a scripted reply
  // meant for the call that follows it. True when the request was a preflight.
  // The control API stays out of reach of pages (a preflight never runs a command).
  private cors(req: IncomingMessage, res: ServerResponse): boolean {
    const origin = req.headers.origin;
    if (origin === undefined) return false;
    res.setHeader("vary", "Origin");
    const allowed = this.corsOrigins.has(origin) && !(req.url ?? "").startsWith("/_control/");
    if (allowed) res.setHeader("access-control-allow-origin", origin);
    if (req.method !== "OPTIONS" || req.headers["access-control-request-method"] === undefined) return false;
    if (!allowed) {
      reply(res, 403, { error: "origin_not_allowed" });
      return true;
    }
    res
      .writeHead(204, {
        "access-control-allow-methods": CORS_METHODS,
        "access-control-allow-headers": CORS_HEADERS,
        "access-control-max-age": CORS_MAX_AGE,
      })
      .end();
    return true;
  }

  private async scriptedReply(req: IncomingMessage, res: ServerResponse, s: HttpScript): Promise<void> {
    if (s.delayMs) await new Promise((r) => setTimeout(r, s.delayMs));
    if (s.drop) {
      req.socket.destroy();
      return;
    }
    if (s.silence) return; // the client's own limit ends the request
    const status = s.status ?? 200;
    if (s.raw !== undefined) {
      res.writeHead(status, { "content-type": s.contentType ?? "text/plain" }).end(s.raw);
    } else if (s.body !== undefined) {
      reply(res, status, s.body);
    } else {
      res.writeHead(status).end();
    }
  }

  private newSession(): Session {
    const session = { sessionId: randomUUID(), participantId: randomUUID(), token: b64(randomBytes(24)) };
    this.sessions.set(session.token, session);
    this.roads.open(session);
    return session;
  }

  private guestSession(res: ServerResponse): void {
    const session = this.newSession();
    const code = String(1_000_000_000 + Math.floor(Math.random() * 8_999_999_999)).slice(0, 10);
    reply(res, 201, {
      code,
      sessionId: session.sessionId,
      participantId: session.participantId,
      token: session.token,
      expiresIn: this.expiresIn,
      codeExpiresIn: 600,
    });
  }

  private redeem(res: ServerResponse, body: unknown): void {
    const code = (body as { code?: unknown })?.code;
    const known = typeof code === "string" ? this.codes.get(code) : undefined;
    if (!known) {
      reply(res, 400, { error: "invalid_code" });
      return;
    }
    this.codes.delete(code as string);
    reply(res, 200, {
      sessionId: known.sessionId,
      participantId: known.participantId,
      token: known.token,
      expiresIn: this.expiresIn,
      organization: {
        name: "Acme Support",
        verificationLevel: "domain",
        branding: { name: "Acme", domain: "acme.example", accent: "#0b57d0", accentText: "#ffffff" },
      },
      technician: { displayName: "Tess Technician" },
    });
  }

  private deregister(res: ServerResponse, body: unknown): void {
    const b = body as { deviceId?: unknown; issuedAt?: unknown; signature?: unknown };
    if (typeof b?.deviceId !== "string" || typeof b.issuedAt !== "number" || typeof b.signature !== "string") {
      reply(res, 400, { error: "invalid_request" });
      return;
    }
    const key = this.devices.get(b.deviceId);
    if (!key) {
      res.writeHead(404).end();
      return;
    }
    const signature = fromBase64Url(b.signature);
    const message = contextMessage(DEVICE_DEREGISTER_CONTEXT, Buffer.from(`${b.deviceId}:${b.issuedAt}`, "utf8"));
    if (!signature || !verifyEd25519(key, message, signature)) {
      reply(res, 403, { error: "forbidden" });
      return;
    }
    this.devices.delete(b.deviceId);
    // the computer left the organization: it is no longer among its computers
    this.admin.deviceLeft(b.deviceId);
    res.writeHead(204).end();
  }

  // ---- control API ----

  private onControl(command: string, text: string, res: ServerResponse): void {
    let body: any = {};
    try {
      body = text ? JSON.parse(text) : {};
    } catch {
      reply(res, 400, { error: "invalid_json" });
      return;
    }
    if (typeof body !== "object" || body === null || Array.isArray(body)) {
      reply(res, 400, { error: "invalid_request", message: "the body must be a JSON object" });
      return;
    }
    try {
      this.control(command, body, res);
    } catch (e) {
      reply(res, 400, { error: "invalid_request", message: String(e) });
    }
  }

  private control(command: string, body: any, res: ServerResponse): void {
    switch (command) {
      case "reset":
        if (body.grantRefreshMs !== undefined && !(Number.isInteger(body.grantRefreshMs) && body.grantRefreshMs > 0))
          return reply(res, 400, { error: "invalid_request", message: "grantRefreshMs must be a positive whole number" });
        this.httpScripts.clear();
        this.signalScripts = [];
        this.httpReceived.length = 0;
        for (const c of this.connections) if (c.open) c.socket.destroy();
        this.connections.length = 0;
        if (typeof body.expiresIn === "number") this.expiresIn = body.expiresIn;
        if (body.grantRefreshMs !== undefined) this.roads.grantRefreshMs = body.grantRefreshMs;
        this.consoleApi.reset();
        return reply(res, 200, {});
      case "http":
        // {path, replies: HttpScript[]}
        this.httpScripts.set(body.path, [...(this.httpScripts.get(body.path) ?? []), ...(body.replies ?? [])]);
        return reply(res, 200, {});
      case "signal":
        // {scripts: ConnectionScript[]}: one per following connection
        this.signalScripts.push(...(body.scripts ?? []));
        return reply(res, 200, {});
      case "session": {
        // A session the next redemption or an agent token can use.
        const session = this.newSession();
        if (typeof body.code === "string") this.codes.set(body.code, session);
        return reply(res, 200, { ...session });
      }
      case "technician": {
        // {sessionId, displayName?}: a technician of that session, pending the customer's consent.
        if (typeof body.sessionId !== "string") return reply(res, 400, { error: "invalid_request", message: "sessionId expected" });
        const displayName = typeof body.displayName === "string" ? body.displayName : "Tess Technician";
        const technician = this.roads.addTechnician(body.sessionId, displayName);
        if (!technician) return reply(res, 404, { error: "unknown_session" });
        return reply(res, 200, { participantId: technician.participantId, token: technician.token });
      }
      case "revoke":
        // {sessionId, participantId}
        if (!this.roads.revoke(body.sessionId, body.participantId)) return reply(res, 404, { error: "unknown_technician" });
        return reply(res, 200, {});
      case "end": {
        // {sessionId, reason?}: the organization ends the session (by default as when it is
        // suspended); every connection of the session gets SessionEnded with that reason.
        const name = typeof body.reason === "string" ? body.reason.toUpperCase() : "ORG_SUSPENDED";
        const reason = (EndReason as unknown as Record<string, number>)[name];
        if (typeof reason !== "number" || reason === EndReason.UNSPECIFIED)
          return reply(res, 400, { error: "invalid_request", message: "reason: an end reason's name expected" });
        if (!this.roads.endSession(body.sessionId, reason)) return reply(res, 404, { error: "unknown_session" });
        return reply(res, 200, {});
      }
      case "sessions":
        return reply(res, 200, { sessions: this.roads.view() });
      case "device":
        this.devices.set(body.deviceId, new Uint8Array(Buffer.from(body.publicKey, "hex")));
        return reply(res, 200, {});
      case "deviceSession": {
        // {deviceId, publicKey}: the device may authenticate, and a new session has it as its
        // customer: with this sessionId its proof joins the session as "device-<deviceId>".
        if (typeof body.deviceId !== "string" || !/^[0-9a-f]{64}$/.test(body.publicKey ?? ""))
          return reply(res, 400, { error: "invalid_request", message: "deviceId and a 64-hex-digit publicKey expected" });
        this.devices.set(body.deviceId, new Uint8Array(Buffer.from(body.publicKey, "hex")));
        const session = { sessionId: randomUUID(), participantId: `device-${body.deviceId}`, token: "" };
        this.roads.open(session);
        return reply(res, 200, { sessionId: session.sessionId, participantId: session.participantId });
      }
      case "push": {
        const conn = this.connection(body.connection);
        if (!conn) return reply(res, 404, { error: "no_connection" });
        for (const action of body.actions ?? []) this.perform(conn, action, null);
        return reply(res, 200, {});
      }
      case "received":
        return reply(res, 200, {
          http: this.httpReceived,
          connections: this.connections.map((c) => ({
            index: c.index,
            envelopes: c.envelopes,
            texts: c.texts,
            open: c.open,
            closeCode: c.closeCode,
            closeReason: c.closeReason,
            headerNames: c.headerNames,
          })),
        });
      case "info":
        return reply(res, 200, { keyId: this.runKey.keyId, publicKey: Buffer.from(this.runKey.publicKey).toString("hex") });
      default: {
        const answer = this.consoleApi.control(command, body);
        if (answer === undefined) return reply(res, 404, { error: "unknown_command" });
        return reply(res, 200, answer);
      }
    }
  }

  private connection(index: unknown): Connection | undefined {
    if (typeof index === "number") return this.connections[index];
    return this.connections[this.connections.length - 1];
  }

  // ---- signalling ----

  onConnection(ws: WebSocket, socket: Socket, req: IncomingMessage): void {
    const conn: Connection = {
      index: this.connections.length,
      ws,
      socket,
      seq: 0,
      script: this.signalScripts.shift() ?? {},
      envelopes: [],
      texts: [],
      challenge: new Uint8Array(),
      open: true,
      closeCode: null,
      closeReason: "",
      headerNames: req.rawHeaders.filter((_, i) => i % 2 === 0).map((h) => h.toLowerCase()),
      link: { deliver: (payload) => this.sendEnvelope(conn, create(EnvelopeSchema, { payload })) },
    };
    this.connections.push(conn);
    ws.on("message", (data: RawData, isBinary: boolean) => this.onMessage(conn, data, isBinary));
    ws.on("close", (code: number, reason: Buffer) => {
      conn.open = false;
      conn.closeCode = code;
      conn.closeReason = reason.toString("utf8");
      this.roads.leave(conn.link);
      this.deviceGone(conn);
    });
    ws.on("error", () => {
      conn.open = false;
      this.roads.leave(conn.link);
      this.deviceGone(conn);
    });
  }

  // A computer whose own connection ended is offline, unless another of its own is open.
  private deviceGone(conn: Connection): void {
    if (!conn.deviceOnline || conn.deviceId === undefined) return;
    const id = conn.deviceId;
    if (!this.connections.some((c) => c.open && c.deviceOnline && c.deviceId === id)) this.admin.setDeviceOnline(id, false);
  }

  private onMessage(conn: Connection, data: RawData, isBinary: boolean): void {
    const bytes = Buffer.isBuffer(data) ? data : Buffer.concat(data as Buffer[]);
    if (!isBinary) {
      conn.texts.push(bytes.toString("utf8"));
      return;
    }
    let env: Envelope;
    try {
      // The envelope rules without the size cap: the road refuses to relay what is too long.
      env = decodeMessage(EnvelopeSchema, bytes);
    } catch {
      conn.envelopes.push({ malformed: bytes.toString("base64") });
      conn.ws.close(4400);
      return;
    }
    conn.envelopes.push(toJson(EnvelopeSchema, env));
    switch (env.payload.case) {
      case "hello":
        for (const a of conn.script.hello ?? [{ ack: {} }]) this.perform(conn, a, env);
        break;
      case "authenticate":
        for (const a of conn.script.authenticate ?? [{ authenticated: {} }]) this.perform(conn, a, env);
        break;
      case "reauthenticate":
        for (const a of conn.script.reauthenticate ?? [{ reauthenticated: {} }]) this.perform(conn, a, env);
        break;
      case "consentDecision":
        this.roads.consent(conn.link, env.payload.value);
        break;
      case "signal":
        this.roads.relay(conn.link, env.payload.value); // dropped when it has nowhere to go
        break;
      case "endSession":
        this.roads.end(conn.link);
        break;
      case "sessionDeclined":
        this.sessionDeclined(conn, env.payload.value.sessionId, env.payload.value.reason);
        break;
      case "chatSend":
        this.roads.chat(conn.link, env.payload.value);
        break;
      default:
        break; // recorded; tests read it through the control API
    }
  }

  private sendEnvelope(conn: Connection, env: Envelope, seq?: number): void {
    env.seq = BigInt(seq ?? ++conn.seq);
    if (conn.ws.readyState === conn.ws.OPEN) conn.ws.send(encodeEnvelope(env));
  }

  private perform(conn: Connection, action: Action, received: Envelope | null): void {
    if ("ack" in action) {
      const a = action.ack;
      const hello = received?.payload.case === "hello" ? received.payload.value : undefined;
      const wantsChallenge = a.challenge ?? hello?.clientKind === 4;
      conn.challenge = wantsChallenge ? new Uint8Array(randomBytes(32)) : new Uint8Array();
      const negotiated = a.minor === null ? undefined : { major: PROTOCOL_MAJOR, minor: a.minor ?? PROTOCOL_MINOR };
      this.sendEnvelope(
        conn,
        create(EnvelopeSchema, {
          payload: {
            case: "helloAck",
            value: { negotiated, serverVersion: "org-server-test", deviceChallenge: conn.challenge },
          },
        }),
        a.seq,
      );
    } else if ("authenticated" in action) {
      this.authenticate(conn, action.authenticated, received);
    } else if ("reauthenticated" in action) {
      const a = action.reauthenticated;
      const token = a.token ?? b64(randomBytes(24));
      const old =
        received?.payload.case === "reauthenticate" && received.payload.value.credential.case === "agentToken"
          ? this.sessions.get(received.payload.value.credential.value)
          : undefined;
      if (old && token) this.sessions.set(token, { ...old, token });
      this.sendEnvelope(
        conn,
        create(EnvelopeSchema, {
          payload: { case: "reauthenticated", value: { expiresIn: a.expiresIn ?? this.expiresIn, agentToken: token } },
        }),
      );
    } else if ("send" in action) {
      const env = fromJson(EnvelopeSchema, action.send);
      this.sendEnvelope(conn, env, env.seq === 0n ? undefined : Number(env.seq));
    } else if ("error" in action) {
      this.sendEnvelope(
        conn,
        create(EnvelopeSchema, { payload: { case: "errorReply", value: { code: action.error as ErrorCode, message: "refused" } } }),
        action.seq,
      );
    } else if ("close" in action) {
      if (action.close === null) conn.ws.close();
      else conn.ws.close(action.close);
    } else if ("drop" in action) {
      conn.socket.destroy();
    } else if ("raw" in action) {
      conn.ws.send(Buffer.from(action.raw, "base64"), { binary: true });
    } else if ("text" in action) {
      conn.ws.send(action.text, { binary: false });
    } else if ("ping" in action) {
      conn.ws.ping();
    } else if ("oversize" in action) {
      conn.ws.send(Buffer.alloc(action.oversize, 0x0a), { binary: true });
    } else if ("pause" in action) {
      conn.socket.pause();
    }
    // silence: nothing at all
  }

  private authenticate(
    conn: Connection,
    a: { expiresIn?: number; participantId?: string; sessionId?: string | null; seq?: number },
    received: Envelope | null,
  ): void {
    if (received?.payload.case !== "authenticate") return;
    const auth = received.payload.value;
    let session: Session | undefined;
    if (auth.credential.case === "agentToken") {
      session = this.sessions.get(auth.credential.value);
    } else if (auth.credential.case === "consoleAccessToken") {
      session = this.roads.technician(auth.credential.value, auth.sessionId) ?? this.consoleTechnician(auth.credential.value, auth.sessionId);
    } else if (auth.credential.case === "device") {
      const proof = auth.credential.value;
      if (this.unreachable.has(proof.deviceId)) {
        conn.socket.destroy();
        return;
      }
      const key = this.devices.get(proof.deviceId);
      const message = Buffer.concat([
        contextMessage(DEVICE_AUTH_CONTEXT, conn.challenge),
        Buffer.from(proof.deviceId, "utf8"),
      ]);
      const own = auth.sessionId === "" && proof.inSessionId === "";
      const valid = key !== undefined && verifyEd25519(key, message, proof.signature);
      if (valid && own && this.admin.deviceRefused(proof.deviceId)) {
        // removed by the organization: told so, and never online again
        conn.ws.close(4403);
        return;
      }
      // A removed computer still reaches the sessions it is in, which run to their end.
      const refused = this.admin.deviceRefused(proof.deviceId) && !this.roads.isLive(auth.sessionId);
      if (valid && !refused) {
        conn.deviceId = proof.deviceId;
        conn.deviceOwn = own;
        if (own && enrolledHere(this, proof.deviceId)) {
          // A computer enrolled here, on its own connection: online as a device, with its
          // signed policy.
          conn.deviceOnline = true;
          this.admin.setDeviceOnline(proof.deviceId, true);
          const value = deviceOnlineFor(this, this.deviceSide, proof.deviceId);
          this.sendEnvelope(conn, create(EnvelopeSchema, { payload: { case: "deviceOnline", value } }), a.seq);
          return;
        }
        // into a session only as the customer of a session opened for this computer
        const participantId = `device-${proof.deviceId}`;
        if (auth.sessionId === "" || this.roads.isMember(auth.sessionId, participantId)) session = { sessionId: auth.sessionId, participantId, token: "" };
      }
    }
    if (!session) {
      conn.ws.close(4401);
      return;
    }
    // A scripted identity stays outside the session road.
    const joined =
      a.participantId === undefined &&
      a.sessionId === undefined &&
      this.roads.join(conn.link, session.sessionId, session.participantId);
    const sessionId = a.sessionId === undefined ? session.sessionId : a.sessionId;
    const snapshot = joined
      ? this.roads.snapshot(session.sessionId)
      : sessionId === null
        ? undefined
        : { sessionId, organizationName: "Acme Support" };
    this.sendEnvelope(
      conn,
      create(EnvelopeSchema, {
        payload: {
          case: "authenticated",
          value: {
            participantId: a.participantId ?? session.participantId,
            session: snapshot,
            expiresIn: a.expiresIn ?? this.expiresIn,
            resumed: auth.lastReceivedSeq > 0n,
          },
        },
      }),
      a.seq,
    );
    if (joined) this.roads.announce(session.sessionId);
  }

  // A technician's Open on a computer enrolled here whose own connection is open: a session
  // whose customer is that computer ("device-<id>", so only its proof joins it), the member's
  // technician in it (the one the console's viewer becomes), and the request on the computer's
  // connection (or, with that connection gone, a session ended as unavailable). Undefined for
  // any other computer.
  private openOnDevice(deviceId: string, userId: string, displayName: string): string | undefined {
    if (!enrolledHere(this, deviceId)) return undefined;
    const session = { sessionId: randomUUID(), participantId: `device-${deviceId}`, token: "" };
    this.roads.open(session);
    const technician = this.roads.technicianOf(userId, session.sessionId, displayName)!;
    const request = { sessionId: session.sessionId, technicianName: displayName, technicianParticipantId: technician.participantId };
    // without its connection the computer cannot be asked: the viewer hears it is unavailable
    if (this.deviceSide.sendToDevice(deviceId, { case: "sessionRequest", value: request })) this.deviceSessions.set(session.sessionId, deviceId);
    else this.roads.endSession(session.sessionId, EndReason.DEVICE_UNAVAILABLE);
    return session.sessionId;
  }

  // The computer's answer that it will not take a session asked of it: the session's road ends
  // for the reason it gave (the console's viewer is told) and its record says so. Only the
  // computer's own connection declines, and only the sessions asked of that computer.
  private sessionDeclined(conn: Connection, sessionId: string, reason: DeclineReason): void {
    if (!conn.deviceOnline || this.deviceSessions.get(sessionId) !== conn.deviceId) return;
    const [endReason, name] =
      reason === DeclineReason.POLICY
        ? [EndReason.DEVICE_POLICY, "device_policy"]
        : reason === DeclineReason.UNAVAILABLE
          ? [EndReason.DEVICE_UNAVAILABLE, "device_unavailable"]
          : [EndReason.DEVICE_DENIED, "device_denied"];
    this.roads.endSession(sessionId, endReason);
    this.consoleApi.sessionDeclined(sessionId, name);
  }

  // POST /sessions/{id}/end from a signed-in console member: the session's road ends
  // with "a technician ended it". False for any other request.
  private endFromConsole(req: IncomingMessage, res: ServerResponse, path: string): boolean {
    const match = /^\/sessions\/([A-Za-z0-9-]{1,64})\/end$/.exec(path);
    if (req.method !== "POST" || !match) return false;
    const bearer = /^Bearer (.+)$/.exec(req.headers.authorization ?? "");
    if (!bearer || !this.consoleApi.technicianFor(bearer[1])) {
      reply(res, 401, { error: "unauthenticated" });
      return true;
    }
    if (!this.roads.has(match[1])) {
      reply(res, 404, { error: "not_found" });
      return true;
    }
    this.roads.endSession(match[1], EndReason.TECHNICIAN_ENDED);
    res.writeHead(204).end();
    return true;
  }

  // A technician signed in to the console: its access token joins the session as
  // that member (the same participant on every connection).
  private consoleTechnician(token: string, sessionId: string): Session | undefined {
    const member = this.consoleApi.technicianFor(token);
    if (!member || !this.roads.has(sessionId)) return undefined;
    return this.roads.technicianOf(member.userId, sessionId, member.displayName);
  }
}

function reply(res: ServerResponse, status: number, body: unknown): void {
  const text = JSON.stringify(body);
  res.writeHead(status, { "content-type": "application/json; charset=utf-8", "content-length": Buffer.byteLength(text) });
  res.end(text);
}
