// Mends of the session viewer: which predicate gates the clipboard, a files engine that starts
// over on a new files channel, a clipboard without an API, and the chat log's style.
import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, it, vi } from "vitest";

import { create, CustomerClient, ParticipantKind, ParticipantStatus, SessionSnapshotSchema } from "../../src/proto";
import { webClipboard } from "../../src/viewer/clipboard";
import { autoStartRecording, clipboardGates, recordingPossible, recordingSize } from "../../src/viewer/rules";
import { encodeFileMessage, FileTransfers, type FileTransferState } from "../../src/viewer/transfers";

const snapshot = (clipboardAllowed: boolean, customerClient: CustomerClient, me: { status?: ParticipantStatus; canControl?: boolean } = {}) =>
  create(SessionSnapshotSchema, {
    clipboardAllowed,
    participants: [
      { participantId: "c1", kind: ParticipantKind.CUSTOMER, customerClient },
      { participantId: "t1", kind: ParticipantKind.TECHNICIAN, status: ParticipantStatus.APPROVED, canView: true, canControl: true, ...me },
    ],
  });

describe("clipboard gates", () => {
  const shared = { holder: "t1", clipboardShared: true, restrictedTo: "" };
  const app = snapshot(true, CustomerClient.APP);
  // The computer sends a copy to the lease holder, else to the last holder: what arrives is this
  // technician's whoever the console last heard holds the lease.
  it.each([
    ["all given, holding the lease", app, shared, "t1", true, true],
    ["another technician took the lease since", app, { ...shared, holder: "t2" }, "t1", true, true],
    ["the lease lapsed (the last holder gets the copy)", app, { ...shared, holder: "" }, "t1", true, true],
    ["input restricted to this technician", app, { ...shared, restrictedTo: "t1" }, "t1", true, true],
    ["input restricted to someone else: nothing either way", app, { ...shared, restrictedTo: "t2" }, "t1", false, false],
    ["control taken away: nothing written here", snapshot(true, CustomerClient.APP, { canControl: false }), shared, "t1", false, true],
    ["not approved (any more)", snapshot(true, CustomerClient.APP, { status: ParticipantStatus.PENDING }), shared, "t1", false, true],
    ["own id not known yet", app, { ...shared, holder: "" }, undefined, false, false],
    ["the clipboard not allowed", snapshot(false, CustomerClient.APP), shared, "t1", false, false],
    ["a browser customer", snapshot(true, CustomerClient.BROWSER), shared, "t1", false, false],
    ["the computer does not share it", app, { ...shared, clipboardShared: false }, "t1", false, false],
    ["no snapshot", undefined, shared, "t1", false, false],
  ] as const)("%s", (_name, snap, input, me, accepts, sends) => {
    expect(clipboardGates(snap, input, me)).toEqual({ accepts, sends });
  });
});

