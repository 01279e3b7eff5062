// The shared clipboard: items both ways, their limits, and when they are written or sent.
import { afterEach, describe, expect, it, vi } from "vitest";

import { ClipboardKind, create, CustomerClient, ParticipantKind, ParticipantStatus, SessionSnapshotSchema } from "../../src/proto";
import { clipboardGates } from "../../src/viewer/rules";
import {
  ClipboardAssembler,
  clipboardMessages,
  ClipboardSync,
  decodeClipboardMessage,
  encodeClipboardMessage,
  type ClipboardContent,
  webClipboard,
} from "../../src/viewer/clipboard";

function setup(local: ClipboardContent | undefined = undefined) {
  const sent: ReturnType<typeof decodeClipboardMessage>["message"][] = [];
  const writes: ClipboardContent[] = [];
  const flags = { focus: true, accepts: true, sends: true, failWrite: false, written: 0 };
  const clipboard = {
    content: local,
    async read() {
      return this.content;
    },
    async write(content: ClipboardContent) {
      if (flags.failWrite) throw new Error("denied");
      writes.push(content);
    },
  };
  const sync = new ClipboardSync({
    send: (bytes) => {
      sent.push(decodeClipboardMessage(bytes).message);
      return true;
    },
    clipboard,
    hasFocus: () => flags.focus,
    accepts: () => flags.accepts,
    sends: () => flags.sends,
    written: () => flags.written++,
  });
  sync.setShared(true);
  return { sync, sent, writes, flags, clipboard };
}

const start = (item: number, kind: ClipboardKind, size: number) => encodeClipboardMessage({ case: "start", value: { item, kind, size } });
const chunk = (item: number, data: Uint8Array, last: boolean) => encodeClipboardMessage({ case: "chunk", value: { item, data, last } });
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("items from the computer", { timeout: 30_000 }, () => {
  it("writes a whole text and a whole image to the local clipboard", async () => {
    const { sync, writes, flags } = setup();
    const text = "héllo\nworld";
    const bytes = new TextEncoder().encode(text);
    sync.receive(start(1, ClipboardKind.TEXT, bytes.length));
    sync.receive(chunk(1, bytes.subarray(0, 3), false));
    sync.receive(chunk(1, bytes.subarray(3), true));
    const png = new Uint8Array(40_000).fill(9);
    sync.receive(start(2, ClipboardKind.PNG, png.length));
    sync.receive(chunk(2, png.subarray(0, 32_768), false));
    sync.receive(chunk(2, png.subarray(32_768), true));
    await flush();
    expect(writes).toEqual([{ kind: "text", text }, { kind: "png", bytes: png }]);
    expect(flags.written).toBe(2);
  });

  it.each([
    ["a size over the text limit", [start(1, ClipboardKind.TEXT, 1_048_577), chunk(1, new Uint8Array(1), true)]],
    ["a size over the image limit", [start(1, ClipboardKind.PNG, 8_388_609), chunk(1, new Uint8Array(1), true)]],
    ["an unknown kind", [start(1, ClipboardKind.UNSPECIFIED, 1), chunk(1, new Uint8Array(1), true)]],
    ["fewer bytes than announced", [start(1, ClipboardKind.TEXT, 3), chunk(1, new Uint8Array([97, 98]), true)]],
    ["more bytes than announced", [start(1, ClipboardKind.TEXT, 1), chunk(1, new Uint8Array([97, 98]), true)]],
    ["a chunk of another item", [start(1, ClipboardKind.TEXT, 1), chunk(2, new Uint8Array([97]), true)]],
    ["a chunk without a start", [chunk(1, new Uint8Array([97]), true)]],
    ["text that is not UTF-8", [start(1, ClipboardKind.TEXT, 2), chunk(1, new Uint8Array([0xc3, 0x28]), true)]],
    ["an oversized message", [start(1, ClipboardKind.PNG, 40_000), new Uint8Array(32_833)]],
    ["a malformed message", [new Uint8Array([0xff])]],
  ])("drops %s", async (_what, messages) => {
    const { sync, writes } = setup();
    for (const m of messages) sync.receive(m);
    await flush();
    expect(writes).toEqual([]);
  });

  it("waits for focus, keeps the item after a failed write, and writes nothing once not accepted", async () => {
    const { sync, writes, flags } = setup();
    flags.focus = false;
    sync.receive(start(1, ClipboardKind.TEXT, 1));
    sync.receive(chunk(1, new Uint8Array([97]), true));
    await flush();
    expect(writes).toEqual([]);
    flags.focus = true;
    flags.failWrite = true;
    await sync.deliver();
    expect(sync.waiting).toEqual({ kind: "text", text: "a" });
    flags.failWrite = false;
    await sync.deliver();
    expect(writes).toEqual([{ kind: "text", text: "a" }]);

    flags.focus = false;
    sync.receive(start(2, ClipboardKind.TEXT, 1));
    sync.receive(chunk(2, new Uint8Array([98]), true));
    flags.accepts = false;
    flags.focus = true;
    await sync.deliver();
    expect(writes).toHaveLength(1);
  });
});

