// The technician's viewer for the session tests, bundled by lib.mjs into the page's viewer.js.
// It speaks the signalling envelopes of proto/ (the generated messages of tests/org-server),
// commits to its DTLS certificate when the computer asks (or not, or to another certificate),
// answers the computer's offers, shows the screen track in the <video> element and reports what
// happens through window.report (exposed by playwright).
import { create, fromBinary, toBinary, toJson } from '@bufbuild/protobuf';
import { ClientKind, EnvelopeSchema } from '../../org-server/src/gen/velmarquin/signal/v1/envelope_pb.ts';
import { ClipboardKind, ClipboardMessageSchema, ControlEventSchema, CursorAtSchema, CursorShapeSchema, InputEventSchema } from '../../org-server/src/gen/velmarquin/input/v1/input_pb.ts';
import { DisplayPreviewSchema, FileMessageSchema } from '../../org-server/src/gen/velmarquin/input/v1/input_pb.ts';
import { ParticipantKind } from '../../org-server/src/gen/velmarquin/session/v1/session_pb.ts';
import { CHECK_CODE_CONTEXT, CHECK_COMMITMENT_CONTEXT, PROTOCOL_MAJOR, PROTOCOL_MINOR } from '../../org-server/src/constants.ts';

const enc = new TextEncoder();
const COMMITMENT_CONTEXT = enc.encode(CHECK_COMMITMENT_CONTEXT); // the terminating zero included
const CODE_CONTEXT = enc.encode(CHECK_CODE_CONTEXT);
const hex = (bytes) => [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
};
const sha256 = async (bytes) => new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
const report = (msg) => (window.report ? window.report(msg) : console.log(JSON.stringify(msg)));

// "AB:CD:..." with exactly 32 pairs, else null.
function fingerprintBytes(text) {
  if (typeof text !== 'string' || text !== text.trim()) return null;
  const pieces = text.split(':');
  if (pieces.length !== 32 || !pieces.every((p) => /^[0-9a-fA-F]{2}$/.test(p))) return null;
  return new Uint8Array(pieces.map((p) => parseInt(p, 16)));
}

// The SHA-256 fingerprint of an SDP text; null when absent, of another hash, or inconsistent.
function sdpFingerprint(sdp) {
  let found = null;
  for (let line of sdp.split('\n')) {
    if (line.endsWith('\r')) line = line.slice(0, -1);
    if (line.slice(0, 13).toLowerCase() !== 'a=fingerprint') continue;
    if (!line.startsWith('a=fingerprint:sha-256 ')) return null;
    const bytes = fingerprintBytes(line.slice(22));
    if (!bytes || (found && hex(found) !== hex(bytes))) return null;
    found = bytes;
  }
  return found;
}

// The session id of the o= line: a new one means a new peer connection on the computer's side.
function sdpSessionId(sdp) {
  const m = /^o=\S+ (\d+) /m.exec(sdp);
  return m ? m[1] : null;
}

async function newCertificate() {
  const certificate = await RTCPeerConnection.generateCertificate({ name: 'ECDSA', namedCurve: 'P-256' });
  const fp = certificate.getFingerprints().find((f) => f.algorithm === 'sha-256');
  return { certificate, fingerprint: fingerprintBytes(fp.value.toUpperCase()) };
}

const video = document.getElementById('screen');

class Viewer {
  constructor({ signalUrl, sessionId, token, commitment }) {
    if (!['right', 'none', 'wrong'].includes(commitment)) throw new Error(`commitment must be right, none or wrong, not ${commitment}`);
    Object.assign(this, { signalUrl, sessionId, token, mode: commitment });
    this.seq = 0;
    this.participantId = null;
    this.customerId = null;
    this.computerId = null; // the participant that asks for checks and offers
    this.pc = null;
    this.pcDead = false;
    this.remoteSession = null;
    this.committed = false; // a commitment to the certificate in use was sent
    this.early = [];
    this.chain = Promise.resolve();
    this.channels = {};
  }

