// The console's signalling connection for one session: hello as a console, the
// technician's console access token, renewal before it expires, the session
// messages handed to the page, and reconnection with back-off unless the server
// refused the technician.
import { ApiRequestError } from "../api/errors";
import {
  CONSOLE_CLIENT_VERSION,
  ClientKind,
  create,
  decodeEnvelope,
  encodeEnvelope,
  EnvelopeSchema,
  PROTOCOL_MAJOR,
  PROTOCOL_MINOR,
  type AbuseReason,
  type ChatMessage,
  type ControlAnswer,
  type EndReason,
  type ErrorCode,
  type IceServer,
  type InputPolicy,
  type MessageInitShape,
  type QualityReport,
  type SessionSnapshot,
  type Signal,
} from "../proto";

export type SignalState = "connecting" | "reconnecting" | "connected" | "closed";
export type EnvelopePayload = MessageInitShape<typeof EnvelopeSchema>["payload"];
export type SignalPayload = MessageInitShape<typeof import("../proto").SignalSchema>["payload"];

export interface SignalHandlers {
  state?(state: SignalState): void;
  chatAvailable?(available: boolean): void;
  me?(participantId: string): void;
  snapshot?(snapshot: SessionSnapshot): void;
  iceServers?(servers: IceServer[]): void;
  signal?(fromParticipantId: string, payload: Signal["payload"]): void;
  ended?(reason: EndReason, reportedReason: AbuseReason): void;
  refused?(code: number): void;
  chat?(message: ChatMessage): void;
  chatHistory?(messages: ChatMessage[]): void;
  error?(code: ErrorCode, message: string): void;
  controlAnswer?(answer: ControlAnswer): void;
}

// What the client needs of a WebSocket.
export interface SignalSocket {
  binaryType: string;
  readonly readyState: number;
  send(data: Uint8Array): void;
  close(code?: number): void;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: { code: number }) => void) | null;
  onerror: ((event: unknown) => void) | null;
}

export interface SignalClientOptions {
  url: string;
  sessionId: string;
  token(force: boolean): Promise<string>;
  handlers?: SignalHandlers;
  socket?(url: string): SignalSocket;
  retryMs?: number[];
}

const OPEN = 1;
export const DEFAULT_RETRY_MS = [500, 1000, 2000, 4000, 8000];
const RENEW_RETRY_MS = 5000;
// Close codes after which the client does not try again.
const REFUSED = new Set([4403, 4409]);
const FINAL = new Set([4403, 4409, 4410]);

export const CHAT_MINOR = 7;
export const QUALITY_MINOR = 9;
export const ASK_FOR_CONTROL_MINOR = 32;

export class SignalClient {
  socket: SignalSocket | undefined;
  seq = 0;
  minor = 0;
  lastReceived = 0n;
  attempt = 0;
  stopped = true;
  private renewTimer: ReturnType<typeof setTimeout> | undefined;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private readonly handlers: SignalHandlers;
  private readonly retryMs: number[];
  private readonly makeSocket: (url: string) => SignalSocket;

  constructor(private readonly options: SignalClientOptions) {
    this.handlers = options.handlers ?? {};
    this.retryMs = options.retryMs ?? DEFAULT_RETRY_MS;
    this.makeSocket = options.socket ?? ((url) => new WebSocket(url) as unknown as SignalSocket);
  }

  start(): void {
    this.stopped = false;
    this.open();
  }

  stop(): void {
    this.stopped = true;
    this.clearTimers();
    const socket = this.socket;
    this.socket = undefined;
    socket?.close(1000);
    this.handlers.state?.("closed");
  }

  signal(toParticipantId: string, payload: SignalPayload): void {
    if (!payload || payload.case === undefined) return;
    this.send({ case: "signal", value: { toParticipantId, payload } });
  }

  chatAvailable(): boolean {
    return this.minor >= CHAT_MINOR;
  }

  sendChat(text: string, clientId: string): boolean {
    if (!this.chatAvailable() || !this.isOpen()) return false;
    this.send({ case: "chatSend", value: { text, clientId } });
    return true;
  }

  sendQuality(report: MessageInitShape<typeof import("../proto").QualityReportSchema> | QualityReport): void {
    if (this.minor >= QUALITY_MINOR) this.send({ case: "qualityReport", value: report });
  }

  askForControl(): boolean {
    if (this.minor < ASK_FOR_CONTROL_MINOR || !this.isOpen()) return false;
    this.send({ case: "askForControl", value: {} });
    return true;
  }

  setInputPolicy(policy: InputPolicy): void {
    this.send({ case: "setInputPolicy", value: { policy } });
  }

  send(payload: EnvelopePayload): void {
    const socket = this.socket;
    if (!socket || socket.readyState !== OPEN) return;
    this.seq += 1;
    socket.send(encodeEnvelope(create(EnvelopeSchema, { seq: BigInt(this.seq), payload })));
  }

  private isOpen(): boolean {
    return this.socket !== undefined && this.socket.readyState === OPEN;
  }

