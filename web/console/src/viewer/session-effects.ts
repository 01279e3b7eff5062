// What the session page keeps in step with its state outside its parts: timers, the
// statistics, the previews and monitor windows, the keyboard, the before-unload guard, desktop
// notifications, the filled layout's hold on the page and where the focus goes.
import { useEffect, useRef } from "react";

import { catalogText } from "../catalog/index";
import { keyboardCapture, notifyAlert, NotifyTracker, releaseKeyboard } from "../shell/desktop";
import { askView } from "./rules";
import { allowedSoundStream } from "./sound";
import { derivedOf, shallowEqual, useSession, useViewer } from "./session-context";
import type { Model } from "./session-state";

/** How often the connection's statistics are sampled (and quality reported) while live. */
export const STATS_INTERVAL_MS = 1000;

function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target instanceof HTMLTextAreaElement) return true;
  if (target instanceof HTMLInputElement) return !["checkbox", "radio", "button", "submit", "reset"].includes(target.type);
  return target.isContentEditable;
}

/** Modifier keys the desktop app's keyboard capture holds down (the Meta keys). */
export type HeldKeys = Set<string>;

export function useSessionEffects(metaHeld: HeldKeys): void {
  const { store, role, objects, commands, quality, bridge, elements } = useSession();
  const dispatch = store.dispatch;
  const v = useViewer((m, d) => ({
    live: d.live,
    held: d.held,
    ended: d.ended,
    filled: d.filled,
    refused: m.refused,
    peerState: m.peerState,
    stream: m.stream,
    recordingHeard: m.recordingHeard,
    notice: m.notice,
    askButton: askView(m.ask, m.now).button,
    heardStream: allowedSoundStream(m.sound.state, m.soundStream),
    previewsWanted: d.previewsWanted,
    inputOpen: m.inputOpen,
    windowsMayStay: d.windowsMayStay,
    mayControlNow: d.mayControlNow,
    capturing: m.capturing,
    guardLeaving: d.guardLeaving,
    snapshotKnown: m.snapshot !== undefined,
    customerOnline: d.customer?.online === true,
    qualityApproved: d.approved && d.mine?.canView === true,
    panel: m.panel,
    bar: m.layout.bar,
  }));

  useEffect(() => {
    if (v.qualityApproved) quality.approved(Date.now());
  }, [v.qualityApproved, quality]);

  // The recording state counts as heard 5 s after the picture went live and connected.
  useEffect(() => {
    if (!v.live || v.peerState !== "connected" || v.recordingHeard) return;
    const timer = setTimeout(() => dispatch({ type: "recordingHeard" }), 5000);
    return () => clearTimeout(timer);
  }, [v.live, v.peerState, v.stream, v.recordingHeard, dispatch]);

  useEffect(() => {
    if (!v.notice) return;
    const timer = setTimeout(() => dispatch({ type: "noticeOver" }), 5000);
    return () => clearTimeout(timer);
  }, [v.notice, dispatch]);

  useEffect(() => {
    if (v.askButton !== "disabled") return;
    const timer = setInterval(() => dispatch({ type: "tick", now: Date.now() }), 1000);
    return () => clearInterval(timer);
  }, [v.askButton, dispatch]);

  // Statistics while live.
  useEffect(() => {
    if (!v.live) {
      dispatch({ type: "stats", stats: undefined });
      return;
    }
    let stopped = false;
    const poll = () => {
      const o = objects.current;
      if (!o || stopped) return;
      o.peer.stats().then(
        (stats) => {
          if (stopped) return;
          dispatch({ type: "stats", stats });
          const report = stats ? quality.sample(stats, Date.now()) : undefined;
          if (report) o.signal.sendQuality(report);
        },
        () => undefined,
      );
    };
    poll();
    const timer = setInterval(poll, STATS_INTERVAL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [v.live, dispatch, objects, quality]);

  // The sound is played and mixed into a recording only while the computer lets this technician hear it.
  useEffect(() => {
    objects.current?.recorder.sound(v.heardStream);
  }, [v.heardStream, objects]);

  // Previews wanted while the toggle is on, the area shown and the input channel open.
  useEffect(() => {
    const o = objects.current;
    if (!o || !v.inputOpen) return;
    o.input.setPreviews(v.previewsWanted);
  }, [v.previewsWanted, v.inputOpen, objects]);

  // Monitor windows stay while the picture is live, shown and not recorded for every session.
  useEffect(() => {
    const o = objects.current;
    if (!o || v.windowsMayStay) return;
    for (const id of o.monitors.displays()) o.input.closeWindow(id);
    o.monitors.closeAll();
  }, [v.windowsMayStay, objects]);
  useMonitorWindows();

  // ---- control: capturing, release and keyboard ----
  useEffect(() => {
    if (!v.mayControlNow && v.capturing) commands.stopCapture();
  }, [v.mayControlNow, v.capturing, commands]);

  useEffect(() => {
    if (!v.mayControlNow || v.ended || v.refused) {
      const nav = navigator as Navigator & { keyboard?: { unlock?(): void } };
      nav.keyboard?.unlock?.();
      if (bridge) void releaseKeyboard(bridge);
    }
    if ((v.ended || v.refused) && document.fullscreenElement) void document.exitFullscreen().catch(() => undefined);
  }, [v.mayControlNow, v.ended, v.refused, bridge]);

  useEffect(() => {
    if (!v.capturing) return;
    const onHidden = () => {
      if (document.hidden) objects.current?.input.releaseAll();
    };
    document.addEventListener("visibilitychange", onHidden);
    let stopNative: (() => void) | undefined;
    if (bridge) {
      stopNative = keyboardCapture(bridge, (key) => {
        const input = objects.current?.input;
        if (!input) return;
        if (key.code === "MetaLeft" || key.code === "MetaRight") {
          if (key.down) metaHeld.add(key.code);
          else metaHeld.delete(key.code);
        }
        if (key.down) {
          input.keyDown(
            { code: key.code, key: "", ctrlKey: false, altKey: false, metaKey: false, repeat: false, isComposing: false, getModifierState: () => false },
            false,
          );
        } else input.keyUp({ code: key.code });
      });
    }
    return () => {
      document.removeEventListener("visibilitychange", onHidden);
      stopNative?.();
      metaHeld.clear();
    };
  }, [v.capturing, bridge, objects, metaHeld]);

  // Ctrl+Alt+digit switches displays anywhere but in text fields.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const m = store.getState();
      const d = derivedOf(m, role);
      if (!d.pickerShown || !e.ctrlKey || !e.altKey || e.shiftKey || e.metaKey || e.getModifierState("AltGraph")) return;
      const match = /^Digit([1-9])$/.exec(e.code);
      if (!match) return;
      const target = m.displays.list[Number(match[1]) - 1];
      if (!target || isTextField(e.target)) return;
      e.preventDefault();
      e.stopPropagation();
      if (!e.repeat && d.switchingAllowed && target.id !== m.displays.current) objects.current?.input.selectDisplay(target.id);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [store, role, objects]);

  // The before-unload guard: a recording still being written holds the page too, so closing it
  // never cuts the file.
  useEffect(() => {
    const guard = (e: BeforeUnloadEvent) => {
      if (!v.guardLeaving && !objects.current?.recorder.busy()) return;
      e.preventDefault();
      e.returnValue = "";
    };
    window.addEventListener("beforeunload", guard);
    return () => window.removeEventListener("beforeunload", guard);
  }, [v.guardLeaving, objects]);

  // Desktop notifications.
  const tracker = useRef(new NotifyTracker());
  useEffect(() => {
    if (!bridge || !v.snapshotKnown) return;
    for (const alert of tracker.current.update({ customerOnline: v.customerOnline, ended: v.ended, focused: document.hasFocus() })) void notifyAlert(bridge, alert);
  }, [bridge, v.snapshotKnown, v.customerOnline, v.ended]);

  // The filled layout takes the whole window: the rest of the page is inert.
  useEffect(() => {
    const shell = elements.shell.current;
    if (!v.filled) {
      if (document.fullscreenElement && document.fullscreenElement === shell) void document.exitFullscreen().catch(() => undefined);
      return;
    }
    const root = document.documentElement;
    root.classList.add("viewer-filled");
    const made: Element[] = [];
    for (let node: Element | null = shell; node && node !== document.body; node = node.parentElement) {
      const parent: Element | null = node.parentElement;
      if (!parent) break;
      for (const sibling of Array.from(parent.children)) {
        if (sibling !== node && !sibling.hasAttribute("inert")) {
          sibling.setAttribute("inert", "");
          made.push(sibling);
        }
      }
    }
    return () => {
      root.classList.remove("viewer-filled");
      for (const el of made) el.removeAttribute("inert");
    };
  }, [v.filled, elements]);

  // The cursor overlay follows resizes.
  useEffect(() => {
    const onResize = () => dispatch({ type: "cursorMoved" });
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, [dispatch]);

  // Focus follows the panels and the bar: a closed panel returns it to its toggle,
  // hiding the bar moves it to the show button and showing it back to the hide button.
  const lastPanel = useRef<Model["panel"]>(undefined);
  useEffect(() => {
    const was = lastPanel.current;
    lastPanel.current = v.panel;
    if (was !== undefined && v.panel === undefined) document.getElementById(`viewer-toggle-${was}`)?.focus();
  }, [v.panel]);
  const lastBar = useRef(v.bar);
  useEffect(() => {
    if (lastBar.current === v.bar) return;
    lastBar.current = v.bar;
    document.getElementById(v.bar === "hidden" ? "viewer-show-bar" : "viewer-hide-bar")?.focus();
  }, [v.bar]);
}

// The open monitor windows show their track, preview and note, and take input while control is possible.
function useMonitorWindows(): void {
  const { objects } = useSession();
  const w = useViewer(
    (m, d) => ({
      mayControlNow: d.mayControlNow,
      textMode: m.textMode,
      openWindows: m.openWindows,
      windows: m.windows,
      windowStreams: m.windowStreams,
      previews: m.previews,
    }),
    shallowEqual,
  );
  useEffect(() => {
    const o = objects.current;
    if (!o) return;
    o.monitors.setControl(w.mayControlNow, w.textMode);
    for (const id of w.openWindows) {
      const mid = w.windows.tracks.get(id);
      const stream = mid === undefined ? undefined : w.windowStreams.get(mid);
      const paused = w.windows.slow;
      o.monitors.show(id, {
        stream,
        paused,
        preview: w.previews.get(id)?.url,
        note: paused ? catalogText("view.windowPaused") : stream ? "" : catalogText("view.windowWaiting", { id }),
      });
    }
  }, [w, objects]);
}