describe("a copy the person makes while the technician is idle", () => {
  // The console's gates as the viewer wires them, over a model the test moves along.
  function wired() {
    const model = {
      input: { holder: "t1", clipboardShared: true, restrictedTo: "" },
      snapshot: create(SessionSnapshotSchema, {
        clipboardAllowed: true,
        participants: [
          { participantId: "c1", kind: ParticipantKind.CUSTOMER, customerClient: CustomerClient.APP },
          { participantId: "t1", kind: ParticipantKind.TECHNICIAN, status: ParticipantStatus.APPROVED, canView: true, canControl: true },
        ],
      }),
    };
    const writes: ClipboardContent[] = [];
    const shown = { arrived: 0, focus: false };
    const gates = () => clipboardGates(model.snapshot, model.input, "t1");
    const sync = new ClipboardSync({
      send: () => true,
      clipboard: { read: async () => undefined, write: async (c) => void writes.push(c) },
      hasFocus: () => shown.focus,
      accepts: () => gates().accepts,
      sends: () => gates().sends,
      written: () => shown.arrived++,
    });
    sync.setShared(true);
    const copy = (item: number, text: string) => {
      const bytes = new TextEncoder().encode(text);
      sync.receive(start(item, ClipboardKind.TEXT, bytes.length));
      sync.receive(chunk(item, bytes, true));
    };
    return { model, writes, shown, sync, copy };
  }

  it("is taken after the lease lapsed and written, and shown, once the console has focus", async () => {
    const { model, writes, shown, sync, copy } = wired();
    model.input.holder = ""; // the technician has not moved for a while: the lease lapsed
    copy(1, "copied while idle");
    await flush();
    expect(writes).toEqual([]);
    shown.focus = true;
    await sync.focused();
    expect(writes).toEqual([{ kind: "text", text: "copied while idle" }]);
    expect(shown.arrived).toBe(1);

    // Another technician took the lease after the computer sent the copy here.
    model.input.holder = "t2";
    copy(2, "sent before t2 moved");
    await flush();
    expect(writes.at(-1)).toEqual({ kind: "text", text: "sent before t2 moved" });
  });

  it("is not taken once this technician may no longer control", async () => {
    const { model, writes, shown, copy } = wired();
    shown.focus = true;
    model.input.holder = "";
    model.snapshot.participants[1].canControl = false;
    copy(1, "not for a watcher");
    model.snapshot.participants[1].canControl = true;
    model.input.restrictedTo = "t2";
    copy(2, "input is someone else's");
    await flush();
    expect(writes).toEqual([]);
    expect(shown.arrived).toBe(0);
  });
});

describe("the technician's clipboard", { timeout: 30_000 }, () => {
  it("sends exactly 1 MiB of text in 32 chunks and nothing for one byte more", async () => {
    const { sync, sent, clipboard } = setup({ kind: "text", text: "a".repeat(1_048_576) });
    await sync.focused();
    expect(sent[0]).toMatchObject({ case: "start", value: { item: 1, kind: ClipboardKind.TEXT, size: 1_048_576 } });
    expect(sent.slice(1).map((m) => (m.value as { last: boolean }).last)).toEqual([...Array(31).fill(false), true]);
    sent.length = 0;
    clipboard.content = { kind: "text", text: "a".repeat(1_048_577) };
    await sync.focused();
    expect(sent).toEqual([]);
    expect(clipboardMessages(1, { kind: "png", bytes: new Uint8Array(8_388_609) })).toBeUndefined();
  });

  it("sends an empty text as a start and one empty last chunk, and an image as PNG", async () => {
    const { sync, sent, clipboard } = setup({ kind: "text", text: "" });
    await sync.focused();
    expect(sent).toMatchObject([
      { case: "start", value: { item: 1, kind: ClipboardKind.TEXT, size: 0 } },
      { case: "chunk", value: { item: 1, last: true } },
    ]);
    clipboard.content = { kind: "png", bytes: new Uint8Array([137, 80, 78, 71]) };
    await sync.focused();
    expect(sent.slice(2)).toMatchObject([
      { case: "start", value: { item: 2, kind: ClipboardKind.PNG, size: 4 } },
      { case: "chunk", value: { item: 2, last: true } },
    ]);
  });

  it("sends the same content once and never echoes what just arrived", async () => {
    const { sync, sent, clipboard } = setup({ kind: "text", text: "copied" });
    await sync.focused();
    await sync.focused();
    expect(sent).toHaveLength(2);
    sync.receive(start(1, ClipboardKind.TEXT, 4));
    sync.receive(chunk(1, new TextEncoder().encode("from"), true));
    clipboard.content = { kind: "text", text: "from" };
    await sync.focused();
    expect(sent).toHaveLength(2);
  });

  it("sends nothing while not shared, not allowed to send, or after a reset", async () => {
    const { sync, sent, flags } = setup({ kind: "text", text: "x" });
    flags.sends = false;
    await sync.focused();
    flags.sends = true;
    sync.reset();
    await sync.focused();
    expect(sent).toEqual([]);
    sync.setShared(true);
    await sync.focused();
    expect(sent).toHaveLength(2);
  });
});

