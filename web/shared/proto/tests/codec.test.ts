import { create, toBinary } from "@bufbuild/protobuf";
import { describe, expect, it } from "vitest";

import {
  decodeEnvelope,
  decodeMessage,
  encodeEnvelope,
  encodeMessage,
  MAX_ENVELOPE_BYTES,
  MessageDecodeError,
  ProtocolDecodeError,
} from "../src/codec.js";
import { ClientKind, EnvelopeSchema, ErrorCode } from "../src/gen/velmarquin/signal/v1/envelope_pb.js";
import { GrantSchema } from "../src/gen/velmarquin/session/v1/session_pb.js";
import { InputEventSchema } from "../src/gen/velmarquin/input/v1/input_pb.js";
import { readCases, toHex } from "./cases.js";

const cases = readCases();

describe("envelope codec, the cases shared with the native codec", () => {
  it("reads a table that has every kind of outcome", () => {
    expect(cases.length).toBeGreaterThan(60);
    for (const kind of ["ok", "refused", "too_large"]) expect(cases.some((c) => c.outcome.kind === kind)).toBe(true);
  });

  it.each(cases.map((c) => [`${c.line}: ${c.name}`, c] as const))("%s", (_, c) => {
    const outcome = c.outcome;
    if (outcome.kind === "ok") {
      const envelope = decodeEnvelope(c.input);
      expect(toHex(encodeEnvelope(envelope))).toBe(toHex(outcome.bytes));
      return;
    }
    let error: unknown;
    try {
      decodeEnvelope(c.input);
    } catch (e) {
      error = e;
    }
    expect(error).toBeInstanceOf(ProtocolDecodeError);
    const refusal = error as ProtocolDecodeError;
    if (outcome.kind === "too_large") {
      expect(refusal.message).toBe("envelope exceeds 65536 bytes");
      expect(refusal.tooLarge).toBe(outcome.length);
      return;
    }
    expect(refusal.message).toBe("malformed envelope");
    expect(refusal.detail?.reason).toBe(outcome.reason);
    expect(refusal.detail?.context.map((e) => `${e.message}.${e.field}`)).toEqual(outcome.context);
  });
});

describe("envelope codec, values", () => {
  it("encodes the worked hello from a value, and the generic runtime would not", () => {
    const envelope = create(EnvelopeSchema, {
      seq: 1n,
      payload: {
        case: "hello",
        value: { protocolVersion: { major: 1, minor: 36 }, clientKind: ClientKind.AGENT, clientVersion: "ready-help-0.1.5" },
      },
    });
    expect(toHex(encodeEnvelope(envelope))).toBe(
      "08 01 52 1A 0A 04 08 01 10 24 10 02 1A 10 72 65 61 64 79 2D 68 65 6C 70 2D 30 2E 31 2E 35",
    );
    const auth = create(EnvelopeSchema, {
      payload: {
        case: "authenticate",
        value: { credential: { case: "consoleAccessToken", value: "t" }, sessionId: "s", lastReceivedSeq: 3n },
      },
    });
    expect(toHex(encodeEnvelope(auth))).toBe("A2 01 08 0A 01 74 1A 01 73 20 03");
    // The runtime's own writer puts a device credential (field 5) after fields 3 and 4.
    const device = create(EnvelopeSchema, {
      payload: {
        case: "authenticate",
        value: { credential: { case: "device", value: { deviceId: "d" } }, sessionId: "s", lastReceivedSeq: 9n },
      },
    });
    expect(toHex(encodeEnvelope(device))).toBe("A2 01 0A 2A 03 0A 01 64 1A 01 73 20 09");
    expect(toHex(toBinary(EnvelopeSchema, device))).toBe("A2 01 0A 1A 01 73 20 09 2A 03 0A 01 64");
  });

  it("keeps 64-bit, enumeration and signed values through a round trip", () => {
    const envelope = create(EnvelopeSchema, {
      seq: 0xffff_ffff_ffff_ffffn,
      replyTo: 0x1_0000_0001n,
      payload: { case: "errorReply", value: { code: -1 as ErrorCode, message: "ä€😀" } },
    });
    const back = decodeEnvelope(encodeEnvelope(envelope));
    expect(back.seq).toBe(0xffff_ffff_ffff_ffffn);
    expect(back.replyTo).toBe(0x1_0000_0001n);
    expect(back.payload).toEqual(envelope.payload);

    const input = create(InputEventSchema, {
      seq: 7n,
      event: { case: "wheel", value: { dx: -3, dy: 2147483647, position: { x: 1, y: 2, display: 3 } } },
    });
    const decoded = decodeMessage(InputEventSchema, encodeMessage(InputEventSchema, input));
    expect(decoded.event).toEqual(input.event);
    expect(decoded.seq).toBe(7n);
  });

  it("decodes a signed inner message alone, without the envelope's size cap", () => {
    const grant = create(GrantSchema, { sessionId: "s".repeat(MAX_ENVELOPE_BYTES), participantId: "p", canView: true, expiresAt: 5n });
    const bytes = encodeMessage(GrantSchema, grant);
    expect(bytes.length).toBeGreaterThan(MAX_ENVELOPE_BYTES);
    expect(decodeMessage(GrantSchema, bytes)).toEqual(grant);
    expect(() => decodeMessage(GrantSchema, new Uint8Array([0x0a, 0x01, 0xff]))).toThrow(MessageDecodeError);
  });

  it("describes a refusal with its context", () => {
    try {
      decodeEnvelope(new Uint8Array([0x52, 0x03, 0x1a, 0x01, 0xff]));
      expect.unreachable();
    } catch (e) {
      expect((e as ProtocolDecodeError).detail?.describe()).toBe(
        "Hello.client_version: Envelope.payload: invalid string value: data is not UTF-8 encoded",
      );
    }
  });
});
