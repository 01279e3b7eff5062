// The computer's sound end to end: a PulseAudio server of this run with a null sink as the
// default output, a 1 kHz tone played into it, the sharing program (vq-share, answering for the
// person) and headless chromium as the technician's page.
// Usage (root, from tests/e2e): rtc/netns.sh node session/sound.mjs <vq-share>
//
//   nobody listens   the page has its sound track, but the computer records nothing
//   asked, allowed   the page asks for sound, the person allows it: the computer records the
//                    default sink's monitor
//   tone             the page receives Opus and its analyser finds the tone at 1 kHz
//   output changes   a new default output: the recording moves to its monitor, the tone goes on
//   stopped          the page stops listening: the recording is closed
import { assert, diagnostics, runSteps, sleep, startStack } from './lib.mjs';
import { TONE_HZ, startPulse } from './pulse.mjs';

const [share] = process.argv.slice(2);
if (!share) {
  console.error('usage: node session/sound.mjs <vq-share>');
  process.exit(2);
}

const started = Date.now();
let stack = null;
let ada = null;
const watchdog = setTimeout(() => {
  console.error(`FAILED sound: the whole run passed 150 s\n${diagnostics(stack)}`);
  process.exit(1);
}, 150_000);

let pulse = null;
const pactl = (...args) => pulse.pactl(...args);
const recordings = () => pulse.recordings();
async function until(pred, what, ms) {
  const t0 = Date.now();
  let last;
  while (Date.now() - t0 < ms) {
    last = await pred();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`${what} not within ${ms} ms`);
}
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

const soundIs = (pred) => (m) => m.type === 'view' && m.view && m.view.sound && pred(m.view.sound);
const peak = () => ada.page.evaluate(() => window.soundPeak());
const stats = () => ada.page.evaluate(() => window.soundStats());
const setSound = (on) => ada.input('input', { case: 'setSound', value: { on } });

const steps = [];
const step = (name, fn) => steps.push([name, fn]);

step('nobody listens', async () => {
  await ada.inbox.wait((m) => m.type === 'soundTrack', 'the sound track on the page', 10000);
  await sleep(1000);
  assert(same(recordings(), []), `recording without a listener: ${recordings()}`);
  return 'the page has the track; no recording is open';
});

step('asked, allowed', async () => {
  const t0 = Date.now();
  assert(await setSound(true) !== null, 'the input channel is not open');
  const ask = await stack.share.inbox.wait(soundIs((s) => s.asking && s.asking.id === ada.participantId),
    'the person asked about sound', 10000);
  stack.share.send({ type: 'command', name: 'sound_answer', args: { by: ada.participantId, allow: true } });
  const answer = await stack.share.inbox.wait((m) => m.type === 'answer' && m.name === 'sound_answer', 'the answer', 5000);
  assert(answer.ok, `sound_answer: ${JSON.stringify(answer)}`);
  await until(() => same(recordings(), ['speakers.monitor']), 'a recording of speakers.monitor', 5000);
  return `asked as ${ask.view.sound.asking.name}; recording the default output ${Date.now() - t0} ms after the ask`;
});

step('tone', async () => {
  const t0 = Date.now();
  const bin = 48000 / 8192;
  const heard = await until(async () => {
    const p = await peak();
    return p && Math.abs(p.hz - TONE_HZ) <= 2 * bin && p.db > -40 ? p : null;
  }, `a ${TONE_HZ} Hz peak on the page (last ${JSON.stringify(await peak())})`, 10000);
  const s = await stats();
  assert(s && /opus/i.test(s.codec || '') && s.packets > 0, `the page's receive counters: ${JSON.stringify(s)}`);
  return `peak ${heard.hz.toFixed(1)} Hz at ${heard.db.toFixed(1)} dB after ${Date.now() - t0} ms; ${s.packets} ${s.codec} packets (${s.channels} channels, ${s.rate} Hz)`;
});

step('output changes', async () => {
  pactl('load-module', 'module-null-sink', 'sink_name=headphones');
  pactl('set-default-sink', 'headphones');
  await until(() => same(recordings(), ['headphones.monitor']), 'the recording on headphones.monitor', 5000);
  const before = (await stats()).packets;
  await until(async () => {
    const p = await peak();
    const s = await stats();
    return p && Math.abs(p.hz - TONE_HZ) <= 12 && s.packets > before + 25 ? p : null;
  }, 'the tone after the change', 5000);
  return 'the recording followed the new default output; the tone goes on';
});

step('stopped', async () => {
  stack.share.inbox.drop((m) => m.type === 'view');
  assert(await setSound(false) !== null, 'the input channel is not open');
  await stack.share.inbox.wait(soundIs((s) => s.granted.length === 0), 'the page no longer listening', 5000);
  await until(() => same(recordings(), []), 'the recording closed', 5000);
  const a = (await stats()).packets;
  await sleep(500);
  const b = (await stats()).packets;
  assert(b - a <= 3, `packets still coming: ${a} then ${b}`);
  return 'the recording is closed and no more packets come';
});

let failed = 0;
try {
  pulse = await startPulse();
  stack = await startStack({ share, painter: null, log: (t) => console.log(`  ${t}`) });
  ada = await stack.technician('Ada', 'right');
  await ada.inbox.wait((m) => m.type === 'connected', 'the connection', 15000);
  console.log(`  session ${stack.session.sessionId}, set up in ${Date.now() - started} ms`);
  failed += await runSteps('sound', steps, stack, (name) => name !== 'output changes'); // each step needs the one before
} catch (e) {
  failed++;
  console.log(`FAILED sound/set-up: ${e.message}\n${diagnostics(stack)}`);
} finally {
  if (stack) await stack.stop();
  if (pulse) await pulse.stop();
  clearTimeout(watchdog);
}
console.log(`sound: ${failed ? 'FAILED' : 'passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(failed ? 1 : 0);
