// The technician's mouse, wheel and keys as InputEvent messages for the shared
// computer, and the viewer's requests (display switch, previews, windows,
// privacy, recording, sound, cursor drawing). Pointer moves go on "pointer"
// (unordered, no retransmission), everything else on "input".
import { Button, create, encodeMessage, InputEventSchema, type InputEvent, type MessageInitShape } from "../proto";

export type InputCase = MessageInitShape<typeof InputEventSchema>["event"];

export interface Position {
  x: number;
  y: number;
  display: number;
}

export interface KeyRecord {
  code: string;
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  repeat: boolean;
  isComposing: boolean;
  getModifierState(name: string): boolean;
}

export const TEXT_MAX_CODE_POINTS = 64;
export const TEXT_CHUNK_BYTES = 232;
export const INPUT_EVENT_MAX_BYTES = 256;

// Physical key codes of the web platform -> USB HID keyboard-page usages.
const USAGES: Record<string, number> = (() => {
  const map: Record<string, number> = {};
  for (let i = 0; i < 26; i++) map[`Key${String.fromCharCode(65 + i)}`] = 4 + i;
  for (let i = 1; i <= 9; i++) map[`Digit${i}`] = 29 + i;
  map.Digit0 = 39;
  for (let i = 1; i <= 12; i++) map[`F${i}`] = 57 + i;
  for (let i = 13; i <= 24; i++) map[`F${i}`] = 104 + (i - 13);
  for (let i = 1; i <= 9; i++) map[`Numpad${i}`] = 88 + i;
  map.Numpad0 = 98;
  Object.assign(map, {
    Enter: 40, Escape: 41, Backspace: 42, Tab: 43, Space: 44, Minus: 45, Equal: 46, BracketLeft: 47, BracketRight: 48,
    Backslash: 49, Semicolon: 51, Quote: 52, Backquote: 53, Comma: 54, Period: 55, Slash: 56, CapsLock: 57,
    PrintScreen: 70, ScrollLock: 71, Pause: 72, Insert: 73, Home: 74, PageUp: 75, Delete: 76, End: 77, PageDown: 78,
    ArrowRight: 79, ArrowLeft: 80, ArrowDown: 81, ArrowUp: 82,
    NumLock: 83, NumpadDivide: 84, NumpadMultiply: 85, NumpadSubtract: 86, NumpadAdd: 87, NumpadEnter: 88,
    NumpadDecimal: 99, NumpadEqual: 103,
    IntlBackslash: 100, ContextMenu: 101, IntlRo: 135, KanaMode: 136, IntlYen: 137, Convert: 138, NonConvert: 139,
    AudioVolumeMute: 127, AudioVolumeUp: 128, AudioVolumeDown: 129,
    ControlLeft: 224, ShiftLeft: 225, AltLeft: 226, MetaLeft: 227, ControlRight: 228, ShiftRight: 229, AltRight: 230,
    MetaRight: 231, OSLeft: 227, OSRight: 231,
  });
  return map;
})();

export function usageOf(code: string): number | undefined {
  return Object.prototype.hasOwnProperty.call(USAGES, code) ? USAGES[code] : undefined;
}

const BUTTONS: Record<number, Button> = {
  0: Button.LEFT,
  1: Button.MIDDLE,
  2: Button.RIGHT,
  3: Button.BACK,
  4: Button.FORWARD,
};

export function buttonOf(webButton: number): Button | undefined {
  return BUTTONS[webButton];
}

// Wheel deltas in pixels, by the event's delta mode.
export function wheelPixels(delta: number, mode: number): number {
  return mode === 1 ? delta * 40 : mode === 2 ? delta * 120 : delta * 1.2;
}

// A point of the page on the letter-boxed picture, as 0..65535 on each axis.
export function picturePosition(
  box: { left: number; top: number; width: number; height: number },
  videoWidth: number,
  videoHeight: number,
  clientX: number,
  clientY: number,
  clamp: boolean,
): { x: number; y: number } | undefined {
  if (box.width <= 0 || box.height <= 0 || videoWidth <= 0 || videoHeight <= 0) return undefined;
  const scale = Math.min(box.width / videoWidth, box.height / videoHeight);
  const shownWidth = videoWidth * scale;
  const shownHeight = videoHeight * scale;
  let s = (clientX - (box.left + (box.width - shownWidth) / 2)) / shownWidth;
  let t = (clientY - (box.top + (box.height - shownHeight) / 2)) / shownHeight;
  if (s < 0 || s > 1 || t < 0 || t > 1) {
    if (!clamp) return undefined;
    s = Math.min(1, Math.max(0, s));
    t = Math.min(1, Math.max(0, t));
  }
  return { x: Math.round(s * 65535), y: Math.round(t * 65535) };
}

// The text a key types in text mode, or undefined when it goes as a key.
export function producedText(k: KeyRecord): string | undefined {
  if (k.metaKey) return undefined;
  const altGraph = k.getModifierState("AltGraph");
  if ((k.ctrlKey || k.altKey) && !altGraph) return undefined;
  const points = [...k.key];
  if (points.length !== 1) return undefined;
  const c = points[0].codePointAt(0)!;
  if (c < 32 || (c >= 127 && c <= 159)) return undefined;
  return k.key;
}

// Text cut into pieces of at most 64 code points and 232 UTF-8 bytes.
export function textChunks(text: string): string[] {
  const chunks: string[] = [];
  let chunk = "";
  let points = 0;
  let bytes = 0;
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    const size = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (points + 1 > TEXT_MAX_CODE_POINTS || bytes + size > TEXT_CHUNK_BYTES) {
      chunks.push(chunk);
      chunk = "";
      points = 0;
      bytes = 0;
    }
    chunk += ch;
    points += 1;
    bytes += size;
  }
  if (chunk !== "") chunks.push(chunk);
  return chunks;
}

