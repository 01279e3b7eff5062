// The wire rules of the signalling envelope and of every message of the schema,
// byte for byte as the native programs keep them (components/vq-proto):
//
// - fields are written in ascending number, a oneof at the place of its lowest
//   member number; defaults are omitted, a present message field, every repeated
//   element and a set oneof member are always written;
// - decoding refuses a wrong wire type, a field that runs past its message's end,
//   a bad tenth varint byte, a key above 32 bits, text that is not UTF-8, and
//   nesting past the budget (100 at the top level); an envelope longer than
//   65,536 bytes is refused before anything is read.
//
// The generated message types of @bufbuild/protobuf carry the values; only the
// reading and writing are our own, driven by the messages' descriptors.
import {
  create,
  ScalarType,
  type DescField,
  type DescMessage,
  type DescOneof,
  type MessageShape,
} from "@bufbuild/protobuf";

import { EnvelopeSchema, type Envelope } from "./gen/velmarquin/signal/v1/envelope_pb.js";

export const MAX_ENVELOPE_BYTES = 65_536;
export const TOP_LEVEL_BUDGET = 100;

export type DecodeReason =
  | "invalid_varint"
  | "invalid_key"
  | "invalid_wire_type_value"
  | "invalid_tag"
  | "unexpected_wire_type"
  | "buffer_underflow"
  | "delimited_length_exceeded"
  | "invalid_string"
  | "recursion_limit"
  | "unexpected_end_group";

const REASON_TEXT: Record<DecodeReason, string> = {
  invalid_varint: "invalid varint",
  invalid_key: "invalid key value",
  invalid_wire_type_value: "invalid wire type value",
  invalid_tag: "invalid tag value: 0",
  unexpected_wire_type: "invalid wire type",
  buffer_underflow: "buffer underflow",
  delimited_length_exceeded: "delimited length exceeded",
  invalid_string: "invalid string value: data is not UTF-8 encoded",
  recursion_limit: "recursion limit reached",
  unexpected_end_group: "unexpected end group tag",
};

// One message level that a failure passed through: the message's name and the
// field (or oneof) it was reading.
export interface ContextEntry {
  message: string;
  field: string;
}

export class MessageDecodeError extends Error {
  override readonly name = "MessageDecodeError";
  // innermost first
  readonly context: ContextEntry[] = [];

  constructor(readonly reason: DecodeReason) {
    super(REASON_TEXT[reason]);
  }

  // "Hello.client_version: Envelope.payload: invalid string value: ..."
  describe(): string {
    return this.context.map((c) => `${c.message}.${c.field}: `).join("") + REASON_TEXT[this.reason];
  }
}

// A refused envelope, as the signalling clients report it: "envelope exceeds
// 65536 bytes" (with the received length) or "malformed envelope" (with why).
export class ProtocolDecodeError extends Error {
  override readonly name = "ProtocolDecodeError";

  private constructor(
    message: string,
    readonly tooLarge?: number,
    readonly detail?: MessageDecodeError,
  ) {
    super(message);
  }

  static tooLarge(length: number): ProtocolDecodeError {
    return new ProtocolDecodeError(`envelope exceeds ${MAX_ENVELOPE_BYTES} bytes`, length);
  }

  static malformed(detail: MessageDecodeError): ProtocolDecodeError {
    return new ProtocolDecodeError("malformed envelope", undefined, detail);
  }
}

const WT_VARINT = 0;
const WT_FIXED64 = 1;
const WT_DELIMITED = 2;
const WT_START_GROUP = 3;
const WT_END_GROUP = 4;
const WT_FIXED32 = 5;

const utf8 = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });
const utf8Encoder = new TextEncoder();

// ---- reading ----

// A reader over the whole input; a message's end is checked after its fields,
// so a field that runs past it is told apart from one past the input's end.
class Reader {
  pos = 0;
  // the last varint read, as two unsigned 32-bit halves
  lo = 0;
  hi = 0;

  constructor(readonly buf: Uint8Array) {}

  get remaining(): number {
    return this.buf.length - this.pos;
  }

