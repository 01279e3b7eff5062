// Files to and from the shared computer on the "files" channel: one incoming
// transfer at a time, outgoing ones in a queue, credit-based flow control and an
// end-to-end SHA-256 check of every file.
import { decodeMessage, encodeMessage, FileMessageSchema, FileStopReason, create, type FileMessage, type MessageInitShape } from "../proto";
import { Sha256Stream } from "./transfers-sha256";

export { Sha256Stream } from "./transfers-sha256";

export const FILE_CHUNK_BYTES = 32_768;
export const FILE_MESSAGE_LIMIT = 32_832;
export const FILE_NAME_LIMIT = 255;
export const FILE_SIZE_LIMIT = 2_147_483_648;
export const MAX_WAITING_OFFERS = 16;
export const FINISHED_ROWS = 10;
/** Bytes sent ahead of the computer's acknowledgements. */
export const SEND_AHEAD = 4_194_304;
/** The channel's fill at which sending waits, and where it resumes. */
export const CHANNEL_HIGH = 262_144;
export const CHANNEL_LOW = 131_072;
/** The receiver's acknowledgement step, and how far the sender may run past the last one. */
export const PROGRESS_STEP = 262_144;
export const RECEIVE_WINDOW = SEND_AHEAD + PROGRESS_STEP;
/** The largest file collected in memory when no save picker exists. */
export const DOWNLOAD_LIMIT = 536_870_912;

/** Where a received file goes (also the recorder's output). */
export interface RecordingSink {
  write(bytes: Uint8Array): Promise<unknown>;
  close(): Promise<unknown>;
  abort(): Promise<unknown>;
}

export interface FileChannel {
  send(bytes: Uint8Array): boolean;
  buffered(): number;
}

export type TransferRowState = "moving" | "asking" | "waiting" | "done" | "declined" | "cancelled" | "failed";

export interface TransferRow {
  key: string;
  incoming: boolean;
  name: string;
  program: boolean;
  size: number;
  done: number;
  state: TransferRowState;
}

export interface FileTransferState {
  allowed: boolean;
  transfers: TransferRow[];
}

export type ChooseSink = (name: string, size: number) => Promise<RecordingSink | FileStopReason>;

type FileInit = MessageInitShape<typeof FileMessageSchema>["message"];

const PROGRAM_EXTENSIONS = new Set(
  (
    "exe msi msix msixbundle appx appxbundle appinstaller application appref-ms msp mst bat cmd com ps1 psm1 psd1 ps1xml " +
    "vb vbs vbe js jse ws wsf wsh wsc sct hta scr pif lnk url scf settingcontent-ms library-ms search-ms reg inf cpl msc " +
    "chm dll ocx sys drv xll jar diagcab zip 7z rar cab iso img vhd vhdx"
  ).split(" "),
);

/** Whether a file of this name runs or unpacks into something that runs. */
export function isProgramName(name: string): boolean {
  const trimmed = name.replace(/[. ]+$/u, "");
  const dot = trimmed.lastIndexOf(".");
  if (dot < 0) return false;
  return PROGRAM_EXTENSIONS.has(trimmed.slice(dot + 1).toLowerCase());
}

/** The last part of a path, without invisible or direction-changing characters; "file" when nothing is left. */
export function cleanFileName(name: string): string {
  const last = name.slice(Math.max(name.lastIndexOf("/"), name.lastIndexOf("\\")) + 1);
  const cleaned = last
    .replace(/[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}]/gu, "")
    .replace(/[\p{Zs}\u2800]+/gu, " ")
    .trim();
  return cleaned === "" ? "file" : cleaned;
}

/** Sizes as the file list and the recorder show them. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} bytes`;
  const units = ["KB", "MB", "GB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

const utf8 = new TextEncoder();

/** The limits every file message keeps, sent or received; throws with the reason. */
export function validateFileMessage(message: FileMessage): void {
  const m = message.message;
  const fail = (reason: string) => {
    throw new Error(`file message: ${reason}`);
  };
  switch (m.case) {
    case undefined:
      return fail("empty");
    case "chunk":
      if (m.value.data.length > FILE_CHUNK_BYTES) fail("chunk too large");
      return;
    case "end":
      if (m.value.sha256.length !== 32) fail("hash");
      return;
    case "offer":
      if (m.value.name === "") fail("empty name");
      if (utf8.encode(m.value.name).length > FILE_NAME_LIMIT) fail("name too long");
      if (m.value.size > BigInt(FILE_SIZE_LIMIT)) fail("file too large");
      return;
  }
}