export class InputError extends Error {}

// Encodes one event; throws InputError when the computer would refuse it.
export function encodeInput(seq: bigint, event: InputCase): Uint8Array {
  if (event?.case === "text" && [...(event.value.text ?? "")].length > TEXT_MAX_CODE_POINTS) {
    throw new InputError(`text exceeds ${TEXT_MAX_CODE_POINTS} characters`);
  }
  const bytes = encodeMessage(InputEventSchema, create(InputEventSchema, { seq, event }) as InputEvent);
  if (bytes.length > INPUT_EVENT_MAX_BYTES) throw new InputError(`input event exceeds ${INPUT_EVENT_MAX_BYTES} bytes`);
  return bytes;
}

export class ViewerInput {
  seq = 0n;
  readonly keys = new Set<number>();
  readonly buttons = new Set<Button>();
  pending: Position | undefined;
  scheduled = false;
  wheel = { dx: 0, dy: 0 };
  display = 0;

  constructor(
    private readonly send: (label: string, bytes: Uint8Array) => boolean,
    private readonly schedule: (callback: () => void) => void = (cb) => requestAnimationFrame(() => cb()),
  ) {}

  emit(label: string, event: InputCase): boolean {
    this.seq += 1n;
    let bytes: Uint8Array;
    try {
      bytes = encodeInput(this.seq, event);
    } catch {
      return false;
    }
    return this.send(label, bytes);
  }

  private at(position: { x: number; y: number }, display?: number): Position {
    return { x: position.x, y: position.y, display: display ?? this.display };
  }

  move(position: { x: number; y: number }, display?: number): void {
    this.pending = this.at(position, display);
    if (this.scheduled) return;
    this.scheduled = true;
    this.schedule(() => {
      this.scheduled = false;
      this.flushMove();
    });
  }

  flushMove(): void {
    const p = this.pending;
    this.pending = undefined;
    if (p) this.emit("pointer", { case: "pointerMove", value: { position: p } });
  }

  moveNow(position: { x: number; y: number }, display: number): boolean {
    return this.emit("pointer", { case: "pointerMove", value: { position: this.at(position, display) } });
  }

  button(button: Button, down: boolean, position: { x: number; y: number }, display?: number): boolean {
    if (down === this.buttons.has(button)) return false;
    if (down) this.buttons.add(button);
    else this.buttons.delete(button);
    this.pending = undefined;
    return this.emit("input", { case: "pointerButton", value: { button, down, position: this.at(position, display) } });
  }

  scroll(dx: number, dy: number, position: { x: number; y: number }, display?: number): boolean {
    this.wheel.dx += dx;
    this.wheel.dy += dy;
    const ix = Math.trunc(this.wheel.dx);
    const iy = Math.trunc(this.wheel.dy);
    if (ix === 0 && iy === 0) return false;
    this.wheel.dx -= ix;
    this.wheel.dy -= iy;
    return this.emit("input", { case: "wheel", value: { dx: ix, dy: iy, position: this.at(position, display) } });
  }

  keyDown(k: KeyRecord, textMode: boolean): boolean {
    if (k.isComposing) return false;
    if (textMode) {
      const text = producedText(k);
      if (text !== undefined) {
        this.text(text);
        return true;
      }
    }
    const usage = usageOf(k.code);
    if (usage === undefined) return false;
    this.keys.add(usage);
    this.emit("input", { case: "key", value: { usage, down: true } });
    return true;
  }

  keyUp(k: { code: string }): boolean {
    const usage = usageOf(k.code);
    if (usage === undefined || !this.keys.has(usage)) return false;
    this.keys.delete(usage);
    this.emit("input", { case: "key", value: { usage, down: false } });
    return true;
  }

  text(s: string): void {
    for (const chunk of textChunks(s)) this.emit("input", { case: "text", value: { text: chunk } });
  }

  releaseAll(): boolean {
    this.pending = undefined;
    this.keys.clear();
    this.buttons.clear();
    return this.emit("input", { case: "releaseAll", value: {} });
  }

  get holding(): boolean {
    return this.keys.size > 0 || this.buttons.size > 0;
  }

  selectDisplay(id: number): boolean {
    return this.emit("input", { case: "selectDisplay", value: { id } });
  }
  setPreviews(on: boolean): boolean {
    return this.emit("input", { case: "setPreviews", value: { on } });
  }
  openWindow(display: number): boolean {
    return this.emit("input", { case: "openWindow", value: { display } });
  }
  closeWindow(display: number): boolean {
    return this.emit("input", { case: "closeWindow", value: { display } });
  }
  setPrivacy(on: boolean): boolean {
    return this.emit("input", { case: "setPrivacy", value: { on } });
  }
  setRecording(on: boolean): boolean {
    return this.emit("input", { case: "setRecording", value: { on } });
  }
  setSound(on: boolean): boolean {
    return this.emit("input", { case: "setSound", value: { on } });
  }
  drawCursorHere(): boolean {
    return this.emit("input", { case: "setCursor", value: { local: true } });
  }

  reset(): void {
    this.seq = 0n;
    this.keys.clear();
    this.buttons.clear();
    this.pending = undefined;
    this.wheel = { dx: 0, dy: 0 };
  }

  dropQueued(): void {
    this.pending = undefined;
    this.wheel = { dx: 0, dy: 0 };
  }

  setDisplay(id: number): void {
    this.display = id;
  }
}
