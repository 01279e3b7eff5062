// The computer's displays as the viewer keeps them: the display list and who
// switched it, monitor-window tracks, preview pictures (small JPEGs) and the
// computer's cursor shape and position.
import {
  CursorShapeSchema,
  decodeMessage,
  DisplayPreviewSchema,
  WindowRefusalReason,
  type CursorAt,
  type CursorShape,
  type Displays,
  type Windows,
} from "../proto";

export type Result<T> = { ok: true; value: T } | { ok: false; error: string };

// ---- display list ----

export interface DisplayEntry {
  id: number;
  primary: boolean;
  width: number;
  height: number;
}

export interface DisplayList {
  list: DisplayEntry[];
  current: number;
  switchedBy: string;
}

export const MAX_DISPLAYS = 8;
export const EMPTY_DISPLAYS: DisplayList = { list: [], current: 0, switchedBy: "" };

export function displayListFrom(event: Displays): DisplayList {
  const seen = new Set<number>();
  const list: DisplayEntry[] = [];
  for (const d of [...event.displays].sort((a, b) => a.id - b.id)) {
    if (d.id === 0 || seen.has(d.id)) continue;
    seen.add(d.id);
    if (list.length < MAX_DISPLAYS) list.push({ id: d.id, primary: d.primary, width: d.width, height: d.height });
  }
  return { list, current: event.current, switchedBy: event.switchedByParticipantId };
}

export interface SwitchNotice {
  by: string;
  id: number;
}

// A switch someone else made, worth telling the technician about.
export function switchNotice(previous: DisplayList | undefined, next: DisplayList, me: string | undefined): SwitchNotice | undefined {
  if (!previous || previous.current === next.current) return undefined;
  if (next.switchedBy !== "" && next.switchedBy === me) return undefined;
  return { by: next.switchedBy, id: next.current };
}

export interface SwitchRights {
  held: boolean;
  approvedWithView: boolean;
  freeForAll: boolean;
  holder: string;
  me: string | undefined;
}

export function maySwitch(r: SwitchRights): boolean {
  return !r.held && r.approvedWithView && (r.freeForAll || r.holder === "" || r.holder === r.me);
}

// ---- monitor windows ----

export interface WindowsState {
  available: boolean;
  slow: boolean;
  tracks: Map<number, string>; // display -> media id
}

export const EMPTY_WINDOWS: WindowsState = { available: false, slow: false, tracks: new Map() };

export function windowsStateFrom(event: Windows): WindowsState {
  const tracks = new Map<number, string>();
  for (const t of event.tracks.slice(0, 2)) {
    if (t.display > 0 && t.mid.length >= 1 && t.mid.length <= 32) tracks.set(t.display, t.mid);
  }
  return { available: event.available, slow: event.slow, tracks };
}

export function windowRefusalKey(reason: WindowRefusalReason): string {
  switch (reason) {
    case WindowRefusalReason.LIMIT:
      return "view.windowRefusedLimit";
    case WindowRefusalReason.NO_HARDWARE:
      return "view.windowRefusedHardware";
    case WindowRefusalReason.SLOW_LINK:
      return "view.windowRefusedSlow";
    case WindowRefusalReason.NOT_ALLOWED:
      return "view.windowRefusedNotAllowed";
    default:
      return "view.windowRefused";
  }
}

// ---- previews ----

export const PREVIEW_MAX_BYTES = 65_536;

// Width and height from a JPEG's frame header; undefined when it has none.
export function jpegSize(bytes: Uint8Array): { width: number; height: number } | undefined {
  let at = 2;
  while (bytes.length - at >= 9) {
    if (bytes[at] !== 0xff) return undefined;
    const m = bytes[at + 1];
    if (m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc) {
      return { height: (bytes[at + 5] << 8) | bytes[at + 6], width: (bytes[at + 7] << 8) | bytes[at + 8] };
    }
    at += 2 + ((bytes[at + 2] << 8) | bytes[at + 3]);
  }
  return undefined;
}

export interface PreviewPicture {
  width: number;
  height: number;
  url: string;
}

export interface AcceptedPreview {
  display: number;
  width: number;
  height: number;
  jpeg: Uint8Array;
}

export function readPreview(bytes: Uint8Array): Result<AcceptedPreview> {
  if (bytes.length > PREVIEW_MAX_BYTES) return { ok: false, error: `preview exceeds ${PREVIEW_MAX_BYTES} bytes` };
  let p;
  try {
    p = decodeMessage(DisplayPreviewSchema, bytes);
  } catch {
    return { ok: false, error: "malformed preview" };
  }
  const jpeg = p.jpeg;
  const ok =
    p.display > 0 &&
    p.display <= 64 &&
    p.width > 0 &&
    p.width <= 320 &&
    p.height > 0 &&
    p.height <= 320 &&
    jpeg.length >= 2 &&
    jpeg[0] === 0xff &&
    jpeg[1] === 0xd8;
  const size = ok ? jpegSize(jpeg) : undefined;
  if (!size || size.width !== p.width || size.height !== p.height) return { ok: false, error: "malformed preview" };
  return { ok: true, value: { display: p.display, width: p.width, height: p.height, jpeg } };
}

// The latest preview picture of each display, as object URLs.
export class PreviewPictures {
  private readonly pictures = new Map<number, PreviewPicture>();

  constructor(
    private readonly show: (map: Map<number, PreviewPicture>) => void,
    private readonly makeUrl: (jpeg: Uint8Array) => string = (jpeg) =>
      URL.createObjectURL(new Blob([jpeg as Uint8Array<ArrayBuffer>], { type: "image/jpeg" })),
    private readonly revoke: (url: string) => void = (url) => URL.revokeObjectURL(url),
  ) {}