describe("a clipboard without an API", () => {
  it("refuses to write (a failed write is never reported as written)", async () => {
    vi.stubGlobal("navigator", {});
    try {
      await expect(webClipboard().write({ kind: "text", text: "x" })).rejects.toThrow();
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("a new files channel", () => {
  it("lets the computer's new engine offer again from its first number", () => {
    const states: FileTransferState[] = [];
    const files = new FileTransfers({ send: () => true, buffered: () => 0 }, (s) => states.push(s));
    const from = (m: Parameters<typeof encodeFileMessage>[0]) => files.receive(encodeFileMessage(m));
    from({ case: "ability", value: { allowed: true } });
    from({ case: "offer", value: { transfer: 1, name: "a.txt", size: 3n } });
    from({ case: "offer", value: { transfer: 2, name: "b.txt", size: 3n } });
    expect(states[states.length - 1].transfers.length).toBe(2);
    // The transport started again: the view resets the engine when the new channel opens.
    files.reset();
    from({ case: "ability", value: { allowed: true } });
    from({ case: "offer", value: { transfer: 1, name: "c.txt", size: 3n } });
    const names = states[states.length - 1].transfers.filter((r) => r.state === "asking").map((r) => r.name);
    expect(names).toEqual(["c.txt"]);
  });

  it("is wired: the view resets its files engine when a files channel opens", () => {
    const view = readFileSync(path.join(__dirname, "../../src/viewer/session-objects.ts"), "utf8");
    expect(view).toMatch(/onFilesOpen: \(\) => files\.reset\(\)/);
  });
});

describe("the chat log's style", () => {
  it("names the classes the chat panel renders", () => {
    const css = readFileSync(path.join(__dirname, "../../src/viewer/viewer.css"), "utf8");
    const panel = readFileSync(path.join(__dirname, "../../src/viewer/chat-panel.tsx"), "utf8");
    const rule = (cls: string) => css.match(new RegExp(`\\.${cls}\\s*\\{([^}]*)\\}`))?.[1] ?? "";
    expect(panel).toContain('className="chat-lines"');
    expect(rule("chat-lines")).toMatch(/overflow-y:\s*auto/);
    expect(rule("chat-lines")).toMatch(/max-height/);
    expect(panel).toContain('className="chat-text"');
    expect(rule("chat-text")).toMatch(/white-space:\s*pre-wrap/);
  });
});

describe("the recorded picture's size", () => {
  const displays = { list: [{ id: 1, width: 1920, height: 1080 }, { id: 2, width: 1280, height: 1024 }], current: 2 };
  it("follows the shown display, not the video that shrinks on a slow link", () => {
    expect(recordingSize(displays, { videoWidth: 640, videoHeight: 512 })).toEqual({ width: 1280, height: 1024 });
    expect(recordingSize({ ...displays, current: 1 }, { videoWidth: 960, videoHeight: 540 })).toEqual({ width: 1920, height: 1080 });
  });
  it("takes the video's size only while the display is not known", () => {
    expect(recordingSize({ list: [], current: 0 }, { videoWidth: 800, videoHeight: 600 })).toEqual({ width: 800, height: 600 });
    expect(recordingSize({ list: [], current: 0 }, undefined)).toEqual({ width: 0, height: 0 });
  });
});

describe("recording in the desktop app", () => {
  it("is possible with a recordings folder even without the save picker", () => {
    expect(recordingPossible({ picker: false, mediaRecorder: true, desktopFolder: true })).toBe(true);
    expect(recordingPossible({ picker: false, mediaRecorder: true, desktopFolder: false })).toBe(false);
    expect(recordingPossible({ picker: true, mediaRecorder: false, desktopFolder: true })).toBe(false);
  });

  const ready = {
    inApp: true, held: true, everySession: true, available: true, inputOpen: true,
    folderSet: true, folderFailed: false, idle: true, supported: true, startedBefore: false,
  };
  it("starts an every-session recording by itself once everything is there", () => {
    expect(autoStartRecording(ready)).toBe(true);
  });
  it.each([
    ["on the web", { inApp: false }],
    ["the picture not held", { held: false }],
    ["not every session", { everySession: false }],
    ["the record not read yet", { everySession: undefined }],
    ["recording not available", { available: false }],
    ["the input channel closed", { inputOpen: false }],
    ["no folder", { folderSet: false }],
    ["the folder failed in this page", { folderFailed: true }],
    ["already asking or recording", { idle: false }],
    ["no MediaRecorder", { supported: false }],
    ["started once in this page", { startedBefore: true }],
  ] as const)("not %s", (_name, change) => {
    expect(autoStartRecording({ ...ready, ...change })).toBe(false);
  });
});

describe("a recording ended by leaving its page", () => {
  it("shows its outcome in the console's frame until dismissed", async () => {
    const { renderToString } = await import("react-dom/server");
    const { createElement } = await import("react");
    const { LeftRecordingNotice } = await import("../../src/shell/layout");
    const { dismissLeftRecording, leftRecordingNote, noteLeftRecording } = await import("../../src/shell/left-recording");
    const { catalogText } = await import("../../src/catalog/index");
    expect(renderToString(createElement(LeftRecordingNotice))).toBe("");
    noteLeftRecording("recording.interrupted");
    noteLeftRecording("recording.failed"); // the file could not be finished whole: the later outcome wins
    expect(leftRecordingNote()).toBe("recording.failed");
    expect(renderToString(createElement(LeftRecordingNotice))).toContain(catalogText("recording.failed"));
    dismissLeftRecording();
    expect(renderToString(createElement(LeftRecordingNotice))).toBe("");
  });

  it("is wired: the page marks itself left before it ends the recording, and hands later outcomes on", () => {
    const view = readFileSync(path.join(__dirname, "../../src/viewer/session-objects.ts"), "utf8");
    expect(view).toMatch(/left\.current = true;\s*recorder\.ended\(\);/);
    expect(view).toMatch(/if \(left\.current\) \{\s*if \(note\) noteLeftRecording\(RECORDING_NOTE_KEYS\[note\]\);/);
  });
});