describe("coming back to the console after copies on both sides", () => {
  afterEach(() => vi.unstubAllGlobals());

  // The page's wiring over a fake navigator.clipboard (text) and a fake "clipboard" channel.
  function page(local: string | undefined) {
    const api = {
      text: local,
      denied: false,
      async readText() {
        if (this.denied) throw new Error("NotAllowedError");
        return this.text ?? "";
      },
      async writeText(text: string) {
        this.text = text;
      },
    };
    vi.stubGlobal("navigator", { clipboard: api });
    const channel: Uint8Array[] = [];
    const shown = { focus: true, arrived: 0 };
    const sync = new ClipboardSync({
      send: (bytes) => {
        channel.push(bytes);
        return true;
      },
      clipboard: webClipboard(),
      hasFocus: () => shown.focus,
      accepts: () => true,
      sends: () => true,
      written: () => shown.arrived++,
    });
    sync.setShared(true);
    const sentTexts = () => {
      const assembler = new ClipboardAssembler();
      const out: string[] = [];
      for (const bytes of channel) {
        const whole = assembler.take(decodeClipboardMessage(bytes));
        if (whole?.kind === "text") out.push(whole.text);
      }
      return out;
    };
    const fromComputer = (item: number, text: string) => {
      const bytes = new TextEncoder().encode(text);
      sync.receive(start(item, ClipboardKind.TEXT, bytes.length));
      sync.receive(chunk(item, bytes, true));
    };
    // The window gets the focus (the page delivers), then the screen does (the page sends).
    const comeBack = async () => {
      shown.focus = true;
      await sync.deliver();
      await sync.focused();
    };
    return { api, sync, shown, sentTexts, fromComputer, comeBack };
  }

  it.each([
    // what the technician copied while away (the computer's copy arrived meanwhile), what their
    // clipboard holds afterwards, what went to the computer, and whether an arrival was shown
    { what: "a copy the technician made while away is newer", copiedAway: "mine, later", local: "mine, later", sent: ["before", "mine, later"], arrived: 0 },
    { what: "no copy while away: the computer's copy arrives", copiedAway: undefined, local: "the person's", sent: ["before"], arrived: 1 },
    { what: "the same text copied on both sides", copiedAway: "the person's", local: "the person's", sent: ["before"], arrived: 1 },
  ])("$what", async ({ copiedAway, local, sent, arrived }) => {
    const { api, shown, sentTexts, fromComputer, comeBack } = page("before");
    await comeBack(); // the technician worked on the screen: "before" went to the computer
    shown.focus = false; // and went to another window
    fromComputer(1, "the person's");
    await flush();
    if (copiedAway !== undefined) api.text = copiedAway;
    await comeBack();
    expect(api.text).toBe(local);
    expect(sentTexts()).toEqual(sent);
    expect(shown.arrived).toBe(arrived);
  });

  it("keeps the technician's newer copy when the window and the screen get the focus at once", async () => {
    const { api, sync, shown, sentTexts, fromComputer, comeBack } = page("before");
    await comeBack();
    shown.focus = false;
    fromComputer(1, "the person's");
    await flush();
    api.text = "mine, later";
    shown.focus = true;
    await Promise.all([sync.deliver(), sync.focused()]);
    await flush();
    expect(api.text).toBe("mine, later");
    expect(sentTexts()).toEqual(["before", "mine, later"]);
  });

  it("writes a copy that arrives while the console has the focus at once, and one that waited when the technician's clipboard is unknown", async () => {
    const { api, sync, shown, sentTexts, fromComputer, comeBack } = page("before");
    await comeBack();
    api.text = "copied in the console";
    fromComputer(1, "the person's, while looked at");
    await flush();
    expect(api.text).toBe("the person's, while looked at");
    expect(shown.arrived).toBe(1);

    // Never read here (the read is refused): the computer's copy is written as before.
    sync.reset();
    sync.setShared(true);
    api.denied = true;
    shown.focus = false;
    fromComputer(2, "the person's again");
    api.text = "unknown to the page";
    await comeBack();
    expect(api.text).toBe("the person's again");
    expect(sentTexts()).toEqual(["before"]);
  });
});
