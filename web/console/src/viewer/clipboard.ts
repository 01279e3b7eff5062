// The shared clipboard on the "clipboard" channel: text and PNG images, each item
// a start followed by chunks. What arrives is written locally once the console
// has focus; what the technician copied is sent when the screen gains focus.
//
// When both sides copied while the console had no focus, the newer copy wins. The page cannot
// watch the technician's clipboard while it has no focus, so each copy counts from the moment
// the page first sees it: the computer's when it arrives, the technician's when the page comes
// back and reads a clipboard that differs from what it last read or wrote there. A copy the
// technician made while away is therefore newer than one that arrived meanwhile: it is kept (and
// sent once the screen has focus) and the computer's is not written over it. A copy that arrives
// while the console has focus is written at once; when the page never saw the technician's
// clipboard, or cannot read it, the computer's copy is written as well.
import { ClipboardKind, ClipboardMessageSchema, create, decodeMessage, encodeMessage, type ClipboardMessage, type MessageInitShape } from "../proto";

export const CLIPBOARD_TEXT_LIMIT = 1_048_576;
export const CLIPBOARD_PNG_LIMIT = 8_388_608;
export const CLIPBOARD_CHUNK_BYTES = 32_768;
export const CLIPBOARD_MESSAGE_LIMIT = 32_832;

export type ClipboardContent = { kind: "text"; text: string } | { kind: "png"; bytes: Uint8Array };

/** The local clipboard as the sync sees it. */
export interface ClipboardAccess {
  read(): Promise<ClipboardContent | undefined>;
  write(content: ClipboardContent): Promise<void>;
}

export interface ClipboardSyncOptions {
  send(bytes: Uint8Array): boolean;
  clipboard: ClipboardAccess;
  hasFocus(): boolean;
  /** Whether content from the computer may be written here now. */
  accepts(): boolean;
  /** Whether the technician's clipboard may be sent now. */
  sends(): boolean;
  written(): void;
}

function limitOf(kind: ClipboardKind): number | undefined {
  if (kind === ClipboardKind.TEXT) return CLIPBOARD_TEXT_LIMIT;
  if (kind === ClipboardKind.PNG) return CLIPBOARD_PNG_LIMIT;
  return undefined;
}

export function decodeClipboardMessage(bytes: Uint8Array): ClipboardMessage {
  if (bytes.length > CLIPBOARD_MESSAGE_LIMIT) throw new Error(`clipboard message exceeds ${CLIPBOARD_MESSAGE_LIMIT} bytes`);
  try {
    return decodeMessage(ClipboardMessageSchema, bytes);
  } catch {
    throw new Error("malformed clipboard message");
  }
}

export function encodeClipboardMessage(message: MessageInitShape<typeof ClipboardMessageSchema>["message"]): Uint8Array {
  const bytes = encodeMessage(ClipboardMessageSchema, create(ClipboardMessageSchema, { message }));
  if (bytes.length > CLIPBOARD_MESSAGE_LIMIT) throw new Error(`clipboard message exceeds ${CLIPBOARD_MESSAGE_LIMIT} bytes`);
  return bytes;
}

interface Partial {
  item: number;
  kind: ClipboardKind;
  size: number;
  parts: Uint8Array[];
  received: number;
}

/** Puts items back together from their start and chunks; at most one item at a time. */
export class ClipboardAssembler {
  partial: Partial | undefined;

  /** Returns a whole item once its last chunk arrived with exactly the announced size. */
  take(message: ClipboardMessage): ClipboardContent | undefined {
    const m = message.message;
    if (m.case === "start") {
      const limit = limitOf(m.value.kind);
      this.partial =
        limit !== undefined && m.value.size <= limit
          ? { item: m.value.item, kind: m.value.kind, size: m.value.size, parts: [], received: 0 }
          : undefined;
      return undefined;
    }
    if (m.case !== "chunk") return undefined;
    const p = this.partial;
    if (!p) return undefined;
    const data = m.value.data;
    if (m.value.item !== p.item || data.length > CLIPBOARD_CHUNK_BYTES || p.received + data.length > p.size) {
      this.partial = undefined;
      return undefined;
    }
    p.parts.push(data);
    p.received += data.length;
    if (!m.value.last) return undefined;
    this.partial = undefined;
    if (p.received !== p.size) return undefined;
    const bytes = new Uint8Array(p.size);
    let at = 0;
    for (const part of p.parts) {
      bytes.set(part, at);
      at += part.length;
    }
    if (p.kind === ClipboardKind.PNG) return { kind: "png", bytes };
    try {
      return { kind: "text", text: new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(bytes) };
    } catch {
      return undefined;
    }
  }
}

export function sameContent(a: ClipboardContent | undefined, b: ClipboardContent | undefined): boolean {
  if (!a || !b || a.kind !== b.kind) return false;
  if (a.kind === "text") return a.text === (b as { text: string }).text;
  const x = a.bytes;
  const y = (b as { bytes: Uint8Array }).bytes;
  if (x.length !== y.length) return false;
  for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
  return true;
}

