// The session road: who takes part in each session, their consent state, the signed grants the
// sharing computer needs, and the envelopes passed between the participants' connections.
//
// A session without technicians sends nothing of its own accord: its customer sees exactly the
// replies it saw before technicians existed (the native programs' own tests rely on that).
import { randomBytes, randomUUID } from "node:crypto";

import {
  create,
  encodeEnvelope,
  encodeMessage,
  EnvelopeSchema,
  type MessageInitShape,
  EndReason,
  GrantSchema,
  OrganizationVerification,
  ParticipantKind,
  ParticipantStatus,
  SessionSnapshotSchema,
  SessionStatus,
  SignedGrantSchema,
  type ChatSend,
  type ConsentDecision,
  type SessionSnapshot,
  type Signal,
  type SignedGrant,
} from "./proto.js";
import type { RunKey } from "./signing.js";

export type Payload = MessageInitShape<typeof EnvelopeSchema>["payload"];

// One authenticated signalling connection, as the road sees it.
export interface Link {
  deliver(payload: Payload): void;
}

// What a token stands for.
export interface Credential {
  sessionId: string;
  participantId: string;
  token: string;
}

interface Member {
  participantId: string;
  kind: ParticipantKind;
  displayName: string;
  status: ParticipantStatus;
  canView: boolean;
  canControl: boolean;
}

interface Road {
  sessionId: string;
  members: Member[]; // in creation order; the customer first
  links: Map<Link, string>; // open authenticated connections -> participant id
  ended: boolean;
  refresh: NodeJS.Timeout | null;
  chat: ChatLine[];
}

interface ChatLine {
  id: string;
  senderParticipantId: string;
  senderName: string;
  senderKind: ParticipantKind;
  text: string;
  sentAtMs: bigint;
  clientId: string;
}

// What one chat line may hold, and how many lines a session keeps for late joiners.
export const MAX_CHAT_TEXT = 4000;
export const MAX_CHAT_LINES = 1000;

export const GRANT_LIFETIME_MS = 600_000;

// The protocol's limit on one envelope. The clients close a connection that carries a longer
// one, so relaying such a signal would let any participant cut the others off.
export const MAX_ENVELOPE_BYTES = 65_536;
// The longest sequence number a relayed envelope can carry adds at most this many bytes.
const SEQ_FIELD_BYTES = 11;

const STATUS_NAMES: Record<number, string> = {
  [ParticipantStatus.PENDING]: "pending",
  [ParticipantStatus.APPROVED]: "approved",
  [ParticipantStatus.REVOKED]: "revoked",
  [ParticipantStatus.LEFT]: "left",
};

export class Roads {
  private readonly roads = new Map<string, Road>();
  private readonly technicianTokens = new Map<string, Credential>();
  private readonly joined = new Map<Link, Road>();
  private readonly consoleMembers = new Map<string, Credential>(); // "session/user" -> technician

  constructor(
    private readonly key: RunKey,
    public grantRefreshMs: number,
  ) {}

  // A session whose customer holds `customer`.
  open(customer: Credential): void {
    this.roads.set(customer.sessionId, {
      sessionId: customer.sessionId,
      members: [
        {
          participantId: customer.participantId,
          kind: ParticipantKind.CUSTOMER,
          displayName: "",
          status: ParticipantStatus.APPROVED,
          canView: false,
          canControl: false,
        },
      ],
      links: new Map(),
      ended: false,
      refresh: null,
      chat: [],
    });
  }

  has(sessionId: string): boolean {
    return this.roads.has(sessionId);
  }

  // A session that exists and has not ended.
  isLive(sessionId: string): boolean {
    const road = this.roads.get(sessionId);
    return road !== undefined && !road.ended;
  }

  isMember(sessionId: string, participantId: string): boolean {
    const road = this.roads.get(sessionId);
    return road !== undefined && this.member(road, participantId) !== undefined;
  }

  // A technician waiting for the customer's consent; undefined for an unknown session.
  addTechnician(sessionId: string, displayName: string): Credential | undefined {
    const road = this.roads.get(sessionId);
    if (!road) return undefined;
    const credential = { sessionId, participantId: randomUUID(), token: randomBytes(24).toString("base64url") };
    this.technicianTokens.set(credential.token, credential);
    road.members.push({
      participantId: credential.participantId,
      kind: ParticipantKind.TECHNICIAN,
      displayName,
      status: ParticipantStatus.PENDING,
      canView: false,
      canControl: false,
    });
    this.broadcastSnapshot(road);
    return credential;
  }

  // The technician that a console member is in a session, made on first use.
  technicianOf(userId: string, sessionId: string, displayName: string): Credential | undefined {
    const key = `${sessionId}/${userId}`;
    let credential = this.consoleMembers.get(key);
    if (!credential) {
      credential = this.addTechnician(sessionId, displayName);
      if (credential) this.consoleMembers.set(key, credential);
    }
    return credential;
  }

