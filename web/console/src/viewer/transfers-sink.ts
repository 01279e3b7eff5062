// Where an accepted file goes: a file the technician picks with the save picker,
// or, without the picker, memory offered as a download once the file is whole.
import { FileStopReason } from "../proto";
import { DOWNLOAD_LIMIT, type RecordingSink } from "./transfers";

interface WritableFile {
  write(data: Uint8Array): Promise<void>;
  close(): Promise<void>;
  abort(reason?: unknown): Promise<void>;
}

interface SaveHandle {
  getFile(): Promise<Blob>;
  createWritable(): Promise<WritableFile>;
  remove?(): Promise<void>;
}

export interface SavePickerOptions {
  suggestedName?: string;
  types?: { description?: string; accept: Record<string, string[]> }[];
}

export type SavePicker = (options: SavePickerOptions) => Promise<SaveHandle>;

export function savePicker(): SavePicker | undefined {
  const picker = (globalThis as { showSaveFilePicker?: SavePicker }).showSaveFilePicker;
  return typeof picker === "function" ? picker.bind(globalThis) : undefined;
}

/** A sink on a file chosen with the save picker; undefined when the picker was cancelled. */
export async function pickedSink(picker: SavePicker, suggestedName: string, types?: SavePickerOptions["types"]): Promise<RecordingSink | undefined> {
  let handle: SaveHandle;
  try {
    handle = await picker(types ? { suggestedName, types } : { suggestedName });
  } catch {
    return undefined;
  }
  // A file the picker created empty is removed again when the transfer is abandoned.
  let existedEmpty = false;
  try {
    existedEmpty = (await handle.getFile()).size === 0;
  } catch {
    existedEmpty = false;
  }
  let writable: WritableFile;
  try {
    writable = await handle.createWritable();
  } catch {
    return undefined;
  }
  return {
    write: (bytes) => writable.write(bytes),
    close: () => writable.close(),
    abort: async () => {
      await writable.abort().catch(() => undefined);
      if (existedEmpty && handle.remove) await handle.remove().catch(() => undefined);
    },
  };
}

/** Collects a file in memory and offers it as a download under its name when closed. */
export function downloadSink(name: string, save: (url: string, name: string) => void = clickDownload): RecordingSink {
  let parts: Uint8Array[] = [];
  return {
    write: async (bytes) => {
      parts.push(bytes);
    },
    close: async () => {
      const url = URL.createObjectURL(new Blob(parts as BlobPart[]));
      parts = [];
      save(url, name);
      setTimeout(() => URL.revokeObjectURL(url), 60_000);
    },
    abort: async () => {
      parts = [];
    },
  };
}

function clickDownload(url: string, name: string): void {
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.rel = "noopener";
  document.body.appendChild(a);
  a.click();
  a.remove();
}

/** The page's choice of sink for an incoming file. */
export async function chooseFileSink(name: string, size: number, picker: SavePicker | undefined = savePicker()): Promise<RecordingSink | FileStopReason> {
  if (picker) return (await pickedSink(picker, name)) ?? FileStopReason.DECLINED;
  if (size > DOWNLOAD_LIMIT) return FileStopReason.TOO_LARGE;
  return downloadSink(name);
}
