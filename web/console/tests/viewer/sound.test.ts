// The sound notes after each state change, and the stored volume.
import { describe, expect, it } from "vitest";

import { allowedSoundStream, DEFAULT_SOUND_VIEW, hearSound, loadVolume, soundChanged, stopSound, storeVolume, type SoundState, type SoundView } from "../../src/viewer/sound";

const S = (over: Partial<SoundState>): SoundState => ({ available: true, allowed: false, asking: false, listeners: [], notShown: false, ...over });

function run(steps: (SoundState | "hear" | "stop")[], send = () => true): SoundView {
  let view = DEFAULT_SOUND_VIEW;
  for (const step of steps) {
    if (step === "hear") view = hearSound(view, send);
    else if (step === "stop") view = stopSound(view, send);
    else view = soundChanged(view, step);
  }
  return view;
}

describe("sound notes", () => {
  it.each([
    ["declined after asking", [S({}), "hear", S({ asking: true }), S({})], "declined"],
    ["the question not shown", ["hear", S({ asking: true }), S({ notShown: true })], "notShown"],
    ["asking ends with sound no longer available", ["hear", S({ asking: true }), S({ available: false })], "notAllowed"],
    ["the technician cancels its own question", ["hear", S({ asking: true }), "stop", S({})], undefined],
    ["stopped at the computer", [S({ allowed: true }), S({})], "stopped"],
    ["stopped because sound went away", [S({ allowed: true }), S({ available: false })], "notAllowed"],
    ["stopped by the technician", [S({ allowed: true }), "stop", S({})], undefined],
    ["the note stays over an unrelated change", [S({ allowed: true }), S({}), S({ listeners: ["x"] })], "stopped"],
    ["the note clears when asking again", [S({ allowed: true }), S({}), S({ asking: true })], undefined],
    ["the own-stop mark is cleared by the next change", [S({ allowed: true }), "stop", S({}), S({ allowed: true }), S({})], "stopped"],
  ] as const)("%s", (_what, steps, note) => {
    expect(run(steps as unknown as (SoundState | "hear" | "stop")[]).note).toBe(note);
  });

  it("notes notAllowed when the request cannot be sent", () => {
    expect(hearSound(DEFAULT_SOUND_VIEW, () => false).note).toBe("notAllowed");
  });
});

describe("the sound stream played and recorded", () => {
  const stream = { id: "sound" } as unknown as MediaStream;
  it.each([
    ["before anyone asked", S({}), undefined],
    ["while the computer asks the person", S({ asking: true }), undefined],
    ["allowed", S({ allowed: true }), stream],
    ["others hear, this technician does not", S({ listeners: ["other"] }), undefined],
    ["stopped or declined", S({ notShown: true }), undefined],
    ["no longer available", S({ available: false }), undefined],
  ] as const)("%s", (_what, state, expected) => {
    expect(allowedSoundStream(state, stream)).toBe(expected);
  });
  it("has nothing to play without a stream", () => expect(allowedSoundStream(S({ allowed: true }), undefined)).toBeUndefined());
});

describe("volume", () => {
  const store = (value: string | null) => {
    const map = new Map<string, string>(value === null ? [] : [["vq.soundVolume", value]]);
    return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v), map };
  };
  it.each([
    [null, 1],
    ["0", 0],
    ["0.35", 0.35],
    ["1", 1],
    ["1.5", 1],
    ["-0.1", 1],
    ["loud", 1],
    ["", 1],
  ])("stored %j reads as %d", (value, volume) => expect(loadVolume(store(value))).toBe(volume));

  it("stores the volume", () => {
    const s = store(null);
    storeVolume(0.45, s);
    expect(s.map.get("vq.soundVolume")).toBe("0.45");
  });
});
