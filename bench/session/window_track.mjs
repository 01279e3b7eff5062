// What one window track costs beside the main picture: the CPU time (user and system, from
// /proc/<pid>/stat) of the sharing program over windows of N seconds with the main picture alone
// and with display 2 open as a window track, alternating (alone, with, alone, with, ...) so that
// both see the same machine load. Both monitors change all the time: a square moves on each, ten
// times a second. Prints one JSON line per window and a summary line.
// Usage (root, from tests/e2e):
//   rtc/netns.sh node ../../bench/session/window_track.mjs <vq-share> <vq-xpaint> [pairs, default 3] [seconds, default 20]
import { readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { diagnostics, sleep, startPainter, startStack } from '../../tests/e2e/session/lib.mjs';
import { COLOURS, MONITOR, SHARE_ARGS, paintMonitors, send, startTwoMonitors, technician, threadNames, windowsEvent, windowsUsable } from '../../tests/e2e/session/windows.mjs';

const [share, xpaint, pairsText, secondsText] = process.argv.slice(2);
const pairs = pairsText === undefined ? 3 : Number(pairsText);
const seconds = secondsText === undefined ? 20 : Number(secondsText);
if (!share || !xpaint || !Number.isInteger(pairs) || pairs < 1 || !(seconds > 0)) {
  console.error('usage: node window_track.mjs <vq-share> <vq-xpaint> [pairs, default 3] [seconds, default 20]');
  process.exit(2);
}

const TICKS = 100; // USER_HZ
function cpuTicks(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

let stack = null;
let xorg = null;
let status = 0;
let moving = true;
try {
  xorg = await startTwoMonitors();
  stack = await startStack({ share, painter: null, display: xorg.display, shareArgs: SHARE_ARGS });
  const painter = await startPainter(xpaint, xorg.display);
  stack.parts.push(['painter', painter]);
  await paintMonitors(painter);
  // A 128x128 square moves over each monitor.
  const animate = (async () => {
    let i = 0;
    while (moving) {
      const x = (i * 37) % (MONITOR.width - 128), y = (i * 23) % (MONITOR.height - 128);
      await painter.fill(0, 0, MONITOR.width, MONITOR.height, COLOURS[1]);
      await painter.fill(MONITOR.width, 0, MONITOR.width, MONITOR.height, COLOURS[2]);
      await painter.fill(x, y, 128, 128, 'ffffff');
      await painter.fill(MONITOR.width + x, y, 128, 128, '000000');
      i++;
      await sleep(100);
    }
  })();
  const t = await technician(stack, 'Bench technician');
  await windowsUsable(t);
  const pid = stack.share.proc.pid;
  const measure = async (withWindow) => {
    await sleep(3000); // settle
    const load = loadavg()[0];
    const before = cpuTicks(pid);
    await sleep(seconds * 1000);
    const used = cpuTicks(pid) - before;
    const cpu = Math.round((used / TICKS / seconds) * 1000) / 10;
    const line = { window: withWindow, seconds, cpu_percent: cpu, load1: Math.round(load * 100) / 100 };
    console.log(JSON.stringify(line));
    return cpu;
  };
  const alone = [];
  const withTrack = [];
  for (let p = 0; p < pairs; p++) {
    alone.push(await measure(false));
    t.inbox.drop((m) => m.type === 'control');
    await send(t, { case: 'openWindow', value: { display: 2 } });
    const w = await windowsEvent(t, (x) => (x.tracks || []).some((tr) => tr.display === 2) || x.refused, 'the window opened', 15000);
    if (w.refused) throw new Error(`the window was refused: ${JSON.stringify(w.refused)}`);
    if (!threadNames(pid).includes('vq-window-2')) throw new Error('no vq-window-2 thread');
    withTrack.push(await measure(true));
    t.inbox.drop((m) => m.type === 'control');
    await send(t, { case: 'closeWindow', value: { display: 2 } });
    await windowsEvent(t, (x) => !(x.tracks || []).some((tr) => tr.display === 2), 'the window closed');
  }
  moving = false;
  await animate;
  const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
  const summary = { alone_median: median(alone), with_window_median: median(withTrack), window_cost: Math.round((median(withTrack) - median(alone)) * 10) / 10, pairs, seconds };
  console.log(JSON.stringify(summary));
  console.log(`vq-share CPU: ${summary.alone_median} % with the main picture alone, ${summary.with_window_median} % with one window track (cost ${summary.window_cost} points of one core)`);
} catch (e) {
  status = 1;
  console.error(`window track bench failed: ${e.message}\n${diagnostics(stack)}`);
} finally {
  moving = false;
  if (stack) await stack.stop();
  if (xorg) await xorg.stop();
}
process.exit(status);
