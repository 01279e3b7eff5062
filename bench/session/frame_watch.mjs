// When a change shows on a page, timed by the video frame itself: the frame callback's own
// presentation time (requestVideoFrameCallback's presentationTime and expectedDisplayTime), and
// the colour found by copying a 2x2 block out of that frame (VideoFrame.copyTo with a rectangle)
// rather than by drawing the whole frame into a canvas and reading it back. The benches keep the
// older figure (the callback's wall clock after a canvas read-back) beside it.
import { openViewer } from '../../tests/e2e/session/lib.mjs';

// In the page (passed to page.evaluate): installs window.frameWatch on the video element that
// `selector` finds; `reporter` names the page's exposed function that takes the reports:
// {type: 'shown', id, presented, expected, receive, callback, rgb, method, read_ms, passed_over},
// times in wall-clock ms; passed_over counts the late callbacks so far (see onFrame).
export function installFrameWatch({ selector, reporter }) {
  if (window.frameWatch) return;
  const watchers = new Map();
  let nextId = 1;
  let passedOver = 0;
  let armed = false;
  let chain = Promise.resolve();
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 2;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });

  // Y'CbCr of the frame's colour space to RGB (BT.709 or BT.601 weights, limited or full range).
  const toRgb = (y, u, v, space) => {
    const full = Boolean(space && space.fullRange);
    const [kr, kb] = space && space.matrix === 'bt709' ? [0.2126, 0.0722] : [0.299, 0.114];
    const luma = full ? y / 255 : (y - 16) / 219;
    const cb = (u - 128) / (full ? 255 : 224), cr = (v - 128) / (full ? 255 : 224);
    const r = luma + 2 * (1 - kr) * cr, b = luma + 2 * (1 - kb) * cb;
    const g = (luma - kr * r - kb * b) / (1 - kr - kb);
    return [r, g, b].map((c) => Math.max(0, Math.min(255, Math.round(c * 255))));
  };

  // The colour of the 2x2 block at the normalized point, copied out of the frame alone; null when
  // the frame's format is not one we read.
  const readFrame = async (frame, x, y) => {
    const vis = frame.visibleRect;
    const px = vis.x + (Math.min(vis.width - 2, Math.round(x * vis.width)) & ~1);
    const py = vis.y + (Math.min(vis.height - 2, Math.round(y * vis.height)) & ~1);
    const rect = { x: px, y: py, width: 2, height: 2 };
    const buf = new Uint8Array(frame.allocationSize({ rect }));
    const layout = await frame.copyTo(buf, { rect });
    const f = frame.format;
    if (f === 'I420' || f === 'I420A' || f === 'NV12') {
      const { offset, stride } = layout[0];
      const luma = (buf[offset] + buf[offset + 1] + buf[offset + stride] + buf[offset + stride + 1]) / 4;
      const u = buf[layout[1].offset];
      const v = f === 'NV12' ? buf[layout[1].offset + 1] : buf[layout[2].offset];
      return toRgb(luma, u, v, frame.colorSpace);
    }
    if (f === 'RGBA' || f === 'RGBX') return [buf[0], buf[1], buf[2]];
    if (f === 'BGRA' || f === 'BGRX') return [buf[2], buf[1], buf[0]];
    return null;
  };
  // The fallback: a 2x2 source rectangle drawn into a 2x2 canvas.
  const readCanvas = (video, x, y) => {
    const w = video.videoWidth, h = video.videoHeight;
    const px = Math.min(w - 2, Math.round(x * w)), py = Math.min(h - 2, Math.round(y * h));
    ctx.drawImage(video, px, py, 2, 2, 0, 0, 2, 2);
    const d = ctx.getImageData(0, 0, 1, 1).data;
    return [d[0], d[1], d[2]];
  };

  const check = async (video, frame, info) => {
    try {
      for (const [id, w] of [...watchers]) {
        if (performance.now() > w.until) {
          watchers.delete(id);
          continue;
        }
        const started = performance.now();
        let rgb = null, method = 'frame copy';
        if (frame) rgb = await readFrame(frame, w.x, w.y).catch(() => null);
        if (!rgb) {
          method = 'canvas 2x2';
          rgb = readCanvas(video, w.x, w.y);
        }
        const readMs = performance.now() - started;
        if (watchers.get(id) === w && rgb.every((c, i) => Math.abs(c - w.rgb[i]) <= w.tolerance)) {
          watchers.delete(id);
          window[reporter]({ type: 'shown', id, ...info, rgb, method, read_ms: Math.round(readMs * 100) / 100, passed_over: passedOver });
        }
      }
    } finally {
      if (frame) frame.close();
    }
  };

  const onFrame = (now, m) => {
    const video = document.querySelector(selector);
    if (!video || !watchers.size) {
      armed = false;
      return;
    }
    video.requestVideoFrameCallback(onFrame);
    // The page's high-resolution times on the wall clock that the painter's times are read from
    // (performance.timeOrigin + performance.now() drifts from Date.now() by milliseconds).
    const offset = Date.now() - (performance.timeOrigin + performance.now());
    const t = (v) => (v === undefined ? null : performance.timeOrigin + v + offset);
    const info = { presented: t(m.presentationTime), expected: t(m.expectedDisplayTime), receive: t(m.receiveTime),
                   callback: t(now), clock_offset: Math.round(offset * 10) / 10 };
    let frame = null;
    try {
      frame = new VideoFrame(video);
    } catch {
      // no frame to copy: the canvas read
    }
    // The element may already hold a newer frame than the one this callback is for (a late
    // callback): that frame gets its own callback, with its own times, so this one is passed over
    // rather than given the newer frame's pixels.
    if (frame && m.mediaTime !== undefined && Math.abs(frame.timestamp - m.mediaTime * 1e6) > 500) {
      frame.close();
      passedOver++;
      return;
    }
    // Frames are checked in the order they came, so the first frame showing a colour is reported.
    chain = chain.then(() => check(video, frame, info));
  };

  window.frameWatch = {
    watch: ({ x, y, rgb, tolerance = 40, ms = 5000 }) => {
      const id = nextId++;
      watchers.set(id, { x, y, rgb, tolerance, until: performance.now() + ms });
      const video = document.querySelector(selector);
      if (!armed && video) {
        armed = true;
        video.requestVideoFrameCallback(onFrame);
      }
      return id;
    },
  };
}

