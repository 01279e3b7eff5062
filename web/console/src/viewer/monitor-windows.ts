// Further displays of the computer in pop-up windows of their own: one window per
// display, its picture, a paused preview and a note, and control of the computer
// from inside the window while the technician may control.
import { buttonOf, picturePosition, wheelPixels, type KeyRecord, type ViewerInput } from "./input";

export interface MonitorView {
  stream: MediaStream | undefined;
  paused: boolean;
  preview: string | undefined; // object URL of the display's preview picture
  note: string;
}

// The parts of a pop-up the windows use.
export interface PopupParts {
  win: Window;
  video: HTMLVideoElement;
  image: HTMLImageElement;
  note: HTMLElement;
}

interface Entry {
  parts: PopupParts;
  stream: MediaStream | undefined;
  live: boolean;
  capturing: boolean;
  pending: { x: number; y: number } | undefined;
  frame: boolean;
  hadTrack: boolean;
  detach: () => void;
}

export type Opener = (url: string, name: string, features: string) => Window | null;

const BODY_STYLE =
  "margin:0;background:#111;color:#eee;font:14px system-ui,sans-serif;display:grid;place-items:center;height:100vh;overflow:hidden";

// Fills a fresh pop-up: a muted inline video, a hidden greyed preview and a note line.
export function buildPopup(win: Window, title: string): PopupParts {
  const doc = win.document;
  doc.title = title;
  const body = doc.body;
  body.replaceChildren();
  body.style.cssText = BODY_STYLE;
  const video = doc.createElement("video");
  video.muted = true;
  video.autoplay = true;
  video.playsInline = true;
  video.style.cssText = "max-width:100vw;max-height:100vh;object-fit:contain;touch-action:none";
  const image = doc.createElement("img");
  image.hidden = true;
  image.alt = "";
  image.style.cssText = "max-width:100vw;max-height:90vh;object-fit:contain;filter:grayscale(30%)";
  const note = doc.createElement("p");
  note.style.cssText = "position:fixed;bottom:0;left:0;right:0;margin:0;padding:6px;text-align:center";
  body.append(video, image, note);
  return { win, video, image, note };
}

export class MonitorWindows {
  private readonly open_ = new Map<number, Entry>();
  private input: ViewerInput | undefined;
  private may = false;
  private textMode = false;
  private onClosed: ((id: number) => void) | undefined;
  private readonly listeners = new Set<() => void>();
  private snapshot: readonly number[] = [];
  private checkTimer: ReturnType<typeof setInterval> | undefined;

  constructor(
    private readonly opener: Opener = (url, name, features) => window.open(url, name, features),
    private readonly build: (win: Window, title: string) => PopupParts = buildPopup,
    private readonly attach: (windows: MonitorWindows, id: number) => () => void = attachInput,
  ) {}

  setInput(input: ViewerInput): void {
    this.input = input;
  }

  setControl(may: boolean, textMode: boolean): void {
    this.textMode = textMode;
    if (this.may && !may) for (const id of this.open_.keys()) this.stopCapture(id);
    this.may = may;
  }

  setOnClosed(callback: (id: number) => void): void {
    this.onClosed = callback;
  }