  varint(): void {
    const buf = this.buf;
    const max = Math.min(this.remaining, 10);
    let lo = 0;
    let hi = 0;
    for (let i = 0; i < max; i++) {
      const b = buf[this.pos + i];
      const bits = b & 0x7f;
      if (i < 4) lo |= bits << (7 * i);
      else if (i === 4) {
        lo |= (bits & 0x0f) << 28;
        hi |= bits >>> 4;
      } else hi |= bits << (7 * i - 32);
      if (b < 0x80) {
        // The tenth byte may only carry the 64th bit.
        if (i === 9 && b > 1) throw new MessageDecodeError("invalid_varint");
        this.pos += i + 1;
        this.lo = lo >>> 0;
        this.hi = hi >>> 0;
        return;
      }
    }
    throw new MessageDecodeError("invalid_varint");
  }

  // Reads a key; returns the field number and leaves the wire type in `lo`.
  key(): number {
    this.varint();
    if (this.hi !== 0) throw new MessageDecodeError("invalid_key");
    const wt = this.lo & 7;
    if (wt > 5) throw new MessageDecodeError("invalid_wire_type_value");
    const field = this.lo >>> 3;
    if (field === 0) throw new MessageDecodeError("invalid_tag");
    this.lo = wt;
    return field;
  }

  // A varint length that must fit the rest of the input.
  length(): number {
    this.varint();
    if (this.hi !== 0 || this.lo > this.remaining) throw new MessageDecodeError("buffer_underflow");
    return this.lo;
  }

  delimited(): Uint8Array {
    const n = this.length();
    const out = this.buf.subarray(this.pos, this.pos + n);
    this.pos += n;
    return out;
  }

  pass(n: number): void {
    if (n > this.remaining) throw new MessageDecodeError("buffer_underflow");
    this.pos += n;
  }
}

function expectWireType(expected: number, actual: number): void {
  if (expected !== actual) throw new MessageDecodeError("unexpected_wire_type");
}

function skipField(wt: number, field: number, r: Reader, budget: number): void {
  if (budget === 0) throw new MessageDecodeError("recursion_limit");
  switch (wt) {
    case WT_VARINT:
      r.varint();
      return;
    case WT_FIXED64:
      r.pass(8);
      return;
    case WT_FIXED32:
      r.pass(4);
      return;
    case WT_DELIMITED:
      r.varint();
      if (r.hi !== 0) throw new MessageDecodeError("buffer_underflow");
      r.pass(r.lo);
      return;
    case WT_START_GROUP:
      for (;;) {
        const inner = r.key();
        const innerWt = r.lo;
        if (innerWt === WT_END_GROUP) {
          if (inner !== field) throw new MessageDecodeError("unexpected_end_group");
          return;
        }
        skipField(innerWt, inner, r, budget - 1);
      }
    default:
      throw new MessageDecodeError("unexpected_end_group");
  }
}

type AnyMessage = Record<string, unknown>;
type OneofValue = { case: string | undefined; value?: unknown };

interface Layout {
  byNumber: Map<number, DescField>;
  // fields and oneofs in writing order
  order: (DescField | DescOneof)[];
}

const layouts = new WeakMap<DescMessage, Layout>();

function layoutOf(desc: DescMessage): Layout {
  let layout = layouts.get(desc);
  if (layout) return layout;
  const byNumber = new Map<number, DescField>();
  for (const f of desc.fields) {
    if (f.fieldKind === "map") throw new Error(`${desc.typeName}: map fields are not part of this schema`);
    byNumber.set(f.number, f);
  }
  const place = (m: DescField | DescOneof) =>
    m.kind === "oneof" ? Math.min(...m.fields.map((f) => f.number)) : m.number;
  const order = [...desc.members].sort((a, b) => place(a) - place(b));
  layout = { byNumber, order };
  layouts.set(desc, layout);
  return layout;
}