// In the page, before its peer connection is made: offers lose the playout-delay header
// extension before the page takes them, so its answer leaves the extension out (a receiver that
// does not know it).
export function withoutPlayoutDelay() {
  const original = RTCPeerConnection.prototype.setRemoteDescription;
  RTCPeerConnection.prototype.setRemoteDescription = function (d, ...rest) {
    if (d && d.type === 'offer' && typeof d.sdp === 'string') {
      d = { type: d.type, sdp: d.sdp.replace(/^a=extmap:\d+(\/\w+)? http:\/\/www\.webrtc\.org\/experiments\/rtp-hdrext\/playout-delay\r?\n/gm, '') };
    }
    return original.call(this, d, ...rest);
  };
}

// In the page, before its peer connection is made: every video receiver asks for no jitter
// buffering (jitterBufferTarget 0), as the console's viewer does.
export function zeroJitterBuffer() {
  window.RTCPeerConnection = class extends window.RTCPeerConnection {
    constructor(...a) {
      super(...a);
      this.addEventListener('track', (e) => {
        if ('jitterBufferTarget' in e.receiver) e.receiver.jitterBufferTarget = 0;
      });
    }
  };
}

// In the page: whether its last answer carried the playout-delay extension, or null before an
// answer (keepAnswers installs the record).
export function answersPlayoutDelay() {
  const answers = window.benchAnswers;
  return answers && answers.length ? /rtp-hdrext\/playout-delay/.test(answers[answers.length - 1]) : null;
}

// In the page, before its peer connection is made: keeps every local answer's text in
// window.benchAnswers, and the peer connection that made it in window.benchPeer (for its stats).
export function keepAnswers() {
  window.benchAnswers = [];
  const original = RTCPeerConnection.prototype.setLocalDescription;
  RTCPeerConnection.prototype.setLocalDescription = function (d, ...rest) {
    window.benchPeer = this;
    return original.call(this, d, ...rest).then((v) => {
      if (this.localDescription && this.localDescription.type === 'answer') window.benchAnswers.push(this.localDescription.sdp);
      return v;
    });
  };
}

// A technician's test page (tests/e2e/session) as stack.technician makes it, with the bench's hooks
// in place before its peer connection exists: its answers kept, the playout-delay extension
// dropped from its offers when asked, its receivers without jitter buffering when asked, and
// window.frameWatch on its video once the first frame came.
export async function openBenchTechnician(stack, name, { dropPlayoutDelay = false, zeroJitter = false } = {}) {
  const t = await stack.server.control('technician', { sessionId: stack.session.sessionId, displayName: name });
  const viewer = await openViewer(stack.browser, stack.host, name);
  stack.pages.push(viewer);
  await viewer.page.evaluate(keepAnswers);
  if (dropPlayoutDelay) await viewer.page.evaluate(withoutPlayoutDelay);
  if (zeroJitter) await viewer.page.evaluate(zeroJitterBuffer);
  await viewer.start({ signalUrl: stack.server.signalUrl, sessionId: stack.session.sessionId, token: t.token, commitment: 'right' });
  await viewer.inbox.wait((m) => m.type === 'authenticated', `${name} authenticated`, 10000);
  await viewer.inbox.wait((m) => m.type === 'frame', `the first frame on ${name}`, 20000);
  await viewer.page.evaluate(installFrameWatch, { selector: '#screen', reporter: 'report' });
  return viewer;
}
