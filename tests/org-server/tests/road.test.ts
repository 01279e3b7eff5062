// The session road: a customer (the sharing computer) and technicians on their own connections.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import {
  ClientKind,
  decodeMessage,
  EndReason,
  GrantSchema,
  OrganizationVerification,
  ParticipantKind,
  ParticipantStatus,
  SessionStatus,
  type Envelope,
  type SessionSnapshot,
} from "../src/proto.js";
import { MAX_CHAT_TEXT, MAX_ENVELOPE_BYTES } from "../src/road.js";
import { startOrgServer, type OrgServer } from "../src/server.js";
import { Client, type Payload } from "./ws-client.js";
import { verifyEd25519 } from "../src/signing.js";

type Case = NonNullable<Envelope["payload"]["case"]>;
type Of<C extends Case> = Extract<Envelope["payload"], { case: C }>["value"];

let server: OrgServer;
beforeAll(async () => {
  server = await startOrgServer();
});
afterAll(async () => {
  await server.close();
});
beforeEach(async () => {
  await control("reset", { grantRefreshMs: 60_000 });
});

async function control(command: string, body: unknown): Promise<any> {
  const res = await fetch(`${server.baseUrl}/_control/${command}`, { method: "POST", body: JSON.stringify(body) });
  return res.json();
}

async function controlStatus(command: string, body: unknown): Promise<number> {
  return (await fetch(`${server.baseUrl}/_control/${command}`, { method: "POST", body: JSON.stringify(body) })).status;
}

// A participant's connection: envelopes queue up and are taken in order of arrival.
class Peer extends Client {
  participantId = "";
  constructor() {
    super(server.signalUrl);
  }
  // The first queued envelope of that kind, earlier ones of other kinds left in place.
  async take<C extends Case>(kind: C, ms = 2000): Promise<Of<C>> {
    const deadline = Date.now() + ms;
    for (;;) {
      const i = this.received.findIndex((e) => e.payload.case === kind);
      if (i >= 0) return this.received.splice(i, 1)[0].payload.value as Of<C>;
      const left = deadline - Date.now();
      if (left <= 0 || this.closeCode !== null) throw new Error(`no ${kind}; queued: ${this.received.map((e) => e.payload.case)}`);
      await new Promise<void>((r) => {
        this.waiters.push(r);
        setTimeout(r, left);
      });
    }
  }
  // Waits `ms` and returns what arrived of that kind meanwhile (and before).
  async drain<C extends Case>(kind: C, ms: number): Promise<Of<C>[]> {
    await new Promise((r) => setTimeout(r, ms));
    const out = this.received.filter((e) => e.payload.case === kind).map((e) => e.payload.value as Of<C>);
    this.received.splice(0, this.received.length, ...this.received.filter((e) => e.payload.case !== kind));
    return out;
  }
  async closed(): Promise<number> {
    while (this.closeCode === null) await new Promise<void>((r) => this.waiters.push(r));
    return this.closeCode;
  }
  close() {
    this.ws.close();
  }
}

async function connect(kind: ClientKind, credential: Payload): Promise<Peer> {
  const p = new Peer();
  await p.opened();
  p.send({ case: "hello", value: { protocolVersion: { major: 1, minor: 36 }, clientKind: kind, clientVersion: "t" } });
  await p.take("helloAck");
  p.send(credential);
  return p;
}

async function customer(session: { token: string }): Promise<Peer> {
  const p = await connect(ClientKind.AGENT, {
    case: "authenticate",
    value: { credential: { case: "agentToken", value: session.token } },
  });
  p.participantId = (await p.take("authenticated")).participantId;
  return p;
}

async function technician(sessionId: string, token: string): Promise<Peer> {
  const p = await connect(ClientKind.CONSOLE, {
    case: "authenticate",
    value: { credential: { case: "consoleAccessToken", value: token }, sessionId },
  });
  p.participantId = (await p.take("authenticated")).participantId;
  return p;
}

// The session's participants in a comparable form.
function members(s: SessionSnapshot | undefined) {
  return (s?.participants ?? []).map((p) => ({
    id: p.participantId,
    kind: p.kind,
    name: p.displayName,
    status: p.status,
    view: p.canView,
    control: p.canControl,
    online: p.online,
  }));
}

