// The session page's screen: the computer's picture, its sound, the computer's cursor drawn over
// it, the pointer, wheel and keyboard input taken there while controlling, and what is said in
// place of the picture (waiting, ended, held for the recording) or beside one that stands still.
import { createContext, memo, useContext, useEffect, useRef } from "react";

import { api } from "../api/client";
import { overlayPlace, shownPicture } from "./displays";
import type { DesktopRecording } from "./desktop-recording";
import { buttonOf, picturePosition, wheelPixels, type KeyRecord } from "./input";
import { actualSize } from "./layout";
import { RecordingHoldPanel } from "./recorder-panel";
import { onNextFrame } from "./frames";
import { screenMessage, stalledMessage, type ScreenState } from "./rules";
import type { Derived } from "./session-derived";
import type { Model } from "./session-state";
import { useSession, useViewer } from "./session-context";
import { allowedSoundStream } from "./sound";
import { useNoticeText } from "./view-displays";

/** The desktop app's recording folder as the page has it (the recording panels read it). */
export const DesktopRecordingContext = createContext<DesktopRecording>({ supported: false, controls: undefined, sinkOptions: undefined });
export const useDesktopRecordingState = () => useContext(DesktopRecordingContext);

function canDecodeH264(): boolean {
  try {
    if (typeof RTCRtpReceiver === "undefined" || typeof RTCRtpReceiver.getCapabilities !== "function") return true;
    const caps = RTCRtpReceiver.getCapabilities("video");
    if (!caps) return true;
    return caps.codecs.some((c) => c.mimeType.toLowerCase() === "video/h264");
  } catch {
    return true;
  }
}

// What decides the text over the picture area.
function screenState(m: Model, d: Derived, personal: boolean): ScreenState {
  return {
    refused: m.refused,
    record: m.record,
    endReason: m.endReason,
    reported: m.reported,
    signal: m.signal,
    snapshot: m.snapshot,
    me: m.me,
    canDecodeH264: canDecodeH264(),
    peerState: m.peerState,
    live: d.live,
    deviceSession: d.deviceSession,
    joinUrl: api.webOrigin(),
    personal,
    cannotShare: m.cannotShare,
  };
}

/** The text over the picture area ("" when there is none), as the screen shows it. */
export function useScreenMessage(): string {
  const { role, t } = useSession();
  return useViewer((m, d) => ({ message: t(screenMessage(screenState(m, d, role.personal))) })).message;
}

function keyRecord(e: KeyboardEvent, metaHeld: boolean): KeyRecord {
  return {
    code: e.code,
    key: e.key,
    ctrlKey: e.ctrlKey,
    altKey: e.altKey,
    metaKey: e.metaKey || metaHeld,
    repeat: e.repeat,
    isComposing: Boolean(e.isComposing),
    getModifierState: (name) => e.getModifierState(name as "AltGraph"),
  };
}

