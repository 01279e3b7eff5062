// The desktop app's side of recording in the viewer: the recordings folder (read when the page
// opens and whenever the window gets the focus, chosen and forgotten through the folder links),
// whether it failed in this page, whether the page can record, and the automatic start of an
// every-session recording (once per page).
import { useCallback, useEffect, useRef, useState } from "react";

import { chooseRecordingsFolder, forgetRecordingsFolder, recordingsFolder, type DesktopBridge } from "../shell/desktop";
import type { RecordingsFolderControlsProps } from "./recorder-panel";
import { autoStartRecording, recordingPossible } from "./rules";
import { savePicker } from "./transfers-sink";

export interface DesktopRecordingInput {
  held: boolean;
  everySession: boolean | undefined;
  available: boolean;
  inputOpen: boolean;
  idle: boolean;
  /** Starts a recording (the Record button's work). */
  start(): void;
}

export interface DesktopRecording {
  supported: boolean;
  /** The folder links, only inside the desktop app. */
  controls: RecordingsFolderControlsProps | undefined;
  /** What beginRecording needs to try the folder first. */
  sinkOptions: { desktopFolder(): boolean; folderFailed(): void } | undefined;
}

const mediaRecorder = () => typeof (globalThis as { MediaRecorder?: unknown }).MediaRecorder === "function";

export function useDesktopRecording(bridge: DesktopBridge | undefined, input: DesktopRecordingInput): DesktopRecording {
  const [folder, setFolder] = useState<string | undefined>(undefined);
  const [failed, setFailed] = useState(false);
  const state = useRef({ folder, failed });
  state.current = { folder, failed };

  useEffect(() => {
    if (!bridge) return;
    let current = true;
    const read = () =>
      void recordingsFolder(bridge).then((f) => {
        if (current) setFolder(f);
      });
    read();
    window.addEventListener("focus", read);
    return () => {
      current = false;
      window.removeEventListener("focus", read);
    };
  }, [bridge]);

  const start = useRef(input.start);
  start.current = input.start;
  const started = useRef(false);
  const autoStart = autoStartRecording({
    inApp: bridge !== undefined,
    held: input.held,
    everySession: input.everySession,
    available: input.available,
    inputOpen: input.inputOpen,
    folderSet: folder !== undefined,
    folderFailed: failed,
    idle: input.idle,
    supported: mediaRecorder(),
    startedBefore: started.current,
  });
  useEffect(() => {
    if (!autoStart) return;
    started.current = true;
    start.current();
  }, [autoStart]);

  const desktopFolder = useCallback(() => state.current.folder !== undefined && !state.current.failed, []);
  const folderFailed = useCallback(() => setFailed(true), []);
  return {
    supported: recordingPossible({ picker: savePicker() !== undefined, mediaRecorder: mediaRecorder(), desktopFolder: bridge !== undefined && folder !== undefined && !failed }),
    controls: bridge
      ? {
          folder,
          failed,
          onChoose: () =>
            void chooseRecordingsFolder(bridge).then((f) => {
              if (f === undefined) return;
              setFolder(f);
              setFailed(false);
            }),
          onForget: () =>
            void forgetRecordingsFolder(bridge).then(() => {
              setFolder(undefined);
              setFailed(false);
            }),
        }
      : undefined,
    sinkOptions: bridge ? { desktopFolder, folderFailed } : undefined,
  };
}
