// From the technician's Connect to the first picture of an unattended session: the console in
// headless chromium presses Connect on the enrolled computer (policy "never ask"), the service
// starts the helper as the person and joins the session, and the time runs until the console's
// picture shows the painter's pattern. Each open is ended by the technician, and the next waits
// for that helper's end. One JSON line per open, then the median and the spread.
//
// Usage (root, from the repository): bash tests/e2e/unattended/inside.sh build \
//   ../../bench/unattended/open.mjs build/components/vq-capture/vq-xpaint build/components/vq-input/vq-input-probe [opens, default 10]
import { connect, decisionLog, pictureShowsPattern, t, until } from '../../tests/e2e/unattended/console.mjs';
import { spread } from '../stats.mjs';
import { benchSetup } from './setup.mjs';

const { count: opens, ua, person, tech } = await benchSetup('open.mjs', 'opens', 10);
const exits = () => decisionLog(ua.data).split('\n').filter((l) => / helper_exited /.test(l)).length;
const samples = [];
let status = 0;
try {
  for (let i = 1; i <= opens; i++) {
    await tech.page.goto(`${ua.base}/`);
    const { sessionId, clickedAt } = await connect(tech.page);
    await pictureShowsPattern(tech.page, 60000);
    const ms = Date.now() - clickedAt;
    samples.push(ms);
    console.log(JSON.stringify({ open: i, session: sessionId, connect_to_picture_ms: ms }));
    const before = exits();
    await tech.page.getByRole('button', { name: t('view.end') }).click();
    await until('the helper\'s end', () => exits() > before, 20000);
  }
  console.log(JSON.stringify({ opens: samples.length, ...spread(samples) }));
} catch (e) {
  console.error(`bench failed: ${e.stack || e.message}\n${decisionLog(ua.data).split('\n').slice(-15).join('\n')}`);
  status = 1;
}
await tech.stop();
await person.stop();
process.exit(status);
