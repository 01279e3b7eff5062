// New pictures on a video element: told once, when the element presents a frame after the watch
// began. A picture that stood still (the computer's capture stopped while its stream stayed open)
// is known to move again this way, since the stream itself does not change.

type FrameVideo = HTMLVideoElement & {
  requestVideoFrameCallback?: (then: () => void) => number;
  cancelVideoFrameCallback?: (handle: number) => void;
};

function framesDecoded(video: HTMLVideoElement): number | undefined {
  try {
    const q = typeof video.getVideoPlaybackQuality === "function" ? video.getVideoPlaybackQuality() : undefined;
    return q?.totalVideoFrames;
  } catch {
    return undefined;
  }
}

/**
 * Calls `then` once, at the first frame the video presents from now on: through the browser's
 * per-frame callback where it has one, else when, at a time update, the count of frames decoded
 * has grown. The returned function stops the watch (then is not called afterwards).
 */
export function onNextFrame(video: HTMLVideoElement, then: () => void): () => void {
  let stopped = false;
  const v = video as FrameVideo;
  if (typeof v.requestVideoFrameCallback === "function") {
    const handle = v.requestVideoFrameCallback(() => {
      if (stopped) return;
      stopped = true;
      then();
    });
    return () => {
      if (stopped) return;
      stopped = true;
      v.cancelVideoFrameCallback?.(handle);
    };
  }
  const start = framesDecoded(video);
  const check = () => {
    const now = framesDecoded(video);
    if (stopped || now === undefined || start === undefined || now <= start) return;
    stop();
    then();
  };
  const stop = () => {
    stopped = true;
    video.removeEventListener("timeupdate", check);
  };
  video.addEventListener("timeupdate", check);
  return stop;
}
