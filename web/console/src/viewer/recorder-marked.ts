// The steady picture for a recording: a fixed output size, and the mark line at
// the bottom when the organization asks for it. Needs the web view's insertable
// streams (track processor and generator).
import { markedSize, markText, type MarkedStreamLike, type RecordingMark } from "./recorder";

interface ProcessorCtor {
  new (init: { track: MediaStreamTrack }): { readable: ReadableStream<VideoFrame> };
}
interface GeneratorCtor {
  new (init: { kind: "video" }): MediaStreamTrack & { writable: WritableStream<VideoFrame> };
}

/** A steadied stream of the main picture, or undefined when this web view cannot make one. */
export function makeMarkedStream(
  main: MediaStream,
  size: { width: number; height: number },
  mark: RecordingMark | undefined,
  byText: (name: string) => string,
): MarkedStreamLike | undefined {
  const g = globalThis as { MediaStreamTrackProcessor?: ProcessorCtor; MediaStreamTrackGenerator?: GeneratorCtor; OffscreenCanvas?: typeof OffscreenCanvas };
  const source = main.getVideoTracks()[0];
  if (!g.MediaStreamTrackProcessor || !g.MediaStreamTrackGenerator || !g.OffscreenCanvas || !source || size.width <= 0 || size.height <= 0) {
    return undefined;
  }
  try {
    const out = markedSize(size.width, size.height);
    const clone = source.clone();
    const processor = new g.MediaStreamTrackProcessor({ track: clone });
    const generator = new g.MediaStreamTrackGenerator({ kind: "video" });
    const canvas = new g.OffscreenCanvas(out.width, out.height);
    const context = canvas.getContext("2d");
    if (!context) {
      clone.stop();
      return undefined;
    }
    const reader = processor.readable.getReader();
    const writer = generator.writable.getWriter();
    let stopped = false;
    const font = Math.max(12, Math.round(out.height / 40));
    const bar = Math.round(font * 1.6);
    void (async () => {
      while (!stopped) {
        const { value: frame, done } = await reader.read().catch(() => ({ value: undefined, done: true }));
        if (done || !frame) break;
        try {
          if (!mark && frame.displayWidth === out.width && frame.displayHeight === out.height) {
            await writer.write(frame);
            continue;
          }
          context.fillStyle = "#000";
          context.fillRect(0, 0, out.width, out.height);
          const scale = Math.min(out.width / frame.displayWidth, out.height / frame.displayHeight);
          const w = frame.displayWidth * scale;
          const h = frame.displayHeight * scale;
          context.drawImage(frame, (out.width - w) / 2, (out.height - h) / 2, w, h);
          if (mark) {
            context.fillStyle = "rgba(0, 0, 0, 0.65)";
            context.fillRect(0, out.height - bar, out.width, bar);
            context.font = `600 ${font}px sans-serif`;
            context.fillStyle = "#fff";
            context.textBaseline = "middle";
            context.fillText(markText(mark, new Date(), byText), font / 2, out.height - bar / 2, out.width - font);
          }
          const drawn = new VideoFrame(canvas, { timestamp: frame.timestamp });
          frame.close();
          await writer.write(drawn);
        } catch {
          try {
            frame.close();
          } catch {
            // already closed
          }
          break;
        }
      }
    })();
    return {
      stream: new MediaStream([generator]),
      stop() {
        stopped = true;
        void reader.cancel().catch(() => undefined);
        clone.stop();
        generator.stop();
      },
    };
  } catch {
    return undefined;
  }
}
