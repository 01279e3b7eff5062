// Functions evaluated in the console's pages (playwright passes their source): sampling the
// pictures, the preview images and the sound the page plays, and an init script that notes
// which control events the computer sent.
export { sampleVideo } from '../technician.mjs';

// The preview image inside a button: its decoded size and mean colour over its middle half,
// or null while the button shows no decoded picture.
export function samplePreview(label) {
  const button = [...document.querySelectorAll('.display-previews button')].find((b) => b.getAttribute('aria-label') === label);
  const img = button && button.querySelector('img');
  if (!img || !img.complete || !img.naturalWidth) return null;
  const w = img.naturalWidth, h = img.naturalHeight;
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  ctx.drawImage(img, 0, 0);
  const d = ctx.getImageData(Math.round(w / 4), Math.round(h / 4), Math.round(w / 2), Math.round(h / 2)).data;
  const sum = [0, 0, 0];
  for (let i = 0; i < d.length; i += 4) for (let c = 0; c < 3; c++) sum[c] += d[i + c];
  const n = d.length / 4;
  return { width: w, height: h, url: img.src, rgb: sum.map((s) => Math.round(s / n)) };
}

// What the page's sound element plays: its state and, through an analyser on its stream, the
// loudest frequency and its level. The analyser is made once per stream.
export function soundHeard() {
  const audio = document.querySelector('.screen audio');
  if (!audio) return { element: false };
  const stream = audio.srcObject;
  const state = {
    element: true, playing: !!stream && !audio.paused, muted: audio.muted, volume: audio.volume,
    tracks: stream ? stream.getAudioTracks().map((t) => t.readyState) : [],
  };
  if (!stream || stream.getAudioTracks().length === 0) return state;
  let a = window.__vqAnalyser;
  if (!a || a.stream !== stream) {
    if (a) a.context.close().catch(() => {});
    const context = new AudioContext({ sampleRate: 48000 });
    const analyser = context.createAnalyser();
    analyser.fftSize = 8192;
    analyser.smoothingTimeConstant = 0;
    context.createMediaStreamSource(stream).connect(analyser);
    context.resume().catch(() => {});
    a = window.__vqAnalyser = { stream, context, analyser };
  }
  const bins = new Float32Array(a.analyser.frequencyBinCount);
  a.analyser.getFloatFrequencyData(bins);
  let best = 1;
  for (let i = 2; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
  return { ...state, hz: (best * a.context.sampleRate) / a.analyser.fftSize, db: bins[best], bin: a.context.sampleRate / a.analyser.fftSize };
}

// Before the console's scripts: every control event that arrives is counted by its kind (the
// first byte of a ControlEvent is the tag of its one member).
export function watchControlEvents() {
  const kinds = { 0x52: 'lease', 0x5a: 'policy', 0x62: 'displays', 0x6a: 'privacy', 0x72: 'recording', 0x7a: 'sound', 0x82: 'windows', 0x8a: 'paused' };
  window.__vqControl = {};
  // A proxy keeps the constructor's own members (generateCertificate) and its prototype.
  window.RTCPeerConnection = new Proxy(window.RTCPeerConnection, {
    construct(Native, args) {
      const pc = new Native(...args);
      pc.addEventListener('datachannel', (e) => {
        if (e.channel.label !== 'control') return;
        e.channel.addEventListener('message', (m) => {
          if (!(m.data instanceof ArrayBuffer) || m.data.byteLength === 0) return;
          const kind = kinds[new Uint8Array(m.data)[0]] ?? 'other';
          window.__vqControl[kind] = (window.__vqControl[kind] ?? 0) + 1;
        });
      });
      return pc;
    },
  });
}