export function encodeFileMessage(message: FileInit): Uint8Array {
  const full = create(FileMessageSchema, { message });
  validateFileMessage(full);
  const bytes = encodeMessage(FileMessageSchema, full);
  if (bytes.length > FILE_MESSAGE_LIMIT) throw new Error(`file message exceeds ${FILE_MESSAGE_LIMIT} bytes`);
  return bytes;
}

export function decodeFileMessage(bytes: Uint8Array): FileMessage {
  if (bytes.length > FILE_MESSAGE_LIMIT) throw new Error(`file message exceeds ${FILE_MESSAGE_LIMIT} bytes`);
  const message = decodeMessage(FileMessageSchema, bytes);
  validateFileMessage(message);
  return message;
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

interface Outgoing {
  transfer: number;
  blob: Blob;
  name: string;
  size: number;
  sent: number;
  acknowledged: number;
  hash: Sha256Stream;
  state: "queued" | "offered" | "sending" | "ended";
}

interface Offer {
  transfer: number;
  name: string;
  size: number;
}

interface Receiving {
  transfer: number;
  name: string;
  size: number;
  received: number;
  reported: number;
  hash: Sha256Stream;
  chain: Promise<void>;
  written: number;
  ended: boolean;
  failed: boolean;
  sink: RecordingSink;
}

export class FileTransfers {
  allowed = false;
  lastOffer = 0;
  nextTransfer = 0;
  outgoing: Outgoing[] = [];
  offers: Offer[] = [];
  receiving: Receiving | undefined;
  finished: TransferRow[] = [];
  pumping = false;
  opening = false;
  finishedKeys = 0;

  constructor(
    private readonly channel: FileChannel,
    private readonly onChange: (state: FileTransferState) => void,
  ) {}

  state(): FileTransferState {
    return { allowed: this.allowed, transfers: this.rows() };
  }

  receive(bytes: Uint8Array): void {
    let message: FileMessage;
    try {
      message = decodeFileMessage(bytes);
    } catch {
      if (this.receiving) this.failIncoming(this.receiving, FileStopReason.FAILED);
      this.publish();
      return;
    }
    const m = message.message;
    switch (m.case) {
      case "ability":
        this.allowed = m.value.allowed;
        if (!this.allowed) this.stopAll("failed", true);
        break;
      case "offer":
        this.onOffer(m.value.transfer, m.value.name, Number(m.value.size));
        break;
      case "chunk":
        this.onChunk(m.value.transfer, m.value.data);
        break;
      case "end":
        void this.onEnd(m.value.transfer, m.value.sha256);
        break;
      case "cancel":
        this.onCancel(m.value.transfer);
        break;
      case "accept": {
        const front = this.outgoing[0];
        if (front && front.transfer === m.value.transfer && front.state === "offered") {
          front.state = "sending";
          void this.pump();
        }
        break;
      }
      case "progress": {
        const front = this.outgoing[0];
        if (front && front.transfer === m.value.transfer) {
          const received = m.value.received > BigInt(front.sent) ? front.sent : Number(m.value.received);
          front.acknowledged = Math.max(front.acknowledged, received);
          void this.pump();
        }
        break;
      }
      case "received": {
        const front = this.outgoing[0];
        if (front && front.transfer === m.value.transfer && front.state === "ended") {
          this.outgoing.shift();
          this.finish(false, front.name, front.size, front.size, "done");
          void this.pump();
        }
        break;
      }
      case "reject": {
        const index = this.outgoing.findIndex((t) => t.transfer === m.value.transfer);
        if (index >= 0) {
          const [t] = this.outgoing.splice(index, 1);
          const reason = m.value.reason;
          const state =
            reason === FileStopReason.DECLINED
              ? "declined"
              : reason === FileStopReason.CANCELLED || reason === FileStopReason.ENDED
                ? "cancelled"
                : "failed";
          this.finish(false, t.name, t.size, t.acknowledged, state);
          void this.pump();
        }
        break;
      }
    }
    this.publish();
  }

  /** Stops everything without telling the computer: the channel (re)opened or the session is over. */
  reset(): void {
    this.stopAll("failed", false);
    this.allowed = false;
    this.lastOffer = 0;
    this.publish();
  }

  send(file: Blob, name: string): void {
    const cleaned = cleanFileName(name);
    if (!this.allowed || file.size > FILE_SIZE_LIMIT) {
      this.finish(false, cleaned, file.size, 0, "failed");
      this.publish();
      return;
    }
    this.nextTransfer += 1;
    this.outgoing.push({
      transfer: this.nextTransfer,
      blob: file,
      name: cleaned,
      size: file.size,
      sent: 0,
      acknowledged: 0,
      hash: new Sha256Stream(),
      state: "queued",
    });
    this.publish();
    void this.pump();
  }

  async accept(key: string, chooseSink: ChooseSink): Promise<void> {
    const offer = this.offers[0];
    if (!offer || key !== `in:${offer.transfer}` || this.receiving || this.opening) return;
    this.opening = true;
    let choice: RecordingSink | FileStopReason;
    try {
      choice = await chooseSink(offer.name, offer.size);
    } catch {
      choice = FileStopReason.DECLINED;
    }
    this.opening = false;
    if (this.offers[0] !== offer || this.receiving) {
      if (typeof choice !== "number") void choice.abort().catch(() => undefined);
      this.publish();
      return;
    }
    this.offers.shift();
    if (typeof choice === "number") {
      this.reply({ case: "reject", value: { transfer: offer.transfer, reason: choice } });
      this.finish(true, offer.name, offer.size, 0, "declined");
    } else {
      this.receiving = {
        transfer: offer.transfer,
        name: offer.name,
        size: offer.size,
        received: 0,
        reported: 0,
        hash: new Sha256Stream(),
        chain: Promise.resolve(),
        written: 0,
        ended: false,
        failed: false,
        sink: choice,
      };
      this.reply({ case: "accept", value: { transfer: offer.transfer } });
    }
    this.publish();
  }

  decline(key: string): void {
    const index = this.offers.findIndex((o) => `in:${o.transfer}` === key);
    if (index < 0) return;
    const [offer] = this.offers.splice(index, 1);
    this.reply({ case: "reject", value: { transfer: offer.transfer, reason: FileStopReason.DECLINED } });
    this.finish(true, offer.name, offer.size, 0, "declined");
    this.publish();
  }

  cancel(key: string): void {
    const r = this.receiving;
    if (r && `in:${r.transfer}` === key) {
      this.failIncoming(r, FileStopReason.CANCELLED, "cancelled");
    } else {
      const index = this.outgoing.findIndex((t) => `out:${t.transfer}` === key);
      if (index < 0) return;
      const [t] = this.outgoing.splice(index, 1);
      if (t.state !== "queued") this.reply({ case: "cancel", value: { transfer: t.transfer, reason: FileStopReason.CANCELLED } });
      this.finish(false, t.name, t.size, t.sent, "cancelled");
      void this.pump();
    }
    this.publish();
  }

  /** Moves outgoing files as far as the credit and the channel allow; never runs twice at once. */
  async pump(): Promise<void> {
    if (this.pumping) return;
    this.pumping = true;
    try {
      for (;;) {
        const t = this.outgoing[0];
        if (!t || !this.allowed) break;
        if (t.state === "queued") {
          t.state = "offered";
          this.reply({ case: "offer", value: { transfer: t.transfer, name: t.name, size: BigInt(t.size) } });
          break;
        }
        if (t.state !== "sending") break;
        if (t.sent >= t.size) {
          t.state = "ended";
          this.reply({ case: "end", value: { transfer: t.transfer, sha256: t.hash.digest() } });
          break;
        }
        if (t.sent - t.acknowledged >= SEND_AHEAD || this.channel.buffered() >= CHANNEL_HIGH) break;
        const end = Math.min(t.size, t.sent + FILE_CHUNK_BYTES);
        let slice: Uint8Array;
        try {
          slice = new Uint8Array(await t.blob.slice(t.sent, end).arrayBuffer());
          if (slice.length !== end - t.sent) throw new Error("short read");
        } catch {
          const index = this.outgoing.indexOf(t);
          if (index >= 0) {
            this.outgoing.splice(index, 1);
            this.reply({ case: "cancel", value: { transfer: t.transfer, reason: FileStopReason.FAILED } });
            this.finish(false, t.name, t.size, t.sent, "failed");
            this.publish();
          }
          continue;
        }
        if (this.outgoing[0] !== t || t.state !== "sending") continue;
        // The digest takes only what actually left, so a refused send never counts twice.
        if (!this.reply({ case: "chunk", value: { transfer: t.transfer, data: slice } })) break;
        t.hash.update(slice);
        t.sent = end;
        this.publish();
      }
    } finally {
      this.pumping = false;
    }
    this.publish();
  }

  private onOffer(transfer: number, name: string, size: number): void {
    if (transfer <= this.lastOffer) return;
    this.lastOffer = transfer;
    if (!this.allowed) {
      this.reply({ case: "reject", value: { transfer, reason: FileStopReason.NOT_ALLOWED } });
    } else if (this.offers.length >= MAX_WAITING_OFFERS) {
      this.reply({ case: "reject", value: { transfer, reason: FileStopReason.DECLINED } });
    } else {
      this.offers.push({ transfer, name: cleanFileName(name), size });
    }
  }

  private onChunk(transfer: number, data: Uint8Array): void {
    const r = this.receiving;
    if (!r || r.transfer !== transfer || r.failed) return;
    const length = data.length;
    if (r.ended || r.received + length > r.size || r.received + length - r.written > RECEIVE_WINDOW) {
      this.failIncoming(r, FileStopReason.FAILED);
      return;
    }
    r.hash.update(data);
    r.received += length;
    r.chain = r.chain.then(async () => {
      if (r.failed) return;
      try {
        await r.sink.write(data);
      } catch {
        this.failIncoming(r, FileStopReason.FAILED);
        this.publish();
        return;
      }
      r.written += length;
      // Acknowledge what is written, not what arrived: the sender's credit then
      // follows the sink, and a slow disk slows the sender instead of failing the file.
      if (!r.failed && (r.written === r.size || r.written - r.reported >= PROGRESS_STEP)) {
        r.reported = r.written;
        this.reply({ case: "progress", value: { transfer: r.transfer, received: BigInt(r.written) } });
      }
      this.publish();
    });
  }

  private async onEnd(transfer: number, sha256: Uint8Array): Promise<void> {
    const r = this.receiving;
    if (!r || r.transfer !== transfer || r.failed) return;
    r.ended = true;
    await r.chain;
    if (r.failed || this.receiving !== r) return;
    if (r.received === r.size && sameBytes(r.hash.digest(), sha256)) {
      this.receiving = undefined;
      try {
        await r.sink.close();
      } catch {
        r.failed = true;
        this.reply({ case: "reject", value: { transfer: r.transfer, reason: FileStopReason.FAILED } });
        this.finish(true, r.name, r.size, r.received, "failed");
        this.publish();
        return;
      }
      this.reply({ case: "received", value: { transfer: r.transfer } });
      this.finish(true, r.name, r.size, r.size, "done");
    } else {
      this.failIncoming(r, FileStopReason.FAILED);
    }
    this.publish();
  }

  private onCancel(transfer: number): void {
    const index = this.offers.findIndex((o) => o.transfer === transfer);
    if (index >= 0) {
      const [offer] = this.offers.splice(index, 1);
      this.finish(true, offer.name, offer.size, 0, "cancelled");
      return;
    }
    const r = this.receiving;
    if (r && r.transfer === transfer && !r.failed) {
      r.failed = true;
      this.receiving = undefined;
      void r.sink.abort().catch(() => undefined);
      this.finish(true, r.name, r.size, r.received, "cancelled");
    }
  }

  private failIncoming(r: Receiving, reason: FileStopReason | undefined, note: TransferRowState = "failed"): void {
    if (r.failed) return;
    r.failed = true;
    if (this.receiving === r) this.receiving = undefined;
    if (reason !== undefined) this.reply({ case: "reject", value: { transfer: r.transfer, reason } });
    this.finish(true, r.name, r.size, r.received, note);
    void r.sink.abort().catch(() => undefined);
  }

  private stopAll(note: TransferRowState, reply: boolean): void {
    for (const offer of this.offers) this.finish(true, offer.name, offer.size, 0, note);
    this.offers = [];
    if (this.receiving) this.failIncoming(this.receiving, reply ? FileStopReason.NOT_ALLOWED : undefined, note);
    for (const t of this.outgoing) this.finish(false, t.name, t.size, t.sent, note);
    this.outgoing = [];
  }

  private finish(incoming: boolean, name: string, size: number, done: number, state: TransferRowState): void {
    this.finishedKeys += 1;
    const program = incoming && isProgramName(name);
    this.finished.unshift({ key: `done:${this.finishedKeys}`, incoming, name, program, size, done, state });
    if (this.finished.length > FINISHED_ROWS) this.finished.length = FINISHED_ROWS;
  }

  private rows(): TransferRow[] {
    const rows: TransferRow[] = [];
    const r = this.receiving;
    if (r) {
      rows.push({ key: `in:${r.transfer}`, incoming: true, name: r.name, program: isProgramName(r.name), size: r.size, done: r.received, state: "moving" });
    }
    for (const o of this.offers) {
      rows.push({ key: `in:${o.transfer}`, incoming: true, name: o.name, program: isProgramName(o.name), size: o.size, done: 0, state: "asking" });
    }
    for (const t of this.outgoing) {
      const waiting = t.state === "queued" || t.state === "offered";
      rows.push({ key: `out:${t.transfer}`, incoming: false, name: t.name, program: false, size: t.size, done: t.acknowledged, state: waiting ? "waiting" : "moving" });
    }
    return rows.concat(this.finished);
  }

  private reply(message: FileInit): boolean {
    let bytes: Uint8Array;
    try {
      bytes = encodeFileMessage(message);
    } catch {
      return false;
    }
    try {
      return this.channel.send(bytes);
    } catch {
      return false;
    }
  }

  private publish(): void {
    this.onChange(this.state());
  }
}