function readScalar(type: ScalarType, wt: number, r: Reader): unknown {
  switch (type) {
    case ScalarType.STRING: {
      expectWireType(WT_DELIMITED, wt);
      const bytes = r.delimited();
      try {
        return utf8.decode(bytes);
      } catch {
        throw new MessageDecodeError("invalid_string");
      }
    }
    case ScalarType.BYTES:
      expectWireType(WT_DELIMITED, wt);
      return r.delimited().slice();
    case ScalarType.BOOL:
      expectWireType(WT_VARINT, wt);
      r.varint();
      return (r.lo | r.hi) !== 0;
    case ScalarType.UINT32:
      expectWireType(WT_VARINT, wt);
      r.varint();
      return r.lo;
    case ScalarType.INT32:
      expectWireType(WT_VARINT, wt);
      r.varint();
      return r.lo | 0;
    case ScalarType.SINT32:
      expectWireType(WT_VARINT, wt);
      r.varint();
      return (r.lo >>> 1) ^ -(r.lo & 1);
    case ScalarType.UINT64:
      expectWireType(WT_VARINT, wt);
      r.varint();
      return (BigInt(r.hi) << 32n) | BigInt(r.lo);
    case ScalarType.INT64:
      expectWireType(WT_VARINT, wt);
      r.varint();
      return BigInt.asIntN(64, (BigInt(r.hi) << 32n) | BigInt(r.lo));
    default:
      throw new Error(`scalar type ${ScalarType[type]} is not part of this schema`);
  }
}

function readEnum(wt: number, r: Reader): number {
  expectWireType(WT_VARINT, wt);
  r.varint();
  return r.lo | 0; // the low 32 bits; unnamed numbers are kept
}

// Reads one length-delimited occurrence of a message into `target`, with the
// budget of the level that holds the occurrence.
function mergeOccurrence(desc: DescMessage, target: AnyMessage, wt: number, r: Reader, budget: number): void {
  expectWireType(WT_DELIMITED, wt);
  if (budget === 0) throw new MessageDecodeError("recursion_limit");
  const len = r.length();
  const end = r.pos + len;
  while (r.pos < end) {
    const field = r.key();
    mergeField(desc, target, field, r.lo, r, budget - 1);
  }
  if (r.pos !== end) throw new MessageDecodeError("delimited_length_exceeded");
}

function mergeField(desc: DescMessage, target: AnyMessage, number: number, wt: number, r: Reader, budget: number): void {
  const f = layoutOf(desc).byNumber.get(number);
  if (!f) {
    skipField(wt, number, r, budget); // adds no context at this level
    return;
  }
  try {
    if (f.oneof) {
      const held = target[f.oneof.localName] as OneofValue;
      if (f.fieldKind === "message") {
        if (held.case === f.localName) {
          mergeOccurrence(f.message, held.value as AnyMessage, wt, r, budget);
        } else {
          const fresh = create(f.message) as unknown as AnyMessage;
          mergeOccurrence(f.message, fresh, wt, r, budget);
          target[f.oneof.localName] = { case: f.localName, value: fresh };
        }
      } else if (f.fieldKind === "enum") {
        target[f.oneof.localName] = { case: f.localName, value: readEnum(wt, r) };
      } else if (f.fieldKind === "scalar") {
        target[f.oneof.localName] = { case: f.localName, value: readScalar(f.scalar, wt, r) };
      }
      return;
    }
    switch (f.fieldKind) {
      case "list": {
        const list = target[f.localName] as unknown[];
        if (f.listKind === "message") {
          const element = create(f.message) as unknown as AnyMessage;
          mergeOccurrence(f.message, element, wt, r, budget);
          list.push(element);
        } else if (f.listKind === "enum") {
          list.push(readEnum(wt, r));
        } else {
          list.push(readScalar(f.scalar, wt, r));
        }
        return;
      }
      case "message": {
        let value = target[f.localName] as AnyMessage | undefined;
        if (value === undefined) {
          value = create(f.message) as unknown as AnyMessage;
          target[f.localName] = value;
        }
        mergeOccurrence(f.message, value, wt, r, budget);
        return;
      }
      case "enum":
        target[f.localName] = readEnum(wt, r);
        return;
      case "scalar":
        target[f.localName] = readScalar(f.scalar, wt, r);
        return;
    }
  } catch (e) {
    if (e instanceof MessageDecodeError) e.context.push({ message: desc.name, field: f.oneof ? f.oneof.name : f.name });
    throw e;
  }
}