  technician(token: string, sessionId: string): Credential | undefined {
    const found = this.technicianTokens.get(token);
    return found && found.sessionId === sessionId ? found : undefined;
  }

  snapshot(sessionId: string): SessionSnapshot | undefined {
    const road = this.roads.get(sessionId);
    if (!road) return undefined;
    const online = new Set(road.links.values());
    return create(SessionSnapshotSchema, {
      sessionId: road.sessionId,
      status: road.ended ? SessionStatus.ENDED : SessionStatus.ACTIVE,
      organizationName: "Acme Support",
      organizationVerification: OrganizationVerification.DOMAIN,
      clipboardAllowed: true,
      fileTransferAllowed: true,
      participants: road.members.map((m) => ({ ...m, online: online.has(m.participantId) })),
    });
  }

  // An authenticated connection of a participant. The caller answers it with the snapshot, then
  // calls announce() so that every connection hears of it.
  join(link: Link, sessionId: string, participantId: string): boolean {
    const road = this.roads.get(sessionId);
    if (!road || !road.members.some((m) => m.participantId === participantId)) return false;
    this.leave(link, false);
    road.links.set(link, participantId);
    this.joined.set(link, road);
    if (road.chat.length) link.deliver({ case: "chatHistory", value: { messages: road.chat } });
    if (this.member(road, participantId)?.kind === ParticipantKind.CUSTOMER) this.scheduleRefresh(road);
    return true;
  }

  announce(sessionId: string): void {
    const road = this.roads.get(sessionId);
    if (road) this.broadcastSnapshot(road);
  }

  // The connection closed.
  leave(link: Link, announce = true): void {
    const road = this.joined.get(link);
    if (!road) return;
    this.joined.delete(link);
    road.links.delete(link);
    if (!this.customerLinks(road).length && road.refresh) {
      clearTimeout(road.refresh);
      road.refresh = null;
    }
    if (announce) this.broadcastSnapshot(road);
  }

  // The customer's decision about a technician.
  consent(link: Link, decision: ConsentDecision): void {
    const road = this.joined.get(link);
    if (!road || !this.fromCustomer(road, link)) return;
    const target = this.member(road, decision.participantId);
    if (!target || target.kind !== ParticipantKind.TECHNICIAN) return;
    if (decision.approve) {
      this.setStatus(road, target, ParticipantStatus.APPROVED, decision.canView, decision.canControl);
    } else {
      this.setStatus(road, target, ParticipantStatus.REVOKED, false, false);
    }
  }

  // Revocation by the organization; false for an unknown session or technician.
  revoke(sessionId: string, participantId: string): boolean {
    const road = this.roads.get(sessionId);
    const target = road && this.member(road, participantId);
    if (!road || !target || target.kind !== ParticipantKind.TECHNICIAN) return false;
    this.setStatus(road, target, ParticipantStatus.REVOKED, false, false);
    return true;
  }

  // Forwards a signal to the open connections of its target in the same session, with the
  // sender's own id as its origin. False when it went nowhere: among others, when the envelope
  // that carries it would be longer than the protocol allows.
  relay(link: Link, signal: Signal): boolean {
    const road = this.joined.get(link);
    const from = road?.links.get(link);
    if (!road || from === undefined) return false;
    const payload: Payload = { case: "signal", value: { ...signal, fromParticipantId: from } };
    if (encodeEnvelope(create(EnvelopeSchema, { payload })).length + SEQ_FIELD_BYTES > MAX_ENVELOPE_BYTES) {
      return false;
    }
    const targets = [...road.links].filter(([, id]) => id === signal.toParticipantId).map(([l]) => l);
    for (const target of targets) target.deliver(payload);
    return targets.length > 0;
  }

  // A chat line from a participant: the customer, or a technician the customer approved. Every
  // connection of the session gets it with the sender's identity filled in by the road. Ids are
  // random and say nothing about order: the lines go out, live and in a history, in the order
  // they were written, and clients show them in the order they arrive. False
  // when it was refused (not allowed, empty or too long, or the session has ended).
  chat(link: Link, send: ChatSend): boolean {
    const road = this.joined.get(link);
    const sender = road && this.member(road, road.links.get(link) ?? "");
    if (!road || !sender || road.ended) return false;
    if (sender.kind !== ParticipantKind.CUSTOMER && sender.status !== ParticipantStatus.APPROVED) return false;
    const text = send.text.trim();
    if (!text || send.text.length > MAX_CHAT_TEXT) return false;
    const line: ChatLine = {
      id: randomUUID(),
      senderParticipantId: sender.participantId,
      senderName: sender.displayName,
      senderKind: sender.kind,
      text: send.text,
      sentAtMs: BigInt(Date.now()),
      clientId: send.clientId,
    };
    road.chat.push(line);
    if (road.chat.length > MAX_CHAT_LINES) road.chat.shift();
    for (const l of road.links.keys()) l.deliver({ case: "chatMessage", value: line });
    return true;
  }