  private clearTimers(): void {
    if (this.renewTimer !== undefined) clearTimeout(this.renewTimer);
    if (this.retryTimer !== undefined) clearTimeout(this.retryTimer);
    this.renewTimer = undefined;
    this.retryTimer = undefined;
  }

  private open(): void {
    this.retryTimer = undefined;
    this.handlers.state?.(this.attempt === 0 ? "connecting" : "reconnecting");
    const socket = this.makeSocket(this.options.url);
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    socket.onopen = () => {
      if (socket !== this.socket) return;
      this.seq = 0;
      this.send({
        case: "hello",
        value: {
          protocolVersion: { major: PROTOCOL_MAJOR, minor: PROTOCOL_MINOR },
          clientKind: ClientKind.CONSOLE,
          clientVersion: CONSOLE_CLIENT_VERSION,
        },
      });
    };
    socket.onmessage = (event) => {
      if (socket === this.socket) this.receive(socket, event.data);
    };
    socket.onclose = (event) => this.closed(socket, event.code);
    socket.onerror = () => undefined; // the close that follows decides
  }

  private receive(socket: SignalSocket, data: unknown): void {
    if (typeof data === "string") return;
    let bytes: Uint8Array;
    if (data instanceof ArrayBuffer) bytes = new Uint8Array(data);
    else if (data instanceof Uint8Array) bytes = data;
    else return;
    let envelope;
    try {
      envelope = decodeEnvelope(bytes);
    } catch {
      return; // dropped; the connection stays
    }
    if (envelope.seq > this.lastReceived) this.lastReceived = envelope.seq;
    const h = this.handlers;
    const payload = envelope.payload;
    switch (payload.case) {
      case "helloAck":
        this.minor = payload.value.negotiated?.minor ?? 0;
        h.chatAvailable?.(this.minor >= CHAT_MINOR);
        this.authenticate(socket);
        return;
      case "authenticated":
        this.attempt = 0;
        h.me?.(payload.value.participantId);
        if (payload.value.session) h.snapshot?.(payload.value.session);
        this.scheduleRenewal(payload.value.expiresIn);
        h.state?.("connected");
        return;
      case "reauthenticated":
        this.scheduleRenewal(payload.value.expiresIn);
        return;
      case "sessionUpdate":
        if (payload.value.session) h.snapshot?.(payload.value.session);
        return;
      case "iceServers":
        h.iceServers?.(payload.value.servers);
        return;
      case "signal":
        h.signal?.(payload.value.fromParticipantId, payload.value.payload);
        return;
      case "sessionEnded":
        h.ended?.(payload.value.reason, payload.value.reportedReason);
        return;
      case "chatMessage":
        h.chat?.(payload.value);
        return;
      case "chatHistory":
        h.chatHistory?.(payload.value.messages);
        return;
      case "errorReply":
        h.error?.(payload.value.code, payload.value.message);
        return;
      case "controlAnswer":
        h.controlAnswer?.(payload.value);
        return;
      default:
        return; // every other kind, and no payload, is not for the console
    }
  }

  private authenticate(socket: SignalSocket): void {
    this.options.token(this.attempt > 0).then(
      (token) => {
        if (socket !== this.socket) return;
        this.send({
          case: "authenticate",
          value: {
            credential: { case: "consoleAccessToken", value: token },
            sessionId: this.options.sessionId,
            lastReceivedSeq: this.lastReceived,
          },
        });
      },
      () => {
        if (socket === this.socket) socket.close();
      },
    );
  }

  private scheduleRenewal(expiresIn: number): void {
    if (this.renewTimer !== undefined) clearTimeout(this.renewTimer);
    this.renewTimer = undefined;
    if (expiresIn <= 0) return;
    const deadline = Date.now() + expiresIn * 1000;
    const renew = () => {
      this.renewTimer = undefined;
      this.options.token(true).then(
        (token) => this.send({ case: "reauthenticate", value: { credential: { case: "consoleAccessToken", value: token } } }),
        (error: unknown) => {
          if (error instanceof ApiRequestError && error.status === 401) return; // the sign-in is gone
          if (Date.now() + RENEW_RETRY_MS < deadline && !this.stopped) this.renewTimer = setTimeout(renew, RENEW_RETRY_MS);
        },
      );
    };
    this.renewTimer = setTimeout(renew, expiresIn * 800);
  }

  private closed(socket: SignalSocket, code: number): void {
    if (socket !== this.socket) return;
    this.socket = undefined;
    if (this.renewTimer !== undefined) clearTimeout(this.renewTimer);
    this.renewTimer = undefined;
    if (this.stopped) return;
    if (FINAL.has(code)) {
      if (REFUSED.has(code)) this.handlers.refused?.(code);
      this.stopped = true;
      this.handlers.state?.("closed");
      return;
    }
    const delay = this.retryMs[Math.min(this.attempt, this.retryMs.length - 1)] ?? 1000;
    this.attempt += 1;
    this.handlers.state?.("reconnecting");
    this.retryTimer = setTimeout(() => this.open(), delay);
  }
}
