// The receiving side of a remote screen, as the console's viewer is: answers an offer
// and shows the video. The test reads `window.rtc` through the DevTools protocol.
const pc = new RTCPeerConnection({ iceServers: [] });
const candidates = [];
pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) candidates.push(e.candidate.candidate); };
pc.ontrack = (e) => {
  if (e.track.kind !== 'video') return;
  const video = document.getElementById('screen');
  video.srcObject = new MediaStream([e.track]);
  video.play().catch(() => {});
};

window.rtc = {
  async answer(offerSdp) {
    await pc.setRemoteDescription({ type: 'offer', sdp: offerSdp });
    await pc.setLocalDescription(await pc.createAnswer());
    return pc.localDescription.sdp;
  },
  takeCandidates() { return candidates.splice(0); },
  state() { return pc.connectionState; },
  async inboundVideo() {
    const stats = await pc.getStats();
    let out = null;
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        const codec = stats.get(s.codecId);
        out = { framesDecoded: s.framesDecoded, frameWidth: s.frameWidth, frameHeight: s.frameHeight,
                codec: codec && codec.mimeType };
      }
    });
    return out;
  },
};
