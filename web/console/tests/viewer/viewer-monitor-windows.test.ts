import { afterEach, describe, expect, it, vi } from "vitest";

import { decodeMessage, InputEventSchema } from "../../src/proto";
import { ViewerInput } from "../../src/viewer/input";
import { MonitorWindows, type PopupParts } from "../../src/viewer/monitor-windows";

function fakeParts() {
  const win = { closed: false, focused: 0, focus() { this.focused += 1; }, close() { this.closed = true; }, requestAnimationFrame: (cb: () => void) => cb() };
  const video = {
    hidden: false,
    srcObject: null as unknown,
    style: { outline: "" },
    videoWidth: 1600,
    videoHeight: 900,
    play: () => Promise.resolve(),
    getBoundingClientRect: () => ({ left: 0, top: 0, width: 1600, height: 900 }),
  };
  const image = { hidden: true, src: "" };
  const note = { textContent: "" };
  return { win, video, image, note } as unknown as PopupParts & { win: typeof win };
}

function setup(opens = true) {
  const made: ReturnType<typeof fakeParts>[] = [];
  const sent: string[] = [];
  const input = new ViewerInput((_label, bytes) => {
    const e = decodeMessage(InputEventSchema, bytes).event;
    sent.push(`${e.case}${e.case === "pointerButton" ? `:${e.value.down}@${e.value.position?.display}` : ""}`);
    return true;
  }, (cb) => cb());
  const windows = new MonitorWindows(
    () => (opens ? ({} as Window) : null),
    () => {
      const p = fakeParts();
      made.push(p);
      return p;
    },
    () => () => undefined,
  );
  windows.setInput(input);
  const closed: number[] = [];
  windows.setOnClosed((id) => closed.push(id));
  return { windows, made, sent, closed };
}

afterEach(() => vi.useRealTimers());

describe("monitor windows", () => {
  it("reports a blocked pop-up", () => {
    const { windows } = setup(false);
    expect(windows.open(2, "Display 2")).toBe(false);
    expect(windows.displays()).toEqual([]);
  });

  it("focuses an open display's window instead of opening another", () => {
    const { windows, made } = setup();
    expect(windows.open(2, "Display 2")).toBe(true);
    expect(windows.open(2, "Display 2")).toBe(true);
    expect(made).toHaveLength(1);
    expect(made[0].win.focused).toBe(1);
    expect(windows.getSnapshot()).toEqual([2]);
  });

  it("drops a window closed by hand and reports it; a withdrawn track closes without a report", () => {
    vi.useFakeTimers();
    const { windows, made, closed } = setup();
    windows.open(2, "Display 2");
    windows.open(3, "Display 3");
    windows.tracks(new Set([2, 3]));
    made[0].win.closed = true;
    vi.advanceTimersByTime(500);
    expect(closed).toEqual([2]);
    expect(windows.tracks(new Set())).toEqual([3]);
    expect(closed).toEqual([2]);
    expect(windows.displays()).toEqual([]);
  });

  it("shows the stream while live, the preview while paused", () => {
    const { windows, made } = setup();
    windows.open(2, "Display 2");
    const stream = {} as MediaStream;
    windows.show(2, { stream, paused: false, preview: "blob:p", note: "" });
    expect(made[0].video.hidden).toBe(false);
    expect(made[0].image.hidden).toBe(true);
    windows.show(2, { stream, paused: true, preview: "blob:p", note: "paused" });
    expect(made[0].video.hidden).toBe(true);
    expect(made[0].image.hidden).toBe(false);
    expect(made[0].image.src).toBe("blob:p");
    expect(made[0].note.textContent).toBe("paused");
  });

  it("controls through a live window only while control is allowed, with its display", () => {
    const { windows, sent } = setup();
    windows.open(2, "Display 2");
    windows.show(2, { stream: {} as MediaStream, paused: false, preview: undefined, note: "" });
    expect(windows.pointerDown(2, 0, 800, 450)).toBe(false);
    windows.setControl(true, false);
    expect(windows.pointerDown(2, 0, 800, 450)).toBe(true);
    windows.pointerMove(2, 10, 10);
    windows.setControl(false, false); // control lost: everything held is released
    expect(sent).toEqual(["pointerButton:true@2", "pointerMove", "releaseAll"]);
  });
});