// Takes session updates until one satisfies `pred` (earlier ones are intermediate states).
async function updateWhere(peer: Peer, pred: (s: SessionSnapshot) => boolean): Promise<SessionSnapshot> {
  for (;;) {
    const u = await peer.take("sessionUpdate");
    if (u.session && pred(u.session)) return u.session;
  }
}

const statusOf = (s: SessionSnapshot, id: string) => s.participants.find((p) => p.participantId === id);

describe("session road", () => {
  it("admits a technician by the customer's consent and signs the grant over its bytes exactly", async () => {
    const info = await control("info", {});
    const session = await control("session", {});
    const cust = await customer(session);

    // Alone, the customer hears nothing of its own accord: the next envelope is the pushed one.
    await control("push", { actions: [{ send: { chatMessage: { text: "marker" } } }] });
    await cust.take("chatMessage");
    expect(cust.received).toEqual([]);

    const tech = await control("technician", { sessionId: session.sessionId, displayName: "Ada" });
    const pending = await cust.take("sessionUpdate");
    const C = { id: session.participantId, kind: ParticipantKind.CUSTOMER, name: "", status: ParticipantStatus.APPROVED, view: false, control: false, online: true };
    const T = { id: tech.participantId, kind: ParticipantKind.TECHNICIAN, name: "Ada", status: ParticipantStatus.PENDING, view: false, control: false, online: false };
    expect(members(pending.session)).toEqual([C, T]);
    expect(pending.session).toMatchObject({
      sessionId: session.sessionId,
      status: SessionStatus.ACTIVE,
      organizationName: "Acme Support",
      organizationVerification: OrganizationVerification.DOMAIN,
      clipboardAllowed: true,
      fileTransferAllowed: true,
    });

    // The technician's own connection: Authenticated with the snapshot, then an update to all.
    const t = await connect(ClientKind.CONSOLE, {
      case: "authenticate",
      value: { credential: { case: "consoleAccessToken", value: tech.token }, sessionId: session.sessionId },
    });
    const authenticated = await t.take("authenticated");
    expect(authenticated.participantId).toBe(tech.participantId);
    expect(members(authenticated.session)).toEqual([C, { ...T, online: true }]);
    expect(members((await t.take("sessionUpdate")).session)).toEqual([C, { ...T, online: true }]);
    expect(members((await cust.take("sessionUpdate")).session)).toEqual([C, { ...T, online: true }]);

    // Only the customer decides: a technician approving itself changes nothing.
    t.send({ case: "consentDecision", value: { participantId: tech.participantId, approve: true, canView: true, canControl: true } });
    expect(await cust.drain("grantUpdate", 150)).toEqual([]);
    expect((await control("sessions", {})).sessions.find((s: any) => s.sessionId === session.sessionId).participants[1].status).toBe("pending");

    const before = Date.now();
    cust.send({ case: "consentDecision", value: { participantId: tech.participantId, approve: true, canView: true, canControl: false } });
    const update = await cust.take("grantUpdate");
    expect(update.revokedParticipantIds).toEqual([]);
    expect(update.grants).toHaveLength(1);
    const signed = update.grants[0];
    expect(signed.keyId).toBe(info.keyId);
    const publicKey = new Uint8Array(Buffer.from(info.publicKey, "hex"));
    expect(verifyEd25519(publicKey, signed.grant, signed.signature)).toBe(true);
    const tampered = Uint8Array.from(signed.grant);
    tampered[tampered.length - 1] ^= 1;
    expect(verifyEd25519(publicKey, tampered, signed.signature)).toBe(false);
    const grant = decodeMessage(GrantSchema, signed.grant);
    expect(grant).toMatchObject({
      sessionId: session.sessionId,
      participantId: tech.participantId,
      canView: true,
      canControl: false,
      canTransferFiles: true,
      canHideScreen: true,
      canRecord: true,
      canHear: true,
      canSeeWindows: true,
    });
    expect(Number(grant.issuedAt)).toBeGreaterThanOrEqual(before);
    expect(Number(grant.issuedAt)).toBeLessThanOrEqual(Date.now());
    expect(grant.expiresAt - grant.issuedAt).toBe(600_000n);
    expect(await t.drain("grantUpdate", 50)).toEqual([]); // grants go to the customer only

    const approved = { ...T, online: true, status: ParticipantStatus.APPROVED, view: true };
    for (const p of [cust, t]) expect(members((await updateWhere(p, (s) => statusOf(s, tech.participantId)?.status === ParticipantStatus.APPROVED)))).toEqual([C, approved]);
    expect((await control("sessions", {})).sessions.find((s: any) => s.sessionId === session.sessionId)).toEqual({
      sessionId: session.sessionId,
      ended: false,
      participants: [
        { participantId: session.participantId, kind: "customer", displayName: "", status: "approved", canView: false, canControl: false, online: true, connections: 1 },
        { participantId: tech.participantId, kind: "technician", displayName: "Ada", status: "approved", canView: true, canControl: false, online: true, connections: 1 },
      ],
    });
    cust.close();
    t.close();
  });

  it("re-issues fresh grants for the approved technicians only, and tells a decline", async () => {
    await control("reset", { grantRefreshMs: 100 });
    const session = await control("session", {});
    const cust = await customer(session);
    const ada = await control("technician", { sessionId: session.sessionId, displayName: "Ada" });
    const bob = await control("technician", { sessionId: session.sessionId, displayName: "Bob" });
    cust.send({ case: "consentDecision", value: { participantId: ada.participantId, approve: true, canView: true, canControl: true } });
    cust.send({ case: "consentDecision", value: { participantId: bob.participantId, approve: false } });
    const first = await cust.take("grantUpdate");
    expect(decodeMessage(GrantSchema, first.grants[0].grant).participantId).toBe(ada.participantId);
    expect(await cust.take("grantUpdate")).toMatchObject({ grants: [], revokedParticipantIds: [bob.participantId] });

    const issued: bigint[] = [];
    for (let i = 0; i < 2; i++) {
      const again = await cust.take("grantUpdate", 1000);
      expect(again.grants).toHaveLength(1);
      const grant = decodeMessage(GrantSchema, again.grants[0].grant);
      expect(grant).toMatchObject({ participantId: ada.participantId, canView: true, canControl: true });
      issued.push(grant.issuedAt);
    }
    expect(issued[1]).toBeGreaterThan(issued[0]);
    const s = (await control("sessions", {})).sessions.find((x: any) => x.sessionId === session.sessionId);
    expect(s.participants.map((p: any) => p.status)).toEqual(["approved", "approved", "revoked"]);

    // Without the customer nobody gets grants; a customer back gets them again.
    cust.close();
    await cust.closed();
    const back = await customer(session);
    expect((await back.take("grantUpdate", 1000)).grants).toHaveLength(1);
    back.close();
  });

  it("relays signals with the sender's own id, to every connection of the target in the session only", async () => {
    const a = await control("session", {});
    const b = await control("session", {});
    const cust = await customer(a);
    const tech = await control("technician", { sessionId: a.sessionId });
    const t1 = await technician(a.sessionId, tech.token);
    const t2 = await technician(a.sessionId, tech.token); // a second tab of the same technician
    const otherTech = await control("technician", { sessionId: b.sessionId });
    const stranger = await technician(b.sessionId, otherTech.token);

    t1.send({ case: "signal", value: { toParticipantId: a.participantId, fromParticipantId: "forged", payload: { case: "sdpAnswer", value: "v=0" } } });
    expect(await cust.take("signal")).toMatchObject({ toParticipantId: a.participantId, fromParticipantId: tech.participantId, payload: { case: "sdpAnswer", value: "v=0" } });

    cust.send({ case: "signal", value: { toParticipantId: tech.participantId, payload: { case: "checkRequest", value: "ab".repeat(16) } } });
    for (const t of [t1, t2]) {
      expect(await t.take("signal")).toMatchObject({ fromParticipantId: a.participantId, payload: { case: "checkRequest", value: "ab".repeat(16) } });
    }

    // Across sessions, to nobody, or before authentication: nothing arrives.
    stranger.send({ case: "signal", value: { toParticipantId: a.participantId, payload: { case: "iceCandidate", value: "{}" } } });
    t1.send({ case: "signal", value: { toParticipantId: "nobody", payload: { case: "iceCandidate", value: "{}" } } });
    const anonymous = new Peer();
    await new Promise<void>((r) => anonymous.ws.once("open", () => r()));
    anonymous.send({ case: "signal", value: { toParticipantId: a.participantId, payload: { case: "sdpOffer", value: "x" } } });
    // A signal whose envelope would pass the protocol's 64 KiB is not relayed (the customer's
    // client would close its connection on it); one just within the limit is.
    t1.send({ case: "signal", value: { toParticipantId: a.participantId, payload: { case: "sdpAnswer", value: "x".repeat(66_000) } } });
    const fits = "y".repeat(MAX_ENVELOPE_BYTES - 200);
    t1.send({ case: "signal", value: { toParticipantId: a.participantId, payload: { case: "sdpAnswer", value: fits } } });
    expect((await cust.take("signal")).payload).toEqual({ case: "sdpAnswer", value: fits });
    t1.send({ case: "signal", value: { toParticipantId: a.participantId, payload: { case: "checkCommitment", value: "last" } } });
    const next = await cust.take("signal");
    expect(next.payload).toEqual({ case: "checkCommitment", value: "last" });
    expect(await stranger.drain("signal", 50)).toEqual([]);
    const received = await control("received", {});
    expect(received.connections.some((c: any) => c.envelopes.some((e: any) => e.signal?.toParticipantId === "nobody"))).toBe(true);
    for (const p of [cust, t1, t2, stranger, anonymous]) p.close();
  });

  it("tells every connection of online changes, revocation and the end of the session", async () => {
    const session = await control("session", {});
    const cust = await customer(session);
    const tech = await control("technician", { sessionId: session.sessionId });
    cust.send({ case: "consentDecision", value: { participantId: tech.participantId, approve: true, canView: true, canControl: true } });
    await cust.take("grantUpdate");
    const online = (s: SessionSnapshot) => statusOf(s, tech.participantId)?.online;

    const t = await technician(session.sessionId, tech.token);
    await updateWhere(cust, (s) => online(s) === true);
    t.close();
    await updateWhere(cust, (s) => online(s) === false);

    const back = await technician(session.sessionId, tech.token);
    await updateWhere(cust, (s) => online(s) === true);
    expect(await controlStatus("revoke", { sessionId: session.sessionId, participantId: "nobody" })).toBe(404);
    expect(await control("revoke", { sessionId: session.sessionId, participantId: tech.participantId })).toEqual({});
    expect(await cust.take("grantUpdate")).toMatchObject({ grants: [], revokedParticipantIds: [tech.participantId] });
    for (const p of [cust, back]) {
      const s = await updateWhere(p, (x) => statusOf(x, tech.participantId)?.status === ParticipantStatus.REVOKED);
      expect(statusOf(s, tech.participantId)).toMatchObject({ canView: false, canControl: false });
    }

    // Ending: from a technician, then (in another session) from the customer.
    back.send({ case: "endSession", value: {} });
    for (const p of [cust, back]) expect((await p.take("sessionEnded")).reason).toBe(EndReason.TECHNICIAN_ENDED);
    // The customer's own end arriving after it changes nothing: the session ended for its reason.
    cust.send({ case: "endSession", value: {} });
    for (const p of [cust, back]) expect(await p.drain("sessionEnded", 100)).toEqual([]);
    const other = await control("session", {});
    const cust2 = await customer(other);
    const tech2 = await control("technician", { sessionId: other.sessionId });
    const t2 = await technician(other.sessionId, tech2.token);
    cust2.send({ case: "endSession", value: {} });
    for (const p of [cust2, t2]) expect((await p.take("sessionEnded")).reason).toBe(EndReason.CUSTOMER_ENDED);
    expect(await cust.drain("sessionEnded", 50)).toEqual([]);
    // The organization ends a session itself: once, for the reason named (suspended by default).
    for (const [reason, expected] of [[undefined, EndReason.ORG_SUSPENDED], ["expired", EndReason.EXPIRED]] as const) {
      const s = await control("session", {});
      const c = await customer(s);
      const k = await control("technician", { sessionId: s.sessionId });
      const t = await technician(s.sessionId, k.token);
      expect(await control("end", { sessionId: s.sessionId, reason })).toEqual({});
      for (const p of [c, t]) expect((await p.take("sessionEnded")).reason).toBe(expected);
      expect(await controlStatus("end", { sessionId: s.sessionId })).toBe(404);
      expect((await control("sessions", {})).sessions.find((x: any) => x.sessionId === s.sessionId).ended).toBe(true);
      for (const p of [c, t]) p.close();
    }
    expect(await controlStatus("end", { sessionId: other.sessionId, reason: "no_such_reason" })).toBe(400);
    expect(await controlStatus("end", { sessionId: "missing" })).toBe(404);
    for (const p of [cust, back, cust2, t2]) p.close();
  });

  it("refuses unknown technicians and bad control requests clearly", async () => {
    const a = await control("session", {});
    const b = await control("session", {});
    const tech = await control("technician", { sessionId: a.sessionId });
    const cases: Array<[string, Payload]> = [
      ["unknown token", { case: "authenticate", value: { credential: { case: "consoleAccessToken", value: "nope" }, sessionId: a.sessionId } }],
      ["another session", { case: "authenticate", value: { credential: { case: "consoleAccessToken", value: tech.token }, sessionId: b.sessionId } }],
      ["customer token as console", { case: "authenticate", value: { credential: { case: "consoleAccessToken", value: a.token }, sessionId: a.sessionId } }],
      ["technician token as agent", { case: "authenticate", value: { credential: { case: "agentToken", value: tech.token } } }],
    ];
    for (const [name, credential] of cases) {
      const p = await connect(ClientKind.CONSOLE, credential);
      expect(await p.closed(), name).toBe(4401);
    }
    expect(await controlStatus("technician", { sessionId: "missing" })).toBe(404);
    expect(await controlStatus("technician", {})).toBe(400);
    expect(await controlStatus("technician", null)).toBe(400);
    expect(await controlStatus("reset", { grantRefreshMs: -5 })).toBe(400);
  });

  it("relays chat from the customer and approved technicians to everyone, and hands late joiners the history", async () => {
    const session = await control("session", {});
    const cust = await customer(session);
    const tech = await control("technician", { sessionId: session.sessionId, displayName: "Ada" });
    const t = await technician(session.sessionId, tech.token);

    // A technician still waiting for consent may not chat; neither empty nor oversized lines pass.
    t.send({ case: "chatSend", value: { text: "let me in", clientId: "t1" } });
    cust.send({ case: "chatSend", value: { text: "   ", clientId: "c0" } });
    cust.send({ case: "chatSend", value: { text: "x".repeat(MAX_CHAT_TEXT + 1), clientId: "c0" } });
    expect(await cust.drain("chatMessage", 150)).toEqual([]);

    cust.send({ case: "consentDecision", value: { participantId: tech.participantId, approve: true, canView: true, canControl: true } });
    cust.send({ case: "chatSend", value: { text: "Hello <b>there</b>", clientId: "c1" } });
    for (const p of [cust, t]) {
      expect(await p.take("chatMessage")).toMatchObject({
        senderParticipantId: session.participantId, senderKind: ParticipantKind.CUSTOMER, text: "Hello <b>there</b>", clientId: "c1",
      });
    }
    t.send({ case: "chatSend", value: { text: "Hi", clientId: "t2" } });
    for (const p of [cust, t]) {
      expect(await p.take("chatMessage")).toMatchObject({ senderParticipantId: tech.participantId, senderName: "Ada", text: "Hi", clientId: "t2" });
    }

    // More lines from both sides, each one taken before the next is written.
    const written = ["Hello <b>there</b>", "Hi"];
    for (let k = 0; k < 8; ++k) {
      const from = k % 2 ? t : cust;
      written.push(`line ${k}`);
      from.send({ case: "chatSend", value: { text: `line ${k}`, clientId: `x${k}` } });
      for (const p of [cust, t]) expect((await p.take("chatMessage")).text).toBe(`line ${k}`);
    }

    // The technician comes back on a new connection: every line, in the order written, whatever
    // the ids.
    t.close();
    const back = await technician(session.sessionId, tech.token);
    expect((await back.take("chatHistory")).messages.map((m) => m.text)).toEqual(written);
    for (const p of [cust, back]) p.close();
  });
});
