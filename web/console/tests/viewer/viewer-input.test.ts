import { describe, expect, it } from "vitest";

import { Button, decodeMessage, InputEventSchema, type InputEvent } from "../../src/proto";
import { encodeInput, picturePosition, producedText, textChunks, usageOf, ViewerInput, wheelPixels, type KeyRecord } from "../../src/viewer/input";

function harness(open = true) {
  const sent: { label: string; event: InputEvent }[] = [];
  const frames: (() => void)[] = [];
  const input = new ViewerInput(
    (label, bytes) => {
      if (!open) return false;
      sent.push({ label, event: decodeMessage(InputEventSchema, bytes) });
      return true;
    },
    (cb) => frames.push(cb),
  );
  const cases = () => sent.map((s) => s.event.event.case);
  return { input, sent, frames, cases };
}

const key = (code: string, k: string, extra: Partial<KeyRecord> = {}, altGraph = false): KeyRecord => ({
  code,
  key: k,
  ctrlKey: false,
  altKey: false,
  metaKey: false,
  repeat: false,
  isComposing: false,
  getModifierState: (name) => name === "AltGraph" && altGraph,
  ...extra,
});

describe("keys as HID usages", () => {
  it.each([
    ["KeyA", 4], ["KeyZ", 29], ["Digit1", 30], ["Digit9", 38], ["Digit0", 39], ["F1", 58], ["F12", 69], ["F13", 104],
    ["F24", 115], ["Numpad1", 89], ["Numpad9", 97], ["Numpad0", 98], ["Enter", 40], ["Backslash", 49], ["Semicolon", 51],
    ["CapsLock", 57], ["PageDown", 78], ["ArrowUp", 82], ["NumpadEqual", 103], ["IntlBackslash", 100], ["IntlRo", 135],
    ["NonConvert", 139], ["AudioVolumeDown", 129], ["ControlLeft", 224], ["MetaRight", 231], ["OSLeft", 227], ["OSRight", 231],
  ])("%s -> %i", (code, usage) => {
    expect(usageOf(code)).toBe(usage);
  });

  it.each(["Fn", "", "toString", "KeyÄ", "F25", "Lang1"])("%j has no usage", (code) => {
    expect(usageOf(code)).toBeUndefined();
  });

  it("sends a held key's repeats as key-downs and one key-up", () => {
    const { input, sent } = harness();
    input.keyDown(key("KeyA", "a"), false);
    input.keyDown(key("KeyA", "a", { repeat: true }), false);
    input.keyDown(key("KeyA", "a", { repeat: true }), false);
    expect(input.keyUp({ code: "KeyA" })).toBe(true);
    expect(input.keyUp({ code: "KeyA" })).toBe(false);
    expect(sent.map((s) => s.event.event.value)).toMatchObject([
      { usage: 4, down: true }, { usage: 4, down: true }, { usage: 4, down: true }, { usage: 4, down: false },
    ]);
    expect(sent.map((s) => s.event.seq)).toEqual([1n, 2n, 3n, 4n]);
  });

  it("leaves composing keys and keys without a usage alone", () => {
    const { input, sent } = harness();
    expect(input.keyDown(key("KeyA", "a", { isComposing: true }), false)).toBe(false);
    expect(input.keyDown(key("Fn", ""), false)).toBe(false);
    expect(sent).toEqual([]);
  });
});