  displays(): number[] {
    return [...this.open_.keys()];
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  getSnapshot(): readonly number[] {
    return this.snapshot;
  }

  isOpen(id: number): boolean {
    return this.open_.has(id);
  }

  parts(id: number): PopupParts | undefined {
    return this.open_.get(id)?.parts;
  }

  // Focuses the display's window or opens it; false when the browser refused a pop-up.
  open(id: number, title: string): boolean {
    const existing = this.open_.get(id);
    if (existing) {
      existing.parts.win.focus();
      return true;
    }
    let win: Window | null;
    try {
      win = this.opener("", `vq-display-${id}`, "popup,width=960,height=600");
    } catch {
      win = null;
    }
    if (!win) return false;
    const parts = this.build(win, title);
    const entry: Entry = { parts, stream: undefined, live: false, capturing: false, pending: undefined, frame: false, hadTrack: false, detach: () => undefined };
    this.open_.set(id, entry);
    entry.detach = this.attach(this, id);
    this.changed();
    if (this.checkTimer === undefined) this.checkTimer = setInterval(() => this.check(), 500);
    return true;
  }

  // What a display's window shows now.
  show(id: number, view: MonitorView): void {
    const e = this.open_.get(id);
    if (!e) return;
    const { video, image, note } = e.parts;
    if (e.stream !== view.stream) {
      e.stream = view.stream;
      video.srcObject = view.stream ?? null;
      if (view.stream) video.play().catch(() => undefined);
    }
    e.live = !view.paused && view.stream !== undefined;
    video.hidden = !e.live;
    image.hidden = !view.paused || view.preview === undefined;
    if (view.paused && view.preview !== undefined && image.src !== view.preview) image.src = view.preview;
    note.textContent = view.note;
    if (!e.live) this.stopCapture(id);
  }

  // A Windows event: which displays have a track now. Returns the displays whose window
  // closed because the computer withdrew its track.
  tracks(withTrack: ReadonlySet<number>): number[] {
    const withdrawn: number[] = [];
    for (const [id, e] of this.open_) {
      if (withTrack.has(id)) e.hadTrack = true;
      else if (e.hadTrack) withdrawn.push(id);
    }
    for (const id of withdrawn) this.close(id);
    return withdrawn;
  }

  close(id: number): void {
    const e = this.open_.get(id);
    if (!e) return;
    this.stopCapture(id);
    e.detach();
    this.open_.delete(id);
    try {
      e.parts.win.close();
    } catch {
      // already gone
    }
    this.changed();
  }

  closeAll(): void {
    for (const id of [...this.open_.keys()]) this.close(id);
  }

  // Windows the technician closed are dropped and reported.
  check(): void {
    for (const [id, e] of [...this.open_]) {
      if (!e.parts.win.closed) continue;
      this.stopCapture(id);
      e.detach();
      this.open_.delete(id);
      this.changed();
      this.onClosed?.(id);
    }
  }

  private changed(): void {
    this.snapshot = [...this.open_.keys()];
    if (this.open_.size === 0 && this.checkTimer !== undefined) {
      clearInterval(this.checkTimer);
      this.checkTimer = undefined;
    }
    for (const l of this.listeners) l();
  }

  // ---- input inside a window ----

  position(id: number, clientX: number, clientY: number, clamp: boolean): { x: number; y: number } | undefined {
    const e = this.open_.get(id);
    if (!e) return undefined;
    const v = e.parts.video;
    const r = v.getBoundingClientRect();
    return picturePosition({ left: r.left, top: r.top, width: r.width, height: r.height }, v.videoWidth, v.videoHeight, clientX, clientY, clamp);
  }

  pointerDown(id: number, webButton: number, clientX: number, clientY: number): boolean {
    const e = this.open_.get(id);
    if (!e || !this.may || !e.live || !this.input) return false;
    const pos = this.position(id, clientX, clientY, false);
    if (!pos) return false;
    e.parts.win.focus();
    e.capturing = true;
    e.parts.video.style.outline = "3px solid #6c9cff";
    const button = buttonOf(webButton);
    if (button !== undefined) this.input.button(button, true, pos, id);
    return true;
  }

  pointerUp(id: number, webButton: number, clientX: number, clientY: number): void {
    const pos = this.position(id, clientX, clientY, true);
    const button = buttonOf(webButton);
    if (pos && button !== undefined && this.may) this.input?.button(button, false, pos, id);
  }

  pointerCancel(): void {
    if (this.input?.holding) this.input.releaseAll();
  }

  pointerMove(id: number, clientX: number, clientY: number): void {
    const e = this.open_.get(id);
    if (!e || !e.capturing) return;
    const pos = this.position(id, clientX, clientY, false);
    if (!pos) return;
    e.pending = pos;
    if (e.frame) return;
    e.frame = true;
    e.parts.win.requestAnimationFrame(() => {
      e.frame = false;
      const p = e.pending;
      e.pending = undefined;
      if (p && e.capturing) this.input?.moveNow(p, id);
    });
  }

  wheel(id: number, dx: number, dy: number, mode: number, clientX: number, clientY: number): boolean {
    const e = this.open_.get(id);
    if (!e || !e.capturing) return false;
    const pos = this.position(id, clientX, clientY, true);
    if (pos) this.input?.scroll(wheelPixels(dx, mode), wheelPixels(dy, mode), pos, id);
    return true;
  }

  keyDown(id: number, key: KeyRecord): boolean {
    const e = this.open_.get(id);
    if (!e || !e.capturing || !this.input) return false;
    if (key.code === "KeyQ" && key.ctrlKey && key.altKey && key.getModifierState("Shift")) {
      this.stopCapture(id);
      return true;
    }
    return this.input.keyDown(key, this.textMode);
  }

  keyUp(id: number, code: string): boolean {
    const e = this.open_.get(id);
    if (!e || !e.capturing || !this.input) return false;
    return this.input.keyUp({ code });
  }

  stopCapture(id: number): void {
    const e = this.open_.get(id);
    if (!e || !e.capturing) return;
    e.capturing = false;
    e.pending = undefined;
    e.parts.video.style.outline = "";
    if (this.input?.holding) this.input.releaseAll();
  }
}

// The window's own listeners; returns their removal.
function attachInput(windows: MonitorWindows, id: number): () => void {
  const parts = windows.parts(id);
  if (!parts) return () => undefined;
  const { win, video } = parts;
  const down = (e: PointerEvent) => {
    if (windows.pointerDown(id, e.button, e.clientX, e.clientY)) {
      e.preventDefault();
      try {
        video.setPointerCapture(e.pointerId);
      } catch {
        // a pointer that cannot be captured still presses
      }
    }
  };
  const up = (e: PointerEvent) => windows.pointerUp(id, e.button, e.clientX, e.clientY);
  const cancel = () => windows.pointerCancel();
  const move = (e: PointerEvent) => windows.pointerMove(id, e.clientX, e.clientY);
  const wheel = (e: WheelEvent) => {
    if (windows.wheel(id, e.deltaX, e.deltaY, e.deltaMode, e.clientX, e.clientY)) e.preventDefault();
  };
  const menu = (e: Event) => e.preventDefault();
  const record = (e: KeyboardEvent): KeyRecord => ({
    code: e.code,
    key: e.key,
    ctrlKey: e.ctrlKey,
    altKey: e.altKey,
    metaKey: e.metaKey,
    repeat: e.repeat,
    isComposing: e.isComposing,
    getModifierState: (name) => e.getModifierState(name as "Shift"),
  });
  const keyDown = (e: KeyboardEvent) => {
    if (windows.keyDown(id, record(e))) e.preventDefault();
  };
  const keyUp = (e: KeyboardEvent) => {
    if (windows.keyUp(id, e.code)) e.preventDefault();
  };
  const stop = () => windows.stopCapture(id);
  video.addEventListener("pointerdown", down);
  video.addEventListener("pointerup", up);
  video.addEventListener("pointercancel", cancel);
  video.addEventListener("pointermove", move);
  video.addEventListener("wheel", wheel, { passive: false });
  win.addEventListener("contextmenu", menu);
  win.addEventListener("keydown", keyDown);
  win.addEventListener("keyup", keyUp);
  win.addEventListener("blur", stop);
  win.addEventListener("pagehide", stop);
  return () => {
    video.removeEventListener("pointerdown", down);
    video.removeEventListener("pointerup", up);
    video.removeEventListener("pointercancel", cancel);
    video.removeEventListener("pointermove", move);
    video.removeEventListener("wheel", wheel);
    win.removeEventListener("contextmenu", menu);
    win.removeEventListener("keydown", keyDown);
    win.removeEventListener("keyup", keyUp);
    win.removeEventListener("blur", stop);
    win.removeEventListener("pagehide", stop);
  };
}
