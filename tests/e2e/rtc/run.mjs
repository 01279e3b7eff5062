// Runs the stack's browser tests. Usage: node rtc/run.mjs <peer binary> [test names...]
// Must run inside the network namespace made by rtc/netns.sh.
import { run as datachannels } from './datachannels.mjs';
import { run as video } from './video.mjs';
import { run as loss } from './loss.mjs';
import { run as media } from './media.mjs';
import { run as renegotiation } from './renegotiation.mjs';

const tests = { datachannels, video, media, renegotiation, loss };
const [peerBinary, ...names] = process.argv.slice(2);
if (!peerBinary) { console.error('usage: run.mjs <peer binary> [tests]'); process.exit(2); }
const selected = names.length ? names : Object.keys(tests);
let failed = 0;
for (const name of selected) {
  const started = Date.now();
  console.log(`rtc/${name}`);
  try {
    await tests[name](peerBinary);
    console.log(`ok rtc/${name} (${Date.now() - started} ms)`);
  } catch (e) {
    failed++;
    console.log(`FAILED rtc/${name}: ${e.stack || e}`);
  }
}
process.exit(failed ? 1 : 0);
