import { describe, expect, it } from "vitest";

import { create, CursorShapeSchema, DisplayPreviewSchema, DisplaysSchema, encodeMessage, WindowRefusalReason, WindowsSchema } from "../../src/proto";
import {
  CursorModel,
  cursorKey,
  displayListFrom,
  fnv1a,
  jpegSize,
  maySwitch,
  overlayPlace,
  PreviewPictures,
  readPreview,
  switchNotice,
  validCursorShape,
  windowRefusalKey,
  windowsStateFrom,
} from "../../src/viewer/displays";

// A JPEG start: SOI, an APP0 segment of 16 bytes, then a baseline frame header.
function jpeg(width: number, height: number, marker = 0xc0): Uint8Array {
  return new Uint8Array([
    0xff, 0xd8,
    0xff, 0xe0, 0x00, 0x10, ...new Array(14).fill(0),
    0xff, marker, 0x00, 0x11, 0x08, height >> 8, height & 255, width >> 8, width & 255, 0x03,
  ]);
}

const preview = (display: number, width: number, height: number, bytes = jpeg(width, height)) =>
  encodeMessage(DisplayPreviewSchema, create(DisplayPreviewSchema, { display, width, height, jpeg: bytes }));

describe("display list", () => {
  it("sorts, skips id 0 and repeats, keeps at most 8", () => {
    const list = displayListFrom(
      create(DisplaysSchema, {
        displays: [{ id: 0 }, { id: 3, width: 10 }, { id: 1, primary: true }, { id: 3 }],
        current: 1,
        switchedByParticipantId: "p",
      }),
    );
    expect(list.list.map((d) => d.id)).toEqual([1, 3]);
    expect(list).toMatchObject({ current: 1, switchedBy: "p" });
    const many = displayListFrom(create(DisplaysSchema, { displays: Array.from({ length: 12 }, (_, i) => ({ id: i + 1 })) }));
    expect(many.list).toHaveLength(8);
  });

  it.each([
    ["the first list", undefined, 2, "other", false],
    ["no change", 1, 1, "other", false],
    ["someone else switched", 1, 2, "other", true],
    ["the computer switched", 1, 2, "", true],
    ["I switched", 1, 2, "me", false],
  ])("switch notice: %s", (_name, before, after, by, shown) => {
    const prev = before === undefined ? undefined : { list: [], current: before, switchedBy: "" };
    const notice = switchNotice(prev, { list: [], current: after, switchedBy: by }, "me");
    expect(notice !== undefined).toBe(shown);
  });

  it.each([
    [{ held: false, approvedWithView: true, freeForAll: false, holder: "", me: "me" }, true],
    [{ held: false, approvedWithView: true, freeForAll: false, holder: "me", me: "me" }, true],
    [{ held: false, approvedWithView: true, freeForAll: false, holder: "bo", me: "me" }, false],
    [{ held: false, approvedWithView: true, freeForAll: true, holder: "bo", me: "me" }, true],
    [{ held: true, approvedWithView: true, freeForAll: true, holder: "", me: "me" }, false],
    [{ held: false, approvedWithView: false, freeForAll: true, holder: "", me: "me" }, false],
  ])("switching allowed %#", (rights, allowed) => {
    expect(maySwitch(rights)).toBe(allowed);
  });
});

describe("window tracks", () => {
  it("takes the first two valid tracks and names refusals", () => {
    const w = windowsStateFrom(
      create(WindowsSchema, {
        available: true,
        tracks: [{ display: 2, mid: "3" }, { display: 0, mid: "4" }, { display: 3, mid: "5" }],
      }),
    );
    expect([...w.tracks]).toEqual([[2, "3"]]);
    const long = windowsStateFrom(create(WindowsSchema, { tracks: [{ display: 2, mid: "x".repeat(33) }] }));
    expect(long.tracks.size).toBe(0);
    expect(windowRefusalKey(WindowRefusalReason.SLOW_LINK)).toBe("view.windowRefusedSlow");
    expect(windowRefusalKey(WindowRefusalReason.UNSPECIFIED)).toBe("view.windowRefused");
  });
});