  async start() {
    this.own = await newCertificate();
    // 'wrong' commits to a certificate it will never use.
    this.claimed = this.mode === 'wrong' ? (await newCertificate()).fingerprint : this.own.fingerprint;
    const ws = new WebSocket(this.signalUrl);
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => this.send({
      case: 'hello',
      value: { protocolVersion: { major: PROTOCOL_MAJOR, minor: PROTOCOL_MINOR }, clientKind: ClientKind.CONSOLE, clientVersion: 'console-test' },
    });
    ws.onmessage = (m) => {
      if (typeof m.data === 'string') return;
      let env;
      try {
        env = fromBinary(EnvelopeSchema, new Uint8Array(m.data));
      } catch (e) {
        report({ type: 'error', where: 'envelope', message: String(e) });
        return;
      }
      this.chain = this.chain.then(() => this.onEnvelope(env)).catch((e) => report({ type: 'error', where: env.payload.case, message: String(e) }));
    };
    ws.onclose = (e) => report({ type: 'signalClosed', code: e.code });
  }

  send(payload) {
    if (this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(toBinary(EnvelopeSchema, create(EnvelopeSchema, { seq: BigInt(++this.seq), payload })));
    return true;
  }

  signal(to, kind, value) {
    return this.send({ case: 'signal', value: { toParticipantId: to, payload: { case: kind, value } } });
  }

  async onEnvelope(env) {
    const { case: kind, value } = env.payload;
    switch (kind) {
      case 'helloAck':
        this.send({ case: 'authenticate', value: { credential: { case: 'consoleAccessToken', value: this.token }, sessionId: this.sessionId } });
        break;
      case 'authenticated':
        this.participantId = value.participantId;
        this.noteSession(value.session);
        report({ type: 'authenticated', participantId: value.participantId });
        break;
      case 'sessionUpdate':
        this.noteSession(value.session);
        break;
      case 'signal':
        await this.onSignal(value);
        break;
      case 'sessionEnded':
        report({ type: 'ended', reason: value.reason });
        break;
      case 'errorReply':
        report({ type: 'errorReply', code: value.code, message: value.message });
        break;
      default:
        break;
    }
  }

  noteSession(session) {
    const customer = session && session.participants.find((p) => p.kind === ParticipantKind.CUSTOMER);
    if (customer) this.customerId = customer.participantId;
  }

  async onSignal(s) {
    const from = s.fromParticipantId;
    const { case: kind, value } = s.payload;
    if (kind === 'checkRequest') {
      this.computerId = from;
      report({ type: 'checkRequest', from, at: Date.now() });
      if (this.mode === 'none' || !/^[0-9a-f]{32}$/.test(value)) return;
      const digest = await sha256(concat(COMMITMENT_CONTEXT, this.claimed));
      this.signal(from, 'checkCommitment', `${value}:${hex(digest)}`);
      if (this.mode === 'right') this.committed = true;
      report({ type: 'committed', mode: this.mode });
    } else if (kind === 'sdpOffer') {
      this.computerId = from;
      await this.onOffer(from, value);
    } else if (kind === 'iceCandidate') {
      let candidate;
      try {
        candidate = JSON.parse(value);
      } catch {
        report({ type: 'error', where: 'candidate', message: 'not JSON' });
        return;
      }
      if (this.pc && this.pc.remoteDescription && !this.pcDead) await this.pc.addIceCandidate(candidate).catch((e) => report({ type: 'error', where: 'candidate', message: String(e) }));
      else this.early.push(candidate);
    }
  }

  async onOffer(from, sdp) {
    const session = sdpSessionId(sdp);
    const fresh = !this.pc || this.pcDead || session !== this.remoteSession;
    if (fresh) this.open(from);
    this.remoteSession = session;
    const pc = this.pc;
    report({ type: 'offer', fresh, at: Date.now() });
    await pc.setRemoteDescription({ type: 'offer', sdp });
    await pc.setLocalDescription();
    this.signal(from, 'sdpAnswer', pc.localDescription.sdp);
    for (const c of this.early.splice(0)) await pc.addIceCandidate(c).catch(() => {});
  }

  // A fresh peer connection with the certificate this viewer committed to.
  open(computer) {
    if (this.pc) this.pc.close();
    const pc = new RTCPeerConnection({ certificates: [this.own.certificate] });
    this.pc = pc;
    this.pcDead = false;
    this.early = [];
    this.frameReported = false;
    const current = () => pc === this.pc;
    const dead = (why) => {
      if (!current() || this.pcDead) return;
      this.pcDead = true;
      report({ type: 'closed', why });
    };
    let reached = false;
    pc.onicecandidate = (e) => {
      if (current() && e.candidate && e.candidate.candidate) this.signal(computer, 'iceCandidate', JSON.stringify(e.candidate.toJSON()));
    };
    pc.onconnectionstatechange = () => {
      if (!current()) return;
      const state = pc.connectionState;
      report({ type: 'pcState', state });
      if (state === 'connected' && !reached) {
        reached = true;
        report({ type: 'connected' });
        this.checkReport(pc);
      }
      if (state === 'failed' || state === 'closed' || (reached && state === 'new')) dead(state);
    };
    pc.ontrack = (e) => {
      if (current() && e.track.kind === 'audio') return soundTrack(e);
      if (!current() || e.track.kind !== 'video') return;
      if (e.streams[0] && e.streams[0].id.startsWith('window-')) return windowTrack(e); // kept apart from the screen
      video.srcObject = new MediaStream([e.track]);
      video.play().catch(() => {});
      const first = (now, meta) => {
        if (!current() || this.frameReported) return;
        this.frameReported = true;
        report({ type: 'frame', width: meta.width, height: meta.height, at: Date.now() });
      };
      video.requestVideoFrameCallback(first);
    };
    pc.ondatachannel = (e) => {
      const ch = e.channel;
      ch.binaryType = 'arraybuffer';
      this.channels[ch.label] = ch;
      if (ch.label === 'clipboard') ch.onmessage = (m) => this.onClipboard(m.data);
      if (ch.label === 'files') ch.onmessage = (m) => files.onMessage(m.data);
      if (ch.label === 'previews') ch.onmessage = (m) => onPreview(m.data);
      if (ch.label === 'cursor' || ch.label === 'pointer') ch.onmessage = (m) => this.onCursor(ch.label, m.data);
      const opened = () => report({ type: 'channel', label: ch.label });
      if (ch.readyState === 'open') opened();
      else ch.addEventListener('open', opened);
      if (ch.label !== 'control') return;
      ch.onmessage = (m) => {
        if (typeof m.data === 'string') {
          report({ type: 'control', error: 'a text message' });
          return;
        }
        try {
          report({ type: 'control', event: toJson(ControlEventSchema, fromBinary(ControlEventSchema, new Uint8Array(m.data))) });
        } catch (err) {
          report({ type: 'control', error: String(err) });
        }
      };
    };
    // The computer closing its end shows on the DTLS transport first.
    pc.addEventListener('signalingstatechange', () => {
      for (const t of pc.getTransceivers()) {
        const dtls = t.receiver.transport;
        if (dtls && !dtls.onstatechange) dtls.onstatechange = () => { if (dtls.state === 'closed' || dtls.state === 'failed') dead('dtls ' + dtls.state); };
      }
    });
  }

  // The code from the certificates the connection really uses, the computer's first; null when
  // this viewer made no commitment to its own certificate.
  async checkReport(pc) {
    const stats = await pc.getStats();
    let local = null, remote = null;
    stats.forEach((s) => {
      if (s.type === 'transport' && s.remoteCertificateId && !remote) {
        const l = stats.get(s.localCertificateId), r = stats.get(s.remoteCertificateId);
        if (l && l.fingerprintAlgorithm === 'sha-256') local = fingerprintBytes(l.fingerprint.toUpperCase());
        if (r && r.fingerprintAlgorithm === 'sha-256') remote = fingerprintBytes(r.fingerprint.toUpperCase());
      }
    });
    const sdpRemote = sdpFingerprint(pc.remoteDescription.sdp);
    if (remote && sdpRemote && hex(remote) !== hex(sdpRemote)) remote = null;
    if (local && hex(local) !== hex(this.own.fingerprint)) local = null;
    if (!this.committed || !local || !remote) {
      report({ type: 'check', code: null });
      return;
    }
    const digest = await sha256(concat(CODE_CONTEXT, remote, local));
    const value = new DataView(digest.buffer).getBigUint64(0, false) % 1000000n;
    report({ type: 'check', code: value.toString().padStart(6, '0') });
  }

  // Envelopes the computer must shrug off: broken commitments, answers and candidates.
  // `size`: each payload padded to that many characters.
  flood(to, count, size = 0) {
    const bad = [
      ['checkCommitment', 'zz'],
      ['checkCommitment', '0'.repeat(32) + ':' + 'f'.repeat(64)],
      ['checkCommitment', 'A'.repeat(97)],
      ['sdpAnswer', 'v=0\r\nthis is not a description'],
      ['sdpAnswer', ''],
      ['iceCandidate', 'not json'],
      ['iceCandidate', '{"candidate":"candidate:1 1 udp 2122260223 10.9.9.9 9 typ host","sdpMid":"77"}'],
      ['iceCandidate', '{"candidate":42}'],
      ['sdpOffer', 'v=0'],
      ['checkRequest', 'nonsense'],
    ];
    let sent = 0;
    for (let i = 0; i < count; i++) {
      const [kind, value] = bad[i % bad.length];
      if (this.signal(to, kind, size > value.length ? value + ' '.repeat(size - value.length) : value)) sent++;
    }
    return sent;
  }

  // Items from the computer's clipboard: a start, then chunks; each whole item is reported
  // with its SHA-256 (and its text when short).
  async onClipboard(data) {
    if (typeof data === 'string') return report({ type: 'clipboardError', message: 'a text message' });
    let m;
    try {
      m = fromBinary(ClipboardMessageSchema, new Uint8Array(data));
    } catch (e) {
      return report({ type: 'clipboardError', message: String(e) });
    }
    const { case: kind, value } = m.message;
    if (kind === 'start') {
      this.clipIn = { item: value.item, kind: value.kind === ClipboardKind.PNG ? 'png' : value.kind === ClipboardKind.TEXT ? 'text' : value.kind, size: value.size, parts: [], chunks: 0 };
    } else if (kind === 'chunk') {
      const c = this.clipIn;
      if (!c || c.item !== value.item) return report({ type: 'clipboardError', message: `a chunk of item ${value.item} without its start` });
      c.parts.push(value.data);
      c.chunks++;
      if (value.data.length > 32768) report({ type: 'clipboardError', message: `a chunk of ${value.data.length} bytes` });
      if (!value.last) return;
      this.clipIn = null;
      const bytes = concat(...c.parts);
      const item = { type: 'clipboard', item: c.item, kind: c.kind, size: c.size, received: bytes.length, chunks: c.chunks, sha256: hex(await sha256(bytes)) };
      if (c.kind === 'text' && bytes.length <= 65536) item.text = new TextDecoder().decode(bytes);
      report(item);
    }
  }

  // Sends one item as a start and chunks of `chunkSize`, waiting whenever the channel's
  // buffer fills; `size` may announce another size than the data's.
  async sendClipboard(kind, bytes, { item, size = bytes.length, chunkSize = 32768 } = {}) {
    const ch = this.channels.clipboard;
    if (!ch || ch.readyState !== 'open') throw new Error('the clipboard channel is not open');
    this.clipItem = item ?? (this.clipItem || 0) + 1;
    const send = async (message) => {
      while (ch.bufferedAmount > 1 << 20) await new Promise((r) => setTimeout(r, 5));
      ch.send(toBinary(ClipboardMessageSchema, create(ClipboardMessageSchema, { message })));
    };
    await send({ case: 'start', value: { item: this.clipItem, kind: kind === 'png' ? ClipboardKind.PNG : kind === 'text' ? ClipboardKind.TEXT : kind, size } });
    let at = 0;
    do {
      const part = bytes.subarray(at, at + chunkSize);
      at += part.length;
      await send({ case: 'chunk', value: { item: this.clipItem, data: part, last: at >= bytes.length } });
    } while (at < bytes.length);
    return { item: this.clipItem, size: bytes.length, sha256: hex(await sha256(bytes)) };
  }

  // The computer's cursor: its shape on "cursor", its position on "pointer".
  onCursor(label, data) {
    if (typeof data === 'string') return report({ type: 'cursorError', message: 'a text message' });
    try {
      if (label === 'cursor') {
        const s = fromBinary(CursorShapeSchema, new Uint8Array(data));
        report({ type: 'cursorShape', inPicture: s.inPicture, hidden: s.hidden, serial: s.serial, width: s.width, height: s.height, rgba: s.rgba.length });
      } else {
        const a = fromBinary(CursorAtSchema, new Uint8Array(data));
        report({ type: 'cursorAt', x: a.x, y: a.y, at: Date.now() });
      }
    } catch (e) {
      report({ type: 'cursorError', message: String(e) });
    }
  }

  // One InputEvent on the channel "pointer" or "input", numbered in sending order; `event` is
  // its oneof, {case, value}. Answers the time it was sent (epoch milliseconds with a fraction),
  // or null when the channel is not open.
  sendInput(label, event) {
    const ch = this.channels[label];
    if (!ch || ch.readyState !== 'open') return null;
    this.inputSeq = (this.inputSeq || 0) + 1;
    const bytes = toBinary(InputEventSchema, create(InputEventSchema, { seq: BigInt(this.inputSeq), event }));
    const at = performance.timeOrigin + performance.now();
    ch.send(bytes);
    return at;
  }

  state() {
    return { participantId: this.participantId, pc: this.pc ? this.pc.connectionState : 'none', dead: this.pcDead, videoWidth: video.videoWidth, videoHeight: video.videoHeight };
  }
}

// ---- reading the picture ----

const canvas = document.createElement('canvas');
const ctx = canvas.getContext('2d', { willReadFrequently: true });

// The colour at each normalized [x, y] of the current frame (a 3x3 average), or null before
// the first frame.
function sampleVideo(points) {
  const w = video.videoWidth, h = video.videoHeight;
  if (!w || !h) return null;
  canvas.width = w;
  canvas.height = h;
  ctx.drawImage(video, 0, 0, w, h);
  return points.map(([x, y]) => {
    const px = Math.min(w - 2, Math.max(1, Math.round(x * w)));
    const py = Math.min(h - 2, Math.max(1, Math.round(y * h)));
    const d = ctx.getImageData(px - 1, py - 1, 3, 3).data;
    const sum = [0, 0, 0];
    for (let i = 0; i < d.length; i += 4) for (let c = 0; c < 3; c++) sum[c] += d[i + c];
    return sum.map((v) => Math.round(v / 9));
  });
}

// Watchers of one pixel each, checked on every new video frame.
const watchers = new Map();
let nextWatch = 1;
let watching = false;
const pixel = document.createElement('canvas');
pixel.width = pixel.height = 1;
const pixelCtx = pixel.getContext('2d', { willReadFrequently: true });

function onVideoFrame() {
  const w = video.videoWidth, h = video.videoHeight;
  if (w && h) {
    for (const [id, wt] of watchers) {
      const px = Math.min(w - 1, Math.round(wt.x * w)), py = Math.min(h - 1, Math.round(wt.y * h));
      pixelCtx.drawImage(video, px, py, 1, 1, 0, 0, 1, 1);
      const d = pixelCtx.getImageData(0, 0, 1, 1).data;
      const rgb = [d[0], d[1], d[2]];
      if (rgb.every((v, i) => Math.abs(v - wt.rgb[i]) <= wt.tolerance)) {
        watchers.delete(id);
        report({ type: 'seen', id, at: Date.now(), rgb });
      }
    }
  }
  video.requestVideoFrameCallback(onVideoFrame);
}

// Reports {type:'seen', id, at, rgb} once the pixel at the normalized point first shows `rgb`.
function watchPixel({ x, y, rgb, tolerance = 40 }) {
  const id = nextWatch++;
  watchers.set(id, { x, y, rgb, tolerance });
  if (!watching) {
    watching = true;
    video.requestVideoFrameCallback(onVideoFrame);
  }
  return id;
}

let viewer = null;
window.startViewer = async (options) => {
  if (viewer) throw new Error('this page already has a viewer');
  viewer = new Viewer(options);
  await viewer.start();
  return true;
};
window.sampleVideo = sampleVideo;
window.watchPixel = watchPixel;
window.flood = ({ to, count = 500, size = 0 } = {}) => {
  const target = to || viewer.customerId;
  if (!target) throw new Error('no customer known to flood');
  return viewer.flood(target, count, size);
};
window.viewerState = () => (viewer ? viewer.state() : null);
// Clipboard items for the computer: {kind: 'text' | 'png' | a number, text? | base64? |
// fill? (that many random bytes), size?, item?}. Resolves to {item, size, sha256} once sent.
window.sendClipboard = ({ kind, text, base64, fill, size, item }) => {
  let bytes;
  if (text !== undefined) bytes = enc.encode(text);
  else if (base64 !== undefined) bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  else {
    bytes = new Uint8Array(fill || 0);
    for (let i = 0; i < bytes.length; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
  }
  return viewer.sendClipboard(kind, bytes, { size, item });
};
// A PNG made by the page: random pixels (noise) or four quadrants. {base64, size, sha256}.
window.makePng = async ({ width, height, noise = false }) => {
  const canvas2 = new OffscreenCanvas(width, height);
  const c2 = canvas2.getContext('2d');
  const img = c2.createImageData(width, height);
  if (noise) {
    for (let i = 0; i < img.data.length; i += 65536) crypto.getRandomValues(img.data.subarray(i, i + 65536));
    for (let i = 3; i < img.data.length; i += 4) img.data[i] = 255;
  } else {
    for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 4, q = (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
      img.data.set([[255, 0, 0], [0, 255, 0], [0, 0, 255], [250, 240, 10]][q], o);
      img.data[o + 3] = 255;
    }
  }
  c2.putImageData(img, 0, 0);
  const bytes = new Uint8Array(await (await canvas2.convertToBlob({ type: 'image/png' })).arrayBuffer());
  let text = '';
  for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode(...bytes.subarray(i, i + 32768));
  return { base64: btoa(text), size: bytes.length, sha256: hex(await sha256(bytes)) };
};
// Input for the computer: {channel: 'pointer' | 'input', event: {case, value}}; the send time.
window.sendInput = ({ channel, event }) => viewer.sendInput(channel, event);
// Bytes given to the signalling socket that it has not sent yet.
window.signalBuffered = () => (viewer && viewer.ws ? viewer.ws.bufferedAmount : 0);

// ---- files ----
// The technician's side of file transfers on the "files" channel: files from the computer are
// accepted or declined as the test says and checked against the SHA-256 of their end; files to
// the computer go in chunks of 32 KiB, at most 4 MiB beyond what the computer acknowledged.
const FILE_REASONS = ['UNSPECIFIED', 'DECLINED', 'CANCELLED', 'NOT_ALLOWED', 'TOO_LARGE', 'NO_SPACE', 'FAILED', 'ENDED'];
const reasonName = (r) => FILE_REASONS[r] || String(r);
const FILE_CHUNK = 32768;
const FILE_AHEAD = 4 * 1024 * 1024;

class FilesPeer {
  constructor() {
    this.ability = null;
    this.incoming = new Map();
    this.outgoing = new Map();
    this.lastTransfer = 0;
    this.answer = null; // true: accept every offer, false: decline, null: leave it to the test
  }

  channel() {
    const ch = viewer && viewer.channels.files;
    if (!ch || ch.readyState !== 'open') throw new Error('the files channel is not open');
    return ch;
  }

  send(message) {
    this.channel().send(toBinary(FileMessageSchema, create(FileMessageSchema, { message })));
  }

  onMessage(data) {
    if (typeof data === 'string') return report({ type: 'fileError', message: 'a text message' });
    let m;
    try {
      m = fromBinary(FileMessageSchema, new Uint8Array(data));
    } catch (e) {
      return report({ type: 'fileError', message: String(e) });
    }
    const { case: kind, value } = m.message;
    if (kind === 'ability') {
      this.ability = value.allowed;
      return report({ type: 'fileAbility', allowed: value.allowed });
    }
    if (kind === 'offer') return this.onOffer(value);
    if (kind === 'chunk' || kind === 'end' || kind === 'cancel') return this.onIncoming(kind, value);
    const o = this.outgoing.get(value.transfer);
    if (!o) return; // a word on a transfer this page has ended already
    if (kind === 'accept') o.state = 'sending';
    else if (kind === 'progress') o.acked = Math.max(o.acked, Number(value.received));
    else if (kind === 'received') o.state = 'received';
    else if (kind === 'reject') { o.state = 'rejected'; o.reason = reasonName(value.reason); }
  }

  onOffer(v) {
    const t = { transfer: v.transfer, name: v.name, size: Number(v.size), parts: [], received: 0, acked: 0 };
    this.incoming.set(v.transfer, t);
    report({ type: 'fileOffer', transfer: v.transfer, name: v.name, size: t.size });
    if (this.answer !== null) this.reply(v.transfer, this.answer);
  }

  reply(transfer, accept) {
    const t = this.incoming.get(transfer);
    if (!t) throw new Error(`no offer ${transfer}`);
    if (accept) {
      t.started = performance.now();
      this.send({ case: 'accept', value: { transfer } });
    } else {
      this.incoming.delete(transfer);
      this.send({ case: 'reject', value: { transfer, reason: 1 } });
    }
  }

  async onIncoming(kind, v) {
    const t = this.incoming.get(v.transfer);
    if (!t) return report({ type: 'fileError', message: `${kind} for unknown transfer ${v.transfer}` });
    if (kind === 'cancel') {
      this.incoming.delete(v.transfer);
      return report({ type: 'fileCancelled', transfer: v.transfer, reason: reasonName(v.reason), received: t.received });
    }
    if (kind === 'chunk') {
      if (v.data.length > FILE_CHUNK) report({ type: 'fileError', message: `a chunk of ${v.data.length} bytes` });
      t.parts.push(v.data);
      t.chunks = (t.chunks || 0) + 1;
      t.received += v.data.length;
      if (t.received - t.acked >= 262144 || t.received === t.size) {
        t.acked = t.received;
        this.send({ case: 'progress', value: { transfer: v.transfer, received: BigInt(t.received) } });
      }
      return;
    }
    this.incoming.delete(v.transfer);
    const ms = performance.now() - t.started;
    const bytes = concat(...t.parts);
    const digest = hex(await sha256(bytes));
    const ok = bytes.length === t.size && digest === hex(v.sha256);
    if (ok) this.send({ case: 'received', value: { transfer: v.transfer } });
    else this.send({ case: 'reject', value: { transfer: v.transfer, reason: 6 } });
    report({ type: 'fileIn', transfer: v.transfer, name: t.name, size: t.size, received: bytes.length, chunks: t.chunks || 0, sha256: digest, ok, ms });
  }

  // Sends `size` random bytes as `name`. `corruptAt`: that byte goes out changed (the end still
  // carries the hash of the true bytes); `cancelAfter`: the page gives up after that many bytes.
  async sendFile({ name, size, corruptAt = -1, cancelAfter = -1 }) {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
    const digest = await sha256(bytes);
    const transfer = ++this.lastTransfer;
    const o = { state: 'offered', acked: 0, reason: null };
    this.outgoing.set(transfer, o);
    const pause = () => new Promise((r) => setTimeout(r, 2));
    const result = (outcome, extra = {}) => {
      this.outgoing.delete(transfer);
      return { transfer, name, size, sha256: hex(digest), outcome, reason: o.reason, ...extra };
    };
    this.send({ case: 'offer', value: { transfer, name, size: BigInt(size) } });
    while (o.state === 'offered') await pause();
    if (o.state !== 'sending') return result(o.state);
    const started = performance.now();
    const ch = this.channel();
    let sent = 0;
    while (sent < size && o.state === 'sending') {
      if (cancelAfter >= 0 && sent >= cancelAfter) {
        this.send({ case: 'cancel', value: { transfer, reason: 2 } });
        return result('cancelled', { sent });
      }
      if (sent - o.acked >= FILE_AHEAD || ch.bufferedAmount > (1 << 20)) {
        await pause();
        continue;
      }
      let data = bytes.subarray(sent, Math.min(size, sent + FILE_CHUNK));
      if (corruptAt >= sent && corruptAt < sent + data.length) {
        data = data.slice();
        data[corruptAt - sent] ^= 0x01;
      }
      this.send({ case: 'chunk', value: { transfer, data } });
      sent += data.length;
    }
    if (o.state === 'sending') this.send({ case: 'end', value: { transfer, sha256: digest } });
    while (o.state === 'sending') await pause();
    return result(o.state, { sent, ms: performance.now() - started });
  }
}
const files = new FilesPeer();
// {name, size, corruptAt?, cancelAfter?} -> {transfer, sha256, outcome: 'received' | 'rejected' |
// 'cancelled', reason, sent, ms}
window.sendFile = (spec) => files.sendFile(spec);
// How offers from the computer are answered from now on: true, false, or null (by fileReply).
window.fileAnswers = (answer) => { files.answer = answer; };
window.fileReply = ({ transfer, accept }) => files.reply(transfer, accept);
window.fileAbility = () => files.ability;
// Bytes received so far of the files coming in.
window.fileProgress = () => [...files.incoming.values()].map((t) => ({ name: t.name, size: t.size, received: t.received }));

// ---- display previews and window tracks ----
// Each DisplayPreview is decoded as the console would show it and reported with the colour at
// its centre: {type: 'preview', display, width, height, decoded: [w, h], rgb, bytes}. Window
// tracks play in videos of their own, by mid; sampleWindow(mid, points) reads them like
// sampleVideo reads the screen.
const windowVideos = new Map();

function windowTrack(e) {
  const mid = e.transceiver ? e.transceiver.mid : null;
  let v = windowVideos.get(mid);
  if (!v) {
    v = document.createElement('video');
    v.muted = true;
    v.autoplay = true;
    v.playsInline = true;
    v.style.cssText = 'position:fixed;right:0;bottom:0;width:160px;height:120px;';
    document.body.appendChild(v);
    windowVideos.set(mid, v);
  }
  v.srcObject = new MediaStream([e.track]);
  v.play().catch(() => {});
  report({ type: 'windowTrack', mid, stream: e.streams[0].id });
}

async function onPreview(data) {
  if (typeof data === 'string') return;
  try {
    const p = fromBinary(DisplayPreviewSchema, new Uint8Array(data));
    const bitmap = await createImageBitmap(new Blob([p.jpeg], { type: 'image/jpeg' }));
    const c = new OffscreenCanvas(bitmap.width, bitmap.height);
    const g = c.getContext('2d');
    g.drawImage(bitmap, 0, 0);
    const d = g.getImageData(Math.floor(bitmap.width / 2), Math.floor(bitmap.height / 2), 1, 1).data;
    report({ type: 'preview', display: p.display, width: p.width, height: p.height, decoded: [bitmap.width, bitmap.height], rgb: [d[0], d[1], d[2]], bytes: p.jpeg.length });
  } catch (err) {
    report({ type: 'preview', error: String(err) });
  }
}

window.sampleWindow = ({ mid, points }) => {
  const v = windowVideos.get(mid);
  if (!v || !v.videoWidth || !v.videoHeight) return null;
  const c = document.createElement('canvas');
  c.width = v.videoWidth;
  c.height = v.videoHeight;
  const g = c.getContext('2d', { willReadFrequently: true });
  g.drawImage(v, 0, 0);
  return points.map(([x, y]) => {
    const d = g.getImageData(Math.round(x * (c.width - 1)), Math.round(y * (c.height - 1)), 1, 1).data;
    return [d[0], d[1], d[2]];
  });
};

// ---- the computer's sound ----
// The "sound" track plays into a Web Audio analyser (through a muted element too: Chromium feeds
// Web Audio from a remote track only while an element plays it). soundPeak() gives the loudest
// frequency and its level; soundStats() the track's receive counters and codec.
let sound = null;

function soundTrack(e) {
  const stream = new MediaStream([e.track]);
  const element = new Audio();
  element.muted = true;
  element.srcObject = stream;
  element.play().catch(() => {});
  const context = new AudioContext({ sampleRate: 48000 });
  const analyser = context.createAnalyser();
  analyser.fftSize = 8192;
  analyser.smoothingTimeConstant = 0;
  context.createMediaStreamSource(stream).connect(analyser);
  context.resume().catch(() => {});
  if (sound) sound.context.close().catch(() => {});
  sound = { context, analyser, element };
  report({ type: 'soundTrack', mid: e.transceiver ? e.transceiver.mid : null });
}

window.soundPeak = () => {
  if (!sound) return null;
  const bins = new Float32Array(sound.analyser.frequencyBinCount);
  sound.analyser.getFloatFrequencyData(bins);
  let best = 1;
  for (let i = 2; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
  return { hz: (best * sound.context.sampleRate) / sound.analyser.fftSize, db: bins[best], state: sound.context.state };
};

window.soundStats = async () => {
  if (!viewer || !viewer.pc) return null;
  const stats = await viewer.pc.getStats();
  let inbound = null;
  stats.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'audio') inbound = s; });
  if (!inbound) return { packets: 0, codec: null };
  const codec = inbound.codecId ? stats.get(inbound.codecId) : null;
  return { packets: inbound.packetsReceived || 0, bytes: inbound.bytesReceived || 0, codec: codec ? codec.mimeType : null,
    channels: codec ? codec.channels : null, rate: codec ? codec.clockRate : null };
};