export const Screen = memo(function Screen({ metaHeld }: { metaHeld: ReadonlySet<string> }) {
  const { store, role, objects, elements, commands, quality, t, tt } = useSession();
  const recording = useDesktopRecordingState();
  const dispatch = store.dispatch;
  // What takes the picture's place, and what is said beside a picture that stands still.
  const screenTexts = (state: ScreenState) => {
    const still = stalledMessage(state);
    return { message: t(screenMessage(state)), stalled: still ? `${t(still)} ${tt("view.cannotShareStill")}` : "" };
  };
  const s = useViewer((m, d) => ({
    live: d.live,
    held: d.held,
    filled: d.filled,
    stream: m.stream,
    mayControlNow: d.mayControlNow,
    capturing: m.capturing,
    filesAllowed: m.files.allowed,
    heardStream: allowedSoundStream(m.sound.state, m.soundStream),
    muted: m.muted,
    volume: m.volume,
    holdReady: d.everySession !== undefined && d.heard,
    asking: m.recPhase.kind === "asking",
    ...screenTexts(screenState(m, d, role.personal)),
    displayWidth: m.displays.list.find((x) => x.id === m.displays.current)?.width ?? 0,
    cursorTick: m.cursorTick,
    // the picture's size changed: the cursor is placed again
    actual: m.actual,
  }));
  const noticeText = useNoticeText();
  const videoRef = elements.video;
  const screenRef = elements.screen;

  // The picture: the layouts have a video element each.
  useEffect(() => {
    const video = videoRef.current;
    if (!video) return;
    if (video.srcObject !== (s.stream ?? null)) {
      video.srcObject = s.stream ?? null;
      if (s.stream) video.play().catch(() => undefined);
    }
  }, [s.stream, s.held, s.filled, videoRef]);

  // A picture that stood still while the computer could not share: its next frame puts the
  // notice away (the stream stays the same, so only the video element sees the picture move).
  const watchingStill = s.stalled !== "";
  useEffect(() => {
    const video = videoRef.current;
    if (!watchingStill || !video) return;
    return onNextFrame(video, () => dispatch({ type: "framesAgain" }));
  }, [watchingStill, s.stream, videoRef, dispatch]);

  const pointAt = (clientX: number, clientY: number, clamp: boolean) => {
    const video = videoRef.current;
    if (!video) return undefined;
    const r = video.getBoundingClientRect();
    return picturePosition({ left: r.left, top: r.top, width: r.width, height: r.height }, video.videoWidth, video.videoHeight, clientX, clientY, clamp);
  };
  const pointAtRef = useRef(pointAt);
  pointAtRef.current = pointAt;

  // Wheel: a listener that may prevent the page from scrolling.
  useEffect(() => {
    const screen = screenRef.current;
    if (!screen) return;
    const onWheel = (e: WheelEvent) => {
      if (!store.getState().capturing) return;
      const pos = pointAtRef.current(e.clientX, e.clientY, true);
      e.preventDefault();
      if (!pos) return;
      objects.current?.input.scroll(wheelPixels(e.deltaX, e.deltaMode), wheelPixels(e.deltaY, e.deltaMode), pos);
    };
    screen.addEventListener("wheel", onWheel, { passive: false });
    return () => screen.removeEventListener("wheel", onWheel);
  }, [screenRef, store, objects]);

  const capturing = () => store.getState().capturing;
  const handlers = s.mayControlNow
    ? {
        onPointerDown: (e: React.PointerEvent<HTMLDivElement>) => {
          const pos = pointAt(e.clientX, e.clientY, false);
          if (!pos) return;
          const button = buttonOf(e.button);
          e.preventDefault();
          commands.focusScreen();
          try {
            e.currentTarget.setPointerCapture(e.pointerId);
          } catch {
            // a pointer that cannot be captured still presses
          }
          if (button !== undefined) objects.current?.input.button(button, true, pos);
        },
        onPointerUp: (e: React.PointerEvent<HTMLDivElement>) => {
          const pos = pointAt(e.clientX, e.clientY, true);
          const button = buttonOf(e.button);
          if (pos && button !== undefined) objects.current?.input.button(button, false, pos);
        },
        onPointerCancel: () => {
          const input = objects.current?.input;
          if (input?.holding) input.releaseAll();
        },
        onPointerMove: (e: React.PointerEvent<HTMLDivElement>) => {
          if (!capturing()) return;
          const pos = pointAt(e.clientX, e.clientY, false);
          if (pos) objects.current?.input.move(pos);
        },
        onContextMenu: (e: React.MouseEvent) => e.preventDefault(),
        onKeyDown: (e: React.KeyboardEvent<HTMLDivElement>) => {
          if (!capturing()) {
            // Reached by Tab, the picture only has the focus; Enter or Space takes control.
            if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ") && !e.repeat) {
              e.preventDefault();
              commands.focusScreen();
            }
            return;
          }
          if (e.code === "KeyQ" && e.ctrlKey && e.altKey && e.shiftKey) {
            e.preventDefault();
            commands.stopCapture();
            return;
          }
          if (objects.current?.input.keyDown(keyRecord(e.nativeEvent, metaHeld.size > 0), store.getState().textMode)) e.preventDefault();
        },
        onKeyUp: (e: React.KeyboardEvent<HTMLDivElement>) => {
          if (!capturing()) return;
          if (objects.current?.input.keyUp({ code: e.code })) e.preventDefault();
        },
      }
    : { onContextMenu: undefined };

  // Focus alone does not take control (a keyboard user walking the page would): a press on the
  // picture, the Control button, Enter on the picture or full screen does (commands.focusScreen).
  const onFocus = () => {
    void objects.current?.clipboard.focused();
  };
  const onBlur = () => {
    if (!capturing()) return;
    dispatch({ type: "capturing", on: false });
    objects.current?.input.releaseAll();
  };

  // The computer's cursor: as the video's cursor while controlling, or drawn over the picture.
  const cursor = objects.current?.cursor;
  const controllingNow = s.capturing && s.mayControlNow;
  const videoCursor = cursor ? cursor.cssCursor(controllingNow) : "";
  let overlay: { left: number; top: number; width: number; height: number; url: string } | undefined;
  if (cursor && cursor.overlayShown(controllingNow) && videoRef.current && screenRef.current && s.live && !s.held) {
    // Placed within the screen, so that it moves with it when the page or the stage scrolls.
    const video = videoRef.current;
    const r = video.getBoundingClientRect();
    const at = screenRef.current.getBoundingClientRect();
    const picture = shownPicture({ left: r.left - at.left, top: r.top - at.top, width: r.width, height: r.height }, video.videoWidth, video.videoHeight);
    const c = cursor.state;
    if (picture && c.shape && c.position) {
      overlay = { ...overlayPlace(picture, c.position, c.shape, s.displayWidth, video.videoWidth), url: c.shape.url };
    }
  }

  const size = (v: HTMLVideoElement) => dispatch({ type: "actualSize", size: actualSize(v.videoWidth, v.videoHeight, window.devicePixelRatio) });
  return (
    <div
      ref={screenRef}
      onDragOver={(e) => {
        if (s.filesAllowed && !s.held) e.preventDefault();
      }}
      onDrop={(e) => {
        if (!s.filesAllowed || s.held) return;
        e.preventDefault();
        for (const file of Array.from(e.dataTransfer.files)) commands.sendFile(file);
      }}
      className={`screen${s.capturing ? " capturing" : ""}`}
      role={s.mayControlNow ? "application" : "region"}
      aria-label={tt("view.screen")}
      tabIndex={s.mayControlNow ? 0 : undefined}
      onFocus={onFocus}
      onBlur={onBlur}
      {...handlers}
    >
      <video
        ref={videoRef}
        onLoadedData={() => quality.firstFrameAt(Date.now())}
        autoPlay
        muted
        playsInline
        hidden={!(s.live && !s.held)}
        style={videoCursor ? { cursor: videoCursor } : undefined}
        onLoadedMetadata={(e) => size(e.currentTarget)}
        onResize={(e) => size(e.currentTarget)}
      />
      <SoundOutput stream={s.held ? undefined : s.heardStream} muted={s.muted} volume={s.volume} />
      {overlay && (
        <img className="pointer" alt="" src={overlay.url} style={{ left: overlay.left, top: overlay.top, width: overlay.width, height: overlay.height }} />
      )}
      {s.held && <RecordingHoldPanel ready={s.holdReady} asking={s.asking} supported={recording.supported} onChoose={commands.startRecording} />}
      {/* Read out from the layout's own status region (ScreenMessageStatus), which stays when the
          layouts swap. */}
      {s.message && <p className="screen-message">{s.message}</p>}
      <div role="status" className="screen-stalled-region">
        {s.stalled && !s.held && <p className="screen-stalled">{s.stalled}</p>}
      </div>
      {!s.filled && noticeText && <p className="screen-notice">{noticeText}</p>}
    </div>
  );
});

/** The text over the picture area for a screen reader: a status region that is in the page before
 *  any text is put in it and stays when the layouts swap (a session that ends leaves the picture),
 *  so that each new text (the session ended, and by whom) is read out once. */
export function ScreenMessageStatus() {
  const message = useScreenMessage();
  return (
    <p className="visually-hidden" role="status">
      {message}
    </p>
  );
}

// The computer's sound, played while it arrives.
function SoundOutput({ stream, muted, volume }: { stream: MediaStream | undefined; muted: boolean; volume: number }) {
  const audio = useRef<HTMLAudioElement>(null);
  useEffect(() => {
    const el = audio.current;
    if (!el) return;
    if (el.srcObject !== (stream ?? null)) {
      el.srcObject = stream ?? null;
      if (stream) el.play().catch(() => undefined);
    }
    el.muted = muted;
    el.volume = Math.min(1, Math.max(0, volume));
  }, [stream, muted, volume]);
  return <audio ref={audio} hidden />;
}