/** The messages of one item: a start and max(1, ceil(size / 32768)) chunks; none when too large. */
export function clipboardMessages(item: number, content: ClipboardContent): Uint8Array[] | undefined {
  const bytes = content.kind === "text" ? new TextEncoder().encode(content.text) : content.bytes;
  const kind = content.kind === "text" ? ClipboardKind.TEXT : ClipboardKind.PNG;
  if (bytes.length > (limitOf(kind) ?? 0)) return undefined;
  const out = [encodeClipboardMessage({ case: "start", value: { item, kind, size: bytes.length } })];
  const count = Math.max(1, Math.ceil(bytes.length / CLIPBOARD_CHUNK_BYTES));
  for (let i = 0; i < count; i++) {
    const data = bytes.subarray(i * CLIPBOARD_CHUNK_BYTES, Math.min(bytes.length, (i + 1) * CLIPBOARD_CHUNK_BYTES));
    out.push(encodeClipboardMessage({ case: "chunk", value: { item, data, last: i === count - 1 } }));
  }
  return out;
}

export class ClipboardSync {
  shared = false;
  nextItem = 1;
  last: ClipboardContent | undefined;
  waiting: ClipboardContent | undefined;
  /** Whether `waiting` arrived while the console had no focus. */
  waitedAway = false;
  /** The technician's clipboard as the page last read or wrote it. */
  seen: ClipboardContent | undefined;
  readonly assembler = new ClipboardAssembler();

  constructor(private readonly options: ClipboardSyncOptions) {}

  /** The input channel opened: nothing is shared until the computer's policy says so. */
  reset(): void {
    this.shared = false;
    this.last = undefined;
    this.waiting = undefined;
  }

  /** The computer's policy: whether it shares the clipboard. */
  setShared(shared: boolean): void {
    this.shared = shared;
  }

  receive(bytes: Uint8Array): void {
    let message: ClipboardMessage;
    try {
      message = decodeClipboardMessage(bytes);
    } catch {
      return;
    }
    const content = this.assembler.take(message);
    if (!content || !this.options.accepts()) return;
    this.last = content;
    this.waiting = content;
    this.waitedAway = !this.options.hasFocus();
    void this.deliver();
  }

  /**
   * Writes what arrived to the local clipboard once the console has focus, unless the
   * technician copied something newer meanwhile (see the top of this file).
   */
  async deliver(): Promise<void> {
    const content = this.waiting;
    if (!content || !this.options.hasFocus()) return;
    const away = this.waitedAway;
    this.waiting = undefined;
    this.waitedAway = false;
    if (!this.options.accepts()) return;
    const before = this.seen;
    if (away && before) {
      const local = await this.readLocal();
      if (local && !sameContent(local, before) && !sameContent(local, content)) {
        this.seen = local;
        return;
      }
      // Something newer arrived while the clipboard was read: that one is delivered instead.
      if (this.waiting !== undefined) return;
    }
    try {
      await this.options.clipboard.write(content);
    } catch {
      if (this.waiting === undefined) {
        this.waiting = content;
        this.waitedAway = away;
      }
      return;
    }
    this.seen = content;
    this.options.written();
  }

  private async readLocal(): Promise<ClipboardContent | undefined> {
    try {
      return await this.options.clipboard.read();
    } catch {
      return undefined;
    }
  }

  /** The technician's screen gained focus: deliver, then send the local clipboard when it changed. */
  async focused(): Promise<void> {
    await this.deliver();
    if (!this.shared || !this.options.sends()) return;
    const content = await this.readLocal();
    if (!content) return;
    this.seen = content;
    if (sameContent(content, this.last)) return;
    const messages = clipboardMessages(this.nextItem, content);
    if (!messages) return;
    this.nextItem += 1;
    this.last = content;
    for (const bytes of messages) this.options.send(bytes);
  }
}

/** The web clipboard API: plain text first, else the first PNG image. Without the API reads give nothing and writes do nothing. */
export function webClipboard(): ClipboardAccess {
  const api = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
  return {
    async read() {
      if (!api) return undefined;
      if (typeof api.read === "function") {
        const items = await api.read();
        const textItem = items.find((item) => item.types.includes("text/plain"));
        if (textItem) return { kind: "text", text: await (await textItem.getType("text/plain")).text() };
        const pngItem = items.find((item) => item.types.includes("image/png"));
        if (pngItem) return { kind: "png", bytes: new Uint8Array(await (await pngItem.getType("image/png")).arrayBuffer()) };
        return undefined;
      }
      if (typeof api.readText === "function") return { kind: "text", text: await api.readText() };
      return undefined;
    },
    async write(content) {
      // Without a clipboard nothing was written: saying so keeps the page from claiming it.
      if (!api) throw new Error("no clipboard");
      if (content.kind === "text") {
        await api.writeText(content.text);
      } else if (typeof ClipboardItem !== "undefined") {
        await api.write([new ClipboardItem({ "image/png": new Blob([content.bytes as BlobPart], { type: "image/png" }) })]);
      } else {
        throw new Error("no clipboard for pictures");
      }
    },
  };
}
