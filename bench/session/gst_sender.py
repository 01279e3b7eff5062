#!/usr/bin/python3
"""A GStreamer webrtcbin sender of an X display, the latency bench's anchor.

    gst_sender.py DISPLAY [--fps 60] [--bitrate 2000] [--threads 4]

ximagesrc (whole screen, no damage events, no pointer) -> videoconvert -> x264enc (ultrafast,
zerolatency, no lookahead, sliced threads, mean bitrate with half a second of buffer, no periodic key
frames, baseline profile) -> rtph264pay -> webrtcbin, the offerer with one send-only video
track. Signalling is JSON lines: it writes {"type": "offer", "sdp"} and {"type": "candidate",
"mline", "candidate"} on standard output and reads {"type": "answer", "sdp"} and
{"type": "candidate", "mline", "candidate"} on standard input; the end of the input ends it.
"""
import argparse
import json
import sys
import threading

import gi

gi.require_version('Gst', '1.0')
gi.require_version('GstSdp', '1.0')
gi.require_version('GstWebRTC', '1.0')
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402


def say(msg):
    sys.stdout.write(json.dumps(msg) + '\n')
    sys.stdout.flush()


def pipeline_text(a):
    # An x264 key frame only when the receiver asks for one (key-int-max at its largest, as the
    # sharing program's encoder has no key-frame interval).
    return (
        f'ximagesrc display-name={a.display} use-damage=false show-pointer=false '
        f'! video/x-raw,framerate={a.fps}/1 ! videoconvert ! video/x-raw,format=NV12 '
        f'! x264enc name=enc tune=zerolatency speed-preset=ultrafast threads={a.threads} sliced-threads=true '
        f'bitrate={a.bitrate} vbv-buf-capacity=500 key-int-max=2147483647 bframes=0 rc-lookahead=0 sync-lookahead=0 '
        f'! video/x-h264,profile=constrained-baseline '
        f'! rtph264pay config-interval=-1 aggregate-mode=zero-latency '
        f'! application/x-rtp,media=video,encoding-name=H264,payload=96 '
        f'! webrtcbin name=send bundle-policy=max-bundle latency=0'
    )


def main():
    p = argparse.ArgumentParser()
    p.add_argument('display')
    p.add_argument('--fps', type=int, default=60)
    p.add_argument('--bitrate', type=int, default=2000, help='kbit/s')
    p.add_argument('--threads', type=int, default=4)
    p.add_argument('--nack', action='store_true', help='retransmit what the receiver reports lost (RTX)')
    a = p.parse_args()

    Gst.init(None)
    pipe = Gst.parse_launch(pipeline_text(a))
    webrtc = pipe.get_by_name('send')
    loop = GLib.MainLoop()

    # The first offer can fail while the payloader's caps are not yet known: asked again shortly.
    tries = {'left': 50}

    def ask_offer():
        webrtc.emit('create-offer', None, Gst.Promise.new_with_change_func(on_offer, None))
        return False

    def on_offer(promise, _):
        promise.wait()
        reply = promise.get_reply()
        offer = reply.get_value('offer') if reply and reply.has_field('offer') else None
        if offer is None or offer.sdp is None:
            tries['left'] -= 1
            if tries['left'] > 0:
                GLib.timeout_add(100, ask_offer)
            else:
                say({'type': 'error', 'message': f'no offer: {reply.to_string() if reply else None}'})
                GLib.idle_add(loop.quit)
            return
        webrtc.emit('set-local-description', offer, Gst.Promise.new())
        say({'type': 'offer', 'sdp': offer.sdp.as_text()})

    def on_negotiation_needed(_):
        if a.nack:
            # NACK and RTX on the one transceiver: set before the offer, which then offers rtx.
            t = webrtc.emit('get-transceiver', 0)
            if t is not None:
                t.set_property('do-nack', True)
        ask_offer()

    webrtc.connect('on-negotiation-needed', on_negotiation_needed)
    webrtc.connect('on-ice-candidate', lambda _, mline, c: say({'type': 'candidate', 'mline': mline, 'candidate': c}))

    def on_message(_, m):
        if m.type == Gst.MessageType.ERROR:
            err, dbg = m.parse_error()
            say({'type': 'error', 'message': f'{err.message} ({dbg})'})
            loop.quit()

    bus = pipe.get_bus()
    bus.add_signal_watch()
    bus.connect('message', on_message)

    def take(msg):
        if msg.get('type') == 'answer':
            ok, sdp = GstSdp.SDPMessage.new_from_text(msg['sdp'])
            answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, sdp)
            webrtc.emit('set-remote-description', answer, Gst.Promise.new())
        elif msg.get('type') == 'candidate' and msg.get('candidate'):
            webrtc.emit('add-ice-candidate', int(msg.get('mline', 0)), msg['candidate'])
        return False

    def read_input():
        for line in sys.stdin:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            GLib.idle_add(take, msg)
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_input, daemon=True).start()
    if pipe.set_state(Gst.State.PLAYING) == Gst.StateChangeReturn.FAILURE:
        say({'type': 'error', 'message': 'the pipeline did not start'})
        return 1
    say({'type': 'started'})
    loop.run()
    pipe.set_state(Gst.State.NULL)
    return 0


if __name__ == '__main__':
    sys.exit(main())