  take(bytes: Uint8Array): boolean {
    const read = readPreview(bytes);
    if (!read.ok) return false;
    const p = read.value;
    const old = this.pictures.get(p.display);
    if (!old && this.pictures.size >= MAX_DISPLAYS) return false;
    if (old) this.revoke(old.url);
    this.pictures.set(p.display, { width: p.width, height: p.height, url: this.makeUrl(p.jpeg) });
    this.show(new Map(this.pictures));
    return true;
  }

  clear(): void {
    for (const p of this.pictures.values()) this.revoke(p.url);
    this.pictures.clear();
    this.show(new Map());
  }
}

// ---- cursor ----

export const CURSOR_SHAPE_MAX_BYTES = 49_152;

export function validCursorShape(bytes: Uint8Array): Result<CursorShape> {
  if (bytes.length > CURSOR_SHAPE_MAX_BYTES) return { ok: false, error: `cursor shape exceeds ${CURSOR_SHAPE_MAX_BYTES} bytes` };
  let s: CursorShape;
  try {
    s = decodeMessage(CursorShapeSchema, bytes);
  } catch {
    return { ok: false, error: "malformed cursor shape" };
  }
  if (!s.inPicture && !s.hidden) {
    if (s.width < 1 || s.width > 96 || s.height < 1 || s.height > 96 || s.rgba.length !== s.width * s.height * 4) {
      return { ok: false, error: "cursor shape of the wrong size" };
    }
    if (s.hotX >= s.width || s.hotY >= s.height) return { ok: false, error: "cursor hot spot outside the shape" };
  }
  return { ok: true, value: s };
}

// FNV-1a, 32 bits.
export function fnv1a(bytes: Uint8Array): number {
  let h = 2166136261;
  for (const b of bytes) {
    h ^= b;
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export function cursorKey(s: CursorShape): string {
  return `${s.width}x${s.height}@${s.hotX},${s.hotY}#${fnv1a(s.rgba)}/${s.rgba.length}`;
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

// The letter-boxed picture inside an element's box.
export function shownPicture(box: Box, videoWidth: number, videoHeight: number): Box | undefined {
  if (box.width <= 0 || box.height <= 0 || videoWidth <= 0 || videoHeight <= 0) return undefined;
  const scale = Math.min(box.width / videoWidth, box.height / videoHeight);
  const width = videoWidth * scale;
  const height = videoHeight * scale;
  return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height };
}

export interface OverlayPlace {
  left: number;
  top: number;
  width: number;
  height: number;
}

// Where the remote cursor's image goes over the picture.
export function overlayPlace(
  picture: Box,
  at: { x: number; y: number },
  shape: { width: number; height: number; hotX: number; hotY: number },
  displayWidth: number,
  videoWidth: number,
): OverlayPlace {
  const px = picture.left + (at.x / 65535) * picture.width;
  const py = picture.top + (at.y / 65535) * picture.height;
  const u = picture.width / Math.max(1, displayWidth || videoWidth);
  return { left: px - shape.hotX * u, top: py - shape.hotY * u, width: shape.width * u, height: shape.height * u };
}

export interface CursorView {
  inPicture: boolean;
  hidden: boolean;
  shape: { url: string; width: number; height: number; hotX: number; hotY: number } | undefined;
  position: { x: number; y: number } | undefined;
}

// The computer's cursor as the viewer draws it: the shape (cached PNG data URLs)
// and position; the page decides between the overlay image and the local pointer.
export class CursorModel {
  state: CursorView = { inPicture: true, hidden: false, shape: undefined, position: undefined };
  private readonly cache = new Map<string, string>();

  constructor(private readonly makeUrl: (rgba: Uint8Array, width: number, height: number) => string) {}

  shape(s: CursorShape): void {
    let shape = this.state.shape;
    if (!s.inPicture && !s.hidden) {
      const key = cursorKey(s);
      let url = this.cache.get(key);
      if (url === undefined) {
        if (this.cache.size >= 32) this.cache.clear();
        url = this.makeUrl(s.rgba, s.width, s.height);
        this.cache.set(key, url);
      }
      shape = { url, width: s.width, height: s.height, hotX: s.hotX, hotY: s.hotY };
    }
    this.state = {
      inPicture: s.inPicture,
      hidden: s.hidden,
      shape,
      position: s.inPicture ? undefined : this.state.position,
    };
  }

  place(at: CursorAt): void {
    this.state = { ...this.state, position: { x: Math.min(at.x, 65535), y: Math.min(at.y, 65535) } };
  }

  reset(): void {
    this.state = { inPicture: true, hidden: false, shape: undefined, position: undefined };
  }

  // The CSS cursor of the picture while the technician controls it.
  cssCursor(controlling: boolean): string {
    const s = this.state;
    if (s.inPicture || !controlling) return "";
    if (s.hidden) return "none";
    if (s.shape) return `url("${s.shape.url}") ${s.shape.hotX} ${s.shape.hotY}, auto`;
    return "";
  }

  overlayShown(controlling: boolean): boolean {
    const s = this.state;
    return !s.inPicture && !s.hidden && !controlling && s.shape !== undefined && s.position !== undefined;
  }
}

// A PNG data URL of RGBA pixels, through a canvas.
export function rgbaDataUrl(rgba: Uint8Array, width: number, height: number): string {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d");
  if (!ctx) return "";
  const image = ctx.createImageData(width, height);
  image.data.set(rgba);
  ctx.putImageData(image, 0, 0);
  return canvas.toDataURL("image/png");
}