  // EndSession from a participant: every connection of the session hears why.
  end(link: Link): void {
    const road = this.joined.get(link);
    // An ended session stays ended for the reason it ended with.
    if (!road || road.ended) return;
    const sender = this.member(road, road.links.get(link) ?? "");
    this.finish(road, sender?.kind === ParticipantKind.CUSTOMER ? EndReason.CUSTOMER_ENDED : EndReason.TECHNICIAN_ENDED);
  }

  // A session ended from outside its connections (a technician's End in the console);
  // false for an unknown or already ended session.
  endSession(sessionId: string, reason: EndReason): boolean {
    const road = this.roads.get(sessionId);
    if (!road || road.ended) return false;
    this.finish(road, reason);
    return true;
  }

  private finish(road: Road, reason: EndReason): void {
    road.ended = true;
    if (road.refresh) clearTimeout(road.refresh);
    road.refresh = null;
    for (const l of road.links.keys()) l.deliver({ case: "sessionEnded", value: { reason } });
  }

  // A JSON view for tests.
  view(): unknown {
    return [...this.roads.values()].map((road) => {
      const online = new Set(road.links.values());
      return {
        sessionId: road.sessionId,
        ended: road.ended,
        participants: road.members.map((m) => ({
          participantId: m.participantId,
          kind: m.kind === ParticipantKind.CUSTOMER ? "customer" : "technician",
          displayName: m.displayName,
          status: STATUS_NAMES[m.status],
          canView: m.canView,
          canControl: m.canControl,
          online: online.has(m.participantId),
          connections: [...road.links.values()].filter((id) => id === m.participantId).length,
        })),
      };
    });
  }

  // A fresh grant for one technician, signed over its bytes exactly.
  signedGrant(sessionId: string, member: { participantId: string; canView: boolean; canControl: boolean }): SignedGrant {
    const issuedAt = BigInt(Date.now());
    const grant = create(GrantSchema, {
      sessionId,
      participantId: member.participantId,
      canView: member.canView,
      canControl: member.canControl,
      issuedAt,
      expiresAt: issuedAt + BigInt(GRANT_LIFETIME_MS),
      canTransferFiles: true,
      canHideScreen: true,
      canRecord: true,
      canHear: true,
      canSeeWindows: true,
    });
    const bytes = encodeMessage(GrantSchema, grant);
    return create(SignedGrantSchema, { grant: bytes, signature: this.key.signRaw(bytes), keyId: this.key.keyId });
  }

  close(): void {
    for (const road of this.roads.values()) {
      if (road.refresh) clearTimeout(road.refresh);
      road.refresh = null;
    }
  }

  private setStatus(road: Road, target: Member, status: ParticipantStatus, canView: boolean, canControl: boolean): void {
    target.status = status;
    target.canView = canView;
    target.canControl = canControl;
    const update: Payload =
      status === ParticipantStatus.APPROVED
        ? { case: "grantUpdate", value: { grants: [this.signedGrant(road.sessionId, target)] } }
        : { case: "grantUpdate", value: { revokedParticipantIds: [target.participantId] } };
    for (const l of this.customerLinks(road)) l.deliver(update);
    this.broadcastSnapshot(road);
  }

  // Fresh grants for every approved technician while the customer is connected.
  private scheduleRefresh(road: Road): void {
    if (road.refresh || road.ended) return;
    const tick = () => {
      road.refresh = null;
      const links = this.customerLinks(road);
      if (!links.length || road.ended) return;
      const approved = road.members.filter(
        (m) => m.kind === ParticipantKind.TECHNICIAN && m.status === ParticipantStatus.APPROVED,
      );
      if (approved.length) {
        const update: Payload = { case: "grantUpdate", value: { grants: approved.map((m) => this.signedGrant(road.sessionId, m)) } };
        for (const l of links) l.deliver(update);
      }
      road.refresh = setTimeout(tick, this.grantRefreshMs).unref();
    };
    road.refresh = setTimeout(tick, this.grantRefreshMs).unref();
  }

  private broadcastSnapshot(road: Road): void {
    if (!road.members.some((m) => m.kind === ParticipantKind.TECHNICIAN)) return;
    const session = this.snapshot(road.sessionId);
    for (const l of road.links.keys()) l.deliver({ case: "sessionUpdate", value: { session } });
  }

  private member(road: Road, participantId: string): Member | undefined {
    return road.members.find((m) => m.participantId === participantId);
  }

  private customerLinks(road: Road): Link[] {
    return [...road.links].filter(([, id]) => this.member(road, id)?.kind === ParticipantKind.CUSTOMER).map(([l]) => l);
  }

  private fromCustomer(road: Road, link: Link): boolean {
    return this.member(road, road.links.get(link) ?? "")?.kind === ParticipantKind.CUSTOMER;
  }
}
