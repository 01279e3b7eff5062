// Control events carry the sound, privacy and recording states with the ids of everyone
// involved; with a few technicians they pass 256 bytes, and the viewer must still read them.
// The data channel's own message limit (262,144 bytes, the max-message-size both ends
// announce) is the only bound.
import { describe, expect, it } from "vitest";

import { ControlEventSchema, create, encodeMessage } from "../../src/proto";
import { CONTROL_MAX_BYTES, decodeControl } from "../../src/viewer/peer";
import { soundStateOf } from "../../src/viewer/sound";

const ids = (n: number) => Array.from({ length: n }, (_, i) => `${String(i).padStart(8, "0")}-1111-4222-8333-444455556666`);

describe("control events over 256 bytes", () => {
  it("accepts up to the data channel's limit", () => expect(CONTROL_MAX_BYTES).toBe(262_144));
  it("reads a sound state with eight listeners", () => {
    const bytes = encodeMessage(ControlEventSchema, create(ControlEventSchema, {
      event: { case: "sound", value: { available: true, allowed: true, listeningParticipantIds: ids(8) } },
    }));
    expect(bytes.length).toBeGreaterThan(256);
    const event = decodeControl(bytes);
    expect(event?.event.case).toBe("sound");
    if (event?.event.case === "sound") expect(soundStateOf(event.event.value).listeners).toEqual(ids(8));
  });

  it("reads a list of sixteen displays and drops only what the channel could not carry", () => {
    const displays = Array.from({ length: 16 }, (_, i) => ({ id: i + 1, x: i * 1920, y: -1080, width: 1920, height: 1080, primary: i === 0 }));
    const bytes = encodeMessage(ControlEventSchema, create(ControlEventSchema, { event: { case: "displays", value: { displays } } }));
    expect(bytes.length).toBeGreaterThan(256);
    expect(decodeControl(bytes)?.event.case).toBe("displays");
    expect(decodeControl(new Uint8Array(262_145))).toBeUndefined();
  });
});