// Decodes a message that stands alone (an envelope's body, or the signed inner
// message of a grant, policy or wake request): budget 100, no size limit.
// Throws MessageDecodeError.
export function decodeMessage<Desc extends DescMessage>(desc: Desc, bytes: Uint8Array): MessageShape<Desc> {
  const message = create(desc) as unknown as AnyMessage;
  const r = new Reader(bytes);
  while (r.remaining > 0) {
    const field = r.key();
    mergeField(desc, message, field, r.lo, r, TOP_LEVEL_BUDGET);
  }
  return message as unknown as MessageShape<Desc>;
}

// Decodes one received signalling message. Throws ProtocolDecodeError; a
// refused message yields nothing at all.
export function decodeEnvelope(bytes: Uint8Array): Envelope {
  if (bytes.length > MAX_ENVELOPE_BYTES) throw ProtocolDecodeError.tooLarge(bytes.length);
  try {
    return decodeMessage(EnvelopeSchema, bytes);
  } catch (e) {
    if (e instanceof MessageDecodeError) throw ProtocolDecodeError.malformed(e);
    throw e;
  }
}

// ---- writing ----

function varintLen(lo: number, hi: number): number {
  if (hi === 0) {
    if (lo < 0x80) return 1;
    if (lo < 0x4000) return 2;
    if (lo < 0x200000) return 3;
    if (lo < 0x10000000) return 4;
    return 5;
  }
  // 32 bits in the first 4.57 bytes: count the 7-bit groups of the high half
  let n = 5;
  let rest = hi >>> 3;
  while (rest !== 0) {
    n++;
    rest >>>= 7;
  }
  return n;
}

function keyLen(number: number): number {
  return varintLen((number * 8) >>> 0, Math.floor(number / 0x20000000));
}

// The unsigned 64-bit value of a varint field as two 32-bit halves.
function halves(type: ScalarType | "enum", value: unknown): [number, number] {
  switch (type) {
    case "enum":
    case ScalarType.INT32: {
      const v = value as number;
      return [v >>> 0, v < 0 ? 0xffffffff : 0]; // sign-extended to 64 bits
    }
    case ScalarType.SINT32: {
      const v = value as number;
      return [((v << 1) ^ (v >> 31)) >>> 0, 0];
    }
    case ScalarType.UINT32:
      return [(value as number) >>> 0, 0];
    case ScalarType.BOOL:
      return [value ? 1 : 0, 0];
    case ScalarType.UINT64:
    case ScalarType.INT64: {
      const v = BigInt.asUintN(64, BigInt(value as bigint));
      return [Number(v & 0xffffffffn), Number(v >> 32n)];
    }
    default:
      throw new Error(`scalar type ${ScalarType[type]} is not part of this schema`);
  }
}

function isDefault(type: ScalarType | "enum", value: unknown): boolean {
  if (type === ScalarType.STRING) return (value as string).length === 0;
  if (type === ScalarType.BYTES) return (value as Uint8Array).length === 0;
  if (type === ScalarType.UINT64 || type === ScalarType.INT64) return BigInt(value as bigint) === 0n;
  return !value;
}

class Writer {
  pos = 0;
  constructor(readonly buf: Uint8Array) {}

  varint(lo: number, hi: number): void {
    const buf = this.buf;
    while (hi !== 0 || lo >= 0x80) {
      buf[this.pos++] = (lo & 0x7f) | 0x80;
      lo = ((lo >>> 7) | (hi << 25)) >>> 0;
      hi >>>= 7;
    }
    buf[this.pos++] = lo;
  }

  key(number: number, wt: number): void {
    this.varint(((number << 3) | wt) >>> 0, Math.floor(number / 0x20000000));
  }

  bytes(data: Uint8Array): void {
    this.buf.set(data, this.pos);
    this.pos += data.length;
  }
}

// Lengths of the message bodies met while encoding one value, computed once.
type Lengths = Map<object, number>;

function scalarFieldLen(number: number, type: ScalarType | "enum", value: unknown, texts: Map<string, Uint8Array>): number {
  if (type === ScalarType.STRING) {
    const n = textBytes(value as string, texts).length;
    return keyLen(number) + varintLen(n, 0) + n;
  }
  if (type === ScalarType.BYTES) {
    const n = (value as Uint8Array).length;
    return keyLen(number) + varintLen(n, 0) + n;
  }
  const [lo, hi] = halves(type, value);
  return keyLen(number) + varintLen(lo, hi);
}