describe("text mode", () => {
  it.each([
    ["a letter", key("KeyA", "a"), "a"],
    ["AltGraph's euro sign", key("KeyE", "€", { ctrlKey: true, altKey: true }, true), "€"],
    ["Ctrl+C", key("KeyC", "c", { ctrlKey: true }), undefined],
    ["Alt+x", key("KeyX", "x", { altKey: true }), undefined],
    ["Meta+v", key("KeyV", "v", { metaKey: true }), undefined],
    ["Enter", key("Enter", "Enter"), undefined],
    ["a control character", key("KeyA", "\u0085"), undefined],
    ["an emoji (one code point)", key("KeyA", "😀"), "😀"],
  ])("%s", (_name, k, text) => {
    expect(producedText(k)).toBe(text);
  });

  it("sends typed text as Text and other keys as keys", () => {
    const { input, sent } = harness();
    input.keyDown(key("KeyE", "€", { ctrlKey: true, altKey: true }, true), true);
    input.keyDown(key("Enter", "Enter"), true);
    expect(sent.map((s) => s.event.event)).toMatchObject([
      { case: "text", value: { text: "€" } },
      { case: "key", value: { usage: 40, down: true } },
    ]);
  });

  it.each([
    ["100 letters", "x".repeat(100), [64, 36]],
    ["100 emoji", "😀".repeat(100), [58, 42]],
    ["nothing", "", []],
  ])("cuts %s into chunks", (_name, text, sizes) => {
    expect(textChunks(text).map((c) => [...c].length)).toEqual(sizes);
  });

  it("refuses a Text event of 65 code points and an event over 256 bytes", () => {
    expect(() => encodeInput(1n, { case: "text", value: { text: "x".repeat(65) } })).toThrow("text exceeds 64 characters");
    expect(() => encodeInput(1n, { case: "text", value: { text: "😀".repeat(64) } })).toThrow("input event exceeds 256 bytes");
  });
});

describe("pointer", () => {
  const box = { left: 100, top: 50, width: 800, height: 600 }; // a 1600x900 picture: letter-boxed top and bottom
  it.each([
    ["the top-left corner", 100, 125, false, { x: 0, y: 0 }],
    ["the centre", 500, 350, false, { x: 32768, y: 32768 }],
    ["the bottom-right corner", 900, 575, false, { x: 65535, y: 65535 }],
    ["the black bar above", 500, 100, false, undefined],
    ["the black bar above, clamped", 500, 100, true, { x: 32768, y: 0 }],
  ])("%s", (_name, x, y, clamp, expected) => {
    expect(picturePosition(box, 1600, 900, x, y, clamp)).toEqual(expected);
  });

  it("has no position before the picture has a size", () => {
    expect(picturePosition(box, 0, 0, 500, 350, true)).toBeUndefined();
  });

  it("sends the newest move once per frame on the pointer channel, with the current display", () => {
    const { input, sent, frames } = harness();
    input.setDisplay(2);
    input.move({ x: 1, y: 1 });
    input.move({ x: 2, y: 2 });
    expect(frames).toHaveLength(1);
    frames.shift()!();
    expect(sent).toHaveLength(1);
    expect(sent[0].label).toBe("pointer");
    expect(sent[0].event.event).toMatchObject({ case: "pointerMove", value: { position: { x: 2, y: 2, display: 2 } } });
  });

  it("sends a button only when its state changes, and drops the pending move", () => {
    const { input, sent, frames } = harness();
    input.move({ x: 5, y: 5 });
    expect(input.button(Button.LEFT, true, { x: 5, y: 5 })).toBe(true);
    expect(input.button(Button.LEFT, true, { x: 5, y: 5 })).toBe(false);
    frames.shift()!();
    expect(sent.map((s) => [s.label, s.event.event.case])).toEqual([["input", "pointerButton"]]);
    expect(input.holding).toBe(true);
    input.releaseAll();
    expect(input.holding).toBe(false);
    expect(sent.at(-1)!.event.event.case).toBe("releaseAll");
  });

  it("keeps wheel remainders: two half-pixel steps send one", () => {
    const { input, sent } = harness();
    input.scroll(0, wheelPixels(0.5, 0), { x: 0, y: 0 });
    expect(sent).toEqual([]);
    input.scroll(0, wheelPixels(0.5, 0), { x: 0, y: 0 });
    expect(sent.map((s) => s.event.event.value)).toMatchObject([{ dx: 0, dy: 1 }]);
    expect(input.wheel.dy).toBeCloseTo(0.2);
    expect(wheelPixels(1, 1)).toBe(40);
    expect(wheelPixels(-1, 2)).toBe(-120);
  });

  it("starts numbering at 1 again after a reset and reports a closed channel", () => {
    const { input, sent } = harness();
    input.selectDisplay(2);
    input.reset();
    input.setPreviews(true);
    expect(sent.map((s) => s.event.seq)).toEqual([1n, 1n]);
    expect(harness(false).input.openWindow(1)).toBe(false);
  });
});