describe("previews", () => {
  it("reads the frame header's size past other segments", () => {
    expect(jpegSize(jpeg(320, 180))).toEqual({ width: 320, height: 180 });
    expect(jpegSize(jpeg(320, 180, 0xc2))).toEqual({ width: 320, height: 180 });
    expect(jpegSize(jpeg(320, 180, 0xc4))).toBeUndefined(); // a Huffman table is skipped, nothing follows
  });

  it.each([
    ["a good one", preview(2, 160, 90), true],
    ["321 pixels wide", preview(2, 321, 200), false],
    ["a header of another size", preview(2, 160, 90, jpeg(160, 91)), false],
    ["display 0", preview(0, 160, 90), false],
    ["display 65", preview(65, 160, 90), false],
    ["not a JPEG", preview(2, 160, 90, new Uint8Array([1, 2, 3])), false],
    ["too long", new Uint8Array(65_537), false],
  ])("%s", (_name, bytes, ok) => {
    expect(readPreview(bytes).ok).toBe(ok);
  });

  it("replaces and revokes object URLs and refuses a ninth display", () => {
    let n = 0;
    const revoked: string[] = [];
    let shown = new Map();
    const p = new PreviewPictures((m) => (shown = m), () => `u${++n}`, (u) => revoked.push(u));
    for (let d = 1; d <= 8; d++) expect(p.take(preview(d, 16, 9))).toBe(true);
    expect(p.take(preview(9, 16, 9))).toBe(false);
    expect(p.take(preview(1, 16, 9))).toBe(true);
    expect(revoked).toEqual(["u1"]);
    expect(shown.get(1).url).toBe("u9");
    p.clear();
    expect(revoked).toHaveLength(9);
    expect(shown.size).toBe(0);
  });
});

describe("cursor", () => {
  const shape = (extra: object) => encodeMessage(CursorShapeSchema, create(CursorShapeSchema, extra));
  it.each([
    ["a 2x2 shape", { width: 2, height: 2, hotX: 1, hotY: 1, rgba: new Uint8Array(16) }, true],
    ["in the picture, no pixels", { inPicture: true }, true],
    ["hidden", { hidden: true }, true],
    ["97 pixels wide", { width: 97, height: 1, rgba: new Uint8Array(97 * 4) }, false],
    ["pixels that do not fit", { width: 2, height: 2, rgba: new Uint8Array(15) }, false],
    ["hot spot outside", { width: 2, height: 2, hotX: 2, rgba: new Uint8Array(16) }, false],
  ])("%s", (_name, fields, ok) => {
    expect(validCursorShape(shape(fields)).ok).toBe(ok);
  });

  it("hashes with FNV-1a and caches shapes by key", () => {
    expect(fnv1a(new Uint8Array())).toBe(2166136261);
    expect(fnv1a(new TextEncoder().encode("a"))).toBe(0xe40c292c);
    let made = 0;
    const model = new CursorModel(() => `png${++made}`);
    const s = create(CursorShapeSchema, { width: 2, height: 2, hotX: 1, hotY: 0, rgba: new Uint8Array(16) });
    model.shape(s);
    model.place({ $typeName: "velmarquin.input.v1.CursorAt", x: 70000, y: 5 } as never);
    model.shape(s);
    expect(made).toBe(1);
    expect(model.state.position).toEqual({ x: 65535, y: 5 });
    expect(cursorKey(s)).toContain("2x2@1,0");
    expect(model.overlayShown(false)).toBe(true);
    expect(model.overlayShown(true)).toBe(false);
    expect(model.cssCursor(true)).toBe('url("png1") 1 0, auto');
    model.shape(create(CursorShapeSchema, { inPicture: true }));
    expect(model.state.position).toBeUndefined();
    expect(model.cssCursor(true)).toBe("");
  });

  it("places the overlay by the display's scale", () => {
    const place = overlayPlace({ left: 0, top: 0, width: 960, height: 540 }, { x: 65535, y: 0 }, { width: 32, height: 32, hotX: 4, hotY: 2 }, 1920, 1280);
    expect(place).toEqual({ left: 958, top: -1, width: 16, height: 16 });
  });
});