function textBytes(text: string, texts: Map<string, Uint8Array>): Uint8Array {
  let bytes = texts.get(text);
  if (!bytes) {
    bytes = utf8Encoder.encode(text);
    texts.set(text, bytes);
  }
  return bytes;
}

function fieldType(f: DescField): ScalarType | "enum" {
  if (f.fieldKind === "enum" || (f.fieldKind === "list" && f.listKind === "enum")) return "enum";
  return f.scalar as ScalarType;
}

function bodyLen(desc: DescMessage, message: AnyMessage, lengths: Lengths, texts: Map<string, Uint8Array>): number {
  let n = 0;
  const one = (f: DescField, value: unknown, always: boolean) => {
    if (f.fieldKind === "message" || (f.fieldKind === "list" && f.listKind === "message")) {
      const inner = bodyLen(f.message!, value as AnyMessage, lengths, texts);
      n += keyLen(f.number) + varintLen(inner, 0) + inner;
      return;
    }
    const type = fieldType(f);
    if (always || !isDefault(type, value)) n += scalarFieldLen(f.number, type, value, texts);
  };
  for (const m of layoutOf(desc).order) {
    if (m.kind === "oneof") {
      const held = message[m.localName] as OneofValue;
      if (held.case === undefined) continue;
      const f = m.fields.find((x) => x.localName === held.case)!;
      one(f, held.value, true);
    } else if (m.fieldKind === "list") {
      for (const e of message[m.localName] as unknown[]) one(m, e, true);
    } else if (m.fieldKind === "message") {
      if (message[m.localName] !== undefined) one(m, message[m.localName], true);
    } else {
      one(m, message[m.localName], false);
    }
  }
  lengths.set(message, n);
  return n;
}

function writeBody(desc: DescMessage, message: AnyMessage, w: Writer, lengths: Lengths, texts: Map<string, Uint8Array>): void {
  const one = (f: DescField, value: unknown, always: boolean) => {
    if (f.fieldKind === "message" || (f.fieldKind === "list" && f.listKind === "message")) {
      w.key(f.number, WT_DELIMITED);
      w.varint(lengths.get(value as object)!, 0);
      writeBody(f.message!, value as AnyMessage, w, lengths, texts);
      return;
    }
    const type = fieldType(f);
    if (!always && isDefault(type, value)) return;
    if (type === ScalarType.STRING || type === ScalarType.BYTES) {
      const data = type === ScalarType.STRING ? textBytes(value as string, texts) : (value as Uint8Array);
      w.key(f.number, WT_DELIMITED);
      w.varint(data.length, 0);
      w.bytes(data);
      return;
    }
    const [lo, hi] = halves(type, value);
    w.key(f.number, WT_VARINT);
    w.varint(lo, hi);
  };
  for (const m of layoutOf(desc).order) {
    if (m.kind === "oneof") {
      const held = message[m.localName] as OneofValue;
      if (held.case === undefined) continue;
      const f = m.fields.find((x) => x.localName === held.case)!;
      one(f, held.value, true);
    } else if (m.fieldKind === "list") {
      for (const e of message[m.localName] as unknown[]) one(m, e, true);
    } else if (m.fieldKind === "message") {
      if (message[m.localName] !== undefined) one(m, message[m.localName], true);
    } else {
      one(m, message[m.localName], false);
    }
  }
}

// Encodes a message's fields (no key or length of its own) into a buffer of
// exactly their size. Never fails and imposes no size limit.
export function encodeMessage<Desc extends DescMessage>(desc: Desc, message: MessageShape<Desc>): Uint8Array {
  const lengths: Lengths = new Map();
  const texts = new Map<string, Uint8Array>();
  const value = message as unknown as AnyMessage;
  const n = bodyLen(desc, value, lengths, texts);
  const w = new Writer(new Uint8Array(n));
  writeBody(desc, value, w, lengths, texts);
  return w.buf;
}

export function encodeEnvelope(envelope: Envelope): Uint8Array {
  return encodeMessage(EnvelopeSchema, envelope);
}
