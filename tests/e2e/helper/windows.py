#!/usr/bin/env python3
"""The helper's windows on a real X display: its own Xvfb with openbox and xcompmgr, the helper's
windows and kill hotkey run by vq-helper-windows-stage (which plays the service's end of the
link). Screenshots of the bar and of each prompt and the cover go to the folder given.

    windows.py <vq-helper-windows-stage> <vq-input-probe> <shots>

The person's input comes from the X server's own pointer and keyboard (events faked on those
devices, not on XTEST's); injected input is the session's own injector, and xdotool (XTEST)."""
import json
import os
import queue
import subprocess
import sys
import threading
import time

stage_binary, probe_binary, shots = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(shots, exist_ok=True)
W, H = 1280, 800
procs = []
failures = []


def stop_all():
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(3)
            except subprocess.TimeoutExpired:
                p.kill()


def start_xvfb():
    r, w = os.pipe()
    p = subprocess.Popen(['Xvfb', '-displayfd', str(w), '-screen', '0', f'{W}x{H}x24', '-nolisten', 'tcp'],
                         pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    procs.append(p)
    text = b''
    deadline = time.time() + 10
    while b'\n' not in text and time.time() < deadline:
        chunk = os.read(r, 64)
        if not chunk:
            break
        text += chunk
    os.close(r)
    if b'\n' not in text:
        raise RuntimeError('Xvfb did not start')
    return ':' + text.decode().strip()


display = start_xvfb()
env = dict(os.environ, DISPLAY=display)
env.pop('QT_QPA_PLATFORM', None)


def x(*args):
    return subprocess.run(args, env=env, capture_output=True, text=True, check=True).stdout


def daemon(*args):
    p = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(p)
    return p


def wait_for(what, check, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f'timed out waiting for {what}')


def pixel(px, py):
    raw = subprocess.run(['ffmpeg', '-loglevel', 'error', '-f', 'x11grab', '-video_size', '1x1', '-i',
                          f'{display}+{px},{py}', '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
                         env=env, capture_output=True, check=True).stdout
    return list(raw[:3])


def near(a, b, tolerance=24):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def screenshot(name):
    path = os.path.join(shots, f'{name}.png')
    subprocess.run(['ffmpeg', '-loglevel', 'error', '-y', '-f', 'x11grab', '-video_size', f'{W}x{H}', '-i', display,
                    '-frames:v', '1', path], env=env, check=True)
    print(f'     screenshot: {path}')


try:
    daemon('openbox', '--sm-disable')
    wait_for('the window manager', lambda: 'window id' in x('xprop', '-root', '_NET_SUPPORTING_WM_CHECK'))
    daemon('xcompmgr')
    time.sleep(0.3)
    x('xsetroot', '-solid', '#3060a0')

    stage = subprocess.Popen([stage_binary], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, bufsize=1)
    procs.append(stage)
    events = queue.Queue()
    seen = []
    stderr_tail = []

    def read_out():
        for line in stage.stdout:
            try:
                events.put(json.loads(line))
            except ValueError:
                pass

    def read_err():
        for line in stage.stderr:
            stderr_tail.append(line)
            del stderr_tail[:-40]

    threading.Thread(target=read_out, daemon=True).start()
    threading.Thread(target=read_err, daemon=True).start()

    def drain():
        while True:
            try:
                seen.append(events.get_nowait())
            except queue.Empty:
                return

    def next_event(kind, timeout=10, since=0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            drain()
            for e in seen[since:]:
                if e.get('type') == kind:
                    return e
            time.sleep(0.05)
        return None

    def send(line):
        stage.stdin.write(line + '\n')
        stage.stdin.flush()

    def windows():
        mark = len(seen)
        send('windows')
        deadline = time.time() + 10
        while time.time() < deadline:
            drain()
            for e in seen[mark:]:
                if e.get('type') == 'windows':
                    seen.remove(e)
                    return e['windows']
            time.sleep(0.05)
        raise AssertionError('no window list')

    def window(role):
        return next((w for w in windows() if w['role'] == role), None)

    def button_centre(w, button_id):
        ids = [b['id'] for b in w['buttons']]
        i = ids.index(button_id)
        return w['x'] + 16 + 132 * i + 60, w['y'] + 80 + 15

    def ready_prompt(role, accept):
        return wait_for(f'the {role} prompt enabled', lambda: next(
            (w for w in windows() if w['role'] == role and w['visible'] and
             any(b['id'] == accept and b['enabled'] for b in w['buttons'])), None))

    def group(name, body):
        try:
            body()
            print(f'ok   {name}')
        except Exception as e:  # noqa: BLE001
            failures.append(name)
            print(f'FAIL {name}\n     {e}\n' + ''.join(stderr_tail[-10:]))

    assert next_event('ready', 20), 'the stage did not start'

    def bar():
        send('gate Alex Blake')
        w = wait_for('the bar', lambda: next((w for w in windows() if w['role'] == 'bar' and w['visible']), None))
        assert w['texts'][2] == 'Alex can control \u00b7 Blake can see your screen', w['texts']
        assert w['texts'][3] == 'End: Ctrl+Alt+Shift+X', w['texts']
        # centred, at least its usual width, wider where its texts need it
        assert w['y'] == 6 and w['width'] >= 692 and abs(2 * w['x'] + w['width'] - W) <= 1, w
        time.sleep(0.5)
        assert near(pixel(w['x'] + 5, w['y'] + 5), [0xC2, 0x41, 0x0C]), pixel(w['x'] + 5, w['y'] + 5)
        screenshot('bar')
    group('the bar shows who can see and control, and the hotkey', bar)

    def consent():
        send('prompt s1 Alex Morgan')
        w = ready_prompt('consent', 102)
        time.sleep(0.3)
        screenshot('consent')
        ax, ay = button_centre(w, 102)
        mark = len(seen)
        send(f'inject-click {ax} {ay}')
        assert next_event('injected', since=mark)['ok']
        time.sleep(1)
        assert next_event('prompt_answer', 0.2, mark) is None, 'the injected click answered'
        x('xdotool', 'mousemove', str(ax), str(ay), 'click', '1')
        time.sleep(1)
        assert next_event('prompt_answer', 0.2, mark) is None, 'the XTEST click of another program answered'
        assert window('consent'), 'the prompt went away'
        send(f'person-click {ax} {ay}')
        a = next_event('prompt_answer', 5, mark)
        assert a == {'type': 'prompt_answer', 'session': 's1', 'allow': True, 'control': True}, a
        assert next_event('prompt_shown', 0.1, 0)['session'] == 's1'
    group('injected clicks on Allow do not consent; the person\'s click does', consent)

    def file_prompt():
        send('file k1 quarterly-report.pdf 1536')
        w = ready_prompt('file', 111)
        assert w['texts'][0] == 'Alex wants to send you a file: quarterly-report.pdf (1.5 KB). Save it to your ' \
                                'Downloads folder?', w['texts']
        time.sleep(0.3)
        screenshot('file')
        mark = len(seen)
        sx, sy = button_centre(w, 111)
        send(f'inject-click {sx} {sy}')
        time.sleep(1)
        assert next_event('file_answer', 0.2, mark) is None, 'the injected click saved the file'
        send(f'person-click {sx} {sy}')
        a = next_event('file_answer', 5, mark)
        assert a == {'type': 'file_answer', 'key': 'k1', 'save': True}, a
    group('the file prompt: injected clicks refused, the person saves', file_prompt)

    def privacy():
        # A window of the desktop's with a known colour (white), beneath where the cover will be.
        # (the probe runs while its input stays open)
        probe = subprocess.Popen([probe_binary, '400x300+100+450'], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(probe)
        time.sleep(1)
        assert near(pixel(300, 600), [255, 255, 255]), pixel(300, 600)
        send('privacy p1')
        w = ready_prompt('privacy', 113)
        time.sleep(0.3)
        screenshot('privacy')
        send('person-click %d %d' % button_centre(w, 113))
        wait_for('the cover', lambda: window('cover'))
        time.sleep(0.8)
        screenshot('cover')
        # The person sees the cover; the technicians' picture shows the white window beneath it.
        assert near(pixel(300, 600), [0x16, 0x18, 0x1D]), pixel(300, 600)
        mark = len(seen)
        send('grab 300 600')
        g = next_event('grabbed', 10, mark)
        assert g and g['rgb'] == [255, 255, 255], f'the picture shows {g}'
        send('grab 5 790')
        g = next_event('grabbed', 10, len(seen))
        assert g and g['rgb'] is not None, g
        b = window('bar')
        assert near(pixel(b['x'] + 5, b['y'] + 5), [0xC2, 0x41, 0x0C]), 'the bar is not above the cover'
        assert window('cover')['width'] == W and window('cover')['height'] == H
        c = pixel(W // 2, H - 40)
        assert near(c, [0x16, 0x18, 0x1D]), f'the X screen shows {c}, not the cover'
    group('the privacy prompt and the cover on the person\'s screen', privacy)

    def features():
        # The cover lifts once the person uses the computer after the grace that follows allowing.
        send('person-click 5 790')
        time.sleep(1.5)
        send('person-click 5 790')
        wait_for('the cover gone', lambda: not window('cover'), 15)
        send('record p2')
        w = ready_prompt('recording', 115)
        time.sleep(0.3)
        screenshot('recording')
        send('person-click %d %d' % button_centre(w, 116))
        wait_for('the recording prompt gone', lambda: not window('recording'))
        send('sound p2')
        ready_prompt('sound', 118)
        time.sleep(0.3)
        screenshot('sound')
    group('the recording and sound prompts', features)

    def hotkey():
        mark = len(seen)
        send('inject-hotkey')
        assert next_event('injected', since=mark)['ok']
        time.sleep(1.5)
        assert next_event('ended_by_person', 0.2, mark) is None, 'the injected hotkey ended the session'
        send('person-hotkey')
        assert next_event('ended_by_person', 5, mark), 'the person\'s hotkey did not end the session'
    group('the injected hotkey does not end the session; the person\'s does', hotkey)

    send('quit')
    stage.wait(10)
finally:
    stop_all()

if failures:
    print(f'{len(failures)} group(s) failed')
    sys.exit(1)
