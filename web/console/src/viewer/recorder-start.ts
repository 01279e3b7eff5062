// Starting a recording: the format, the sound mixer, the organization's mark rule
// and the file, then the question to the computer.
import type { ApiClient } from "../api/client";
import { createRecording, type DesktopBridge } from "../shell/desktop";
import { pickedSink, savePicker, type SavePicker } from "./transfers-sink";
import {
  makeSoundMixer,
  pickFormat,
  suggestedRecordingName,
  type RecordingFormat,
  type RecordingMark,
  type RecordingSink,
  type SessionRecorder,
  type SoundMixerLike,
} from "./recorder";

export interface OrganizationAnswer {
  name: string;
  recordingWatermark: boolean;
}

export interface BeginRecordingOptions {
  recorder: Pick<SessionRecorder, "chosen">;
  /** GET /orgs/current; a failure counts as no answer. */
  organization(): Promise<OrganizationAnswer>;
  /** The desktop app's recordings folder, when one is set and has not failed in this page. */
  desktopFolder?: () => boolean;
  createDesktopSink?: (extension: string) => Promise<RecordingSink | undefined>;
  folderFailed?: () => void;
  picker?: SavePicker | undefined;
  format?: () => RecordingFormat | undefined;
  mixer?: () => SoundMixerLike | undefined;
  who: string;
  computer: string;
  now?: () => Date;
  /** Called with the note when the organization could not be asked. */
  noMark(): void;
}

/** Whether this web view can record as it goes (the save picker and MediaRecorder both exist). */
export function recordingSupported(): boolean {
  return savePicker() !== undefined && typeof (globalThis as { MediaRecorder?: unknown }).MediaRecorder === "function";
}

export async function beginRecording(o: BeginRecordingOptions): Promise<void> {
  const format = (o.format ?? pickFormat)();
  if (!format) return;
  const mixer = format.sound ? (o.mixer ?? makeSoundMixer)() : undefined;
  const org = o.organization().then(
    (answer) => answer,
    () => undefined,
  );
  let sink: RecordingSink | undefined;
  if (o.desktopFolder?.() && o.createDesktopSink) {
    sink = await o.createDesktopSink(format.extension);
    if (!sink) o.folderFailed?.();
  }
  if (!sink) {
    const picker = "picker" in o ? o.picker : savePicker();
    if (picker) {
      const name = suggestedRecordingName((o.now ?? (() => new Date()))(), format.extension);
      sink = await pickedSink(picker, name, [{ accept: { [format.mimeType.split(";")[0]]: [`.${format.extension}`] } }]);
    }
  }
  if (!sink) {
    mixer?.close();
    return;
  }
  const answer = await org;
  if (!answer) {
    mixer?.close();
    void sink.abort().catch(() => undefined);
    o.noMark();
    return;
  }
  const mark: RecordingMark | undefined = answer.recordingWatermark
    ? { who: o.who, organization: answer.name, computer: o.computer }
    : undefined;
  o.recorder.chosen(sink, format, mixer, mark);
}

/** The organization answer through the console's API client. */
export function organizationOf(api: ApiClient): () => Promise<OrganizationAnswer> {
  return async () => {
    const org = (await api.request("GET", "/orgs/current")) as { name?: unknown; recordingWatermark?: unknown };
    return { name: typeof org.name === "string" ? org.name : "", recordingWatermark: org.recordingWatermark === true };
  };
}

/** The desktop app's sink for a recording. */
export function desktopRecordingSink(bridge: DesktopBridge): (extension: string) => Promise<RecordingSink | undefined> {
  return (extension) => createRecording(bridge, extension);
}
