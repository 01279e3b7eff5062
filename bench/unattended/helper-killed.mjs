// From the helper's death to the technician's input working again: the console in headless
// chromium connects to the enrolled computer (policy "never ask"), a click reaches the person's
// screen, then the session's helper is killed (SIGKILL) and the console clicks on the input
// probe every 300 ms until one arrives. Each sample is a session of its own (its helper's first
// death), ended by the technician. One JSON line per sample: when the service's new helper was
// seen in the decision log, when the new helper's offer reached the console, when a click got
// through; then the median and the spread of the last.
//
// Usage (root, from the repository): bash tests/e2e/unattended/inside.sh build \
//   ../../bench/unattended/helper-killed.mjs build/components/vq-capture/vq-xpaint build/components/vq-input/vq-input-probe [samples, default 5]
import {
  clickAndKey, clickArrives, connect, decisionLog, lastHelperPid, pictureShowsPattern, t, until,
} from '../../tests/e2e/unattended/console.mjs';
import { spread } from '../stats.mjs';
import { benchSetup } from './setup.mjs';

const { count: samples, ua, person, tech } = await benchSetup('helper-killed.mjs', 'samples', 5);
const page = tech.page;
// When the console is handed an offer (a new connection of the computer's).
const offers = [];
await page.exposeFunction('vqOffered', () => offers.push(Date.now()));
await page.addInitScript(() => {
  const set = RTCPeerConnection.prototype.setRemoteDescription;
  RTCPeerConnection.prototype.setRemoteDescription = function (d, ...rest) {
    if (d && d.type === 'offer') window.vqOffered();
    return set.call(this, d, ...rest);
  };
});
const lines = (pattern) => decisionLog(ua.data).split('\n').filter((l) => pattern.test(l));
const backMs = [];
let status = 0;
try {
  for (let i = 1; i <= samples; i++) {
    await page.goto(`${ua.base}/`);
    await connect(page);
    await pictureShowsPattern(page, 60000);
    await clickAndKey(page, person.probe, person.screen);
    const starts = lines(/ helper_started /).length;
    let started;
    const seen = setInterval(() => { if (started === undefined && lines(/ helper_started /).length > starts) started = Date.now(); }, 20);
    const killedAt = Date.now();
    process.kill(lastHelperPid(ua.data), 'SIGKILL');
    await clickArrives(page, person.probe, person.screen, 30000);
    const back = Date.now() - killedAt;
    clearInterval(seen);
    const offered = offers.find((at) => at >= killedAt);
    backMs.push(back);
    console.log(JSON.stringify({
      sample: i,
      new_helper_ms: started === undefined ? null : started - killedAt,
      offer_ms: offered === undefined ? null : offered - killedAt,
      input_back_ms: back,
    }));
    const exits = lines(/ helper_exited /).length;
    await page.getByRole('button', { name: t('view.end') }).click();
    await until('the helper\'s end', () => lines(/ helper_exited /).length > exits, 20000);
  }
  console.log(JSON.stringify({ input_back_ms: spread(backMs) }));
} catch (e) {
  console.error(e.stack || String(e));
  status = 1;
} finally {
  await tech.stop().catch(() => {});
  await person.stop().catch(() => {});
}
process.exit(status);
