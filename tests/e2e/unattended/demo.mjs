// The unattended road for `scripts/run --unattended`, on the person's computer of inside.sh: the
// technician signs in to the console, presses Connect on the enrolled computer (its policy
// "never ask" lets the session start without a question), sees the person's screen (the
// painter's pattern), clicks and types in the picture (the input probe on the person's display
// reports both as injected by the session), sends a file (saved in the person's
// ~/Downloads/Velmarquin, owned by them), and ends the session. Screenshots of the console and of
// the person's display with the session bar go to the folder given; the output names them.
//
// Usage (from inside.sh): node unattended/demo.mjs <vq-xpaint> <vq-input-probe> <folder>
import { mkdirSync, statSync } from 'node:fs';
import path from 'node:path';
import {
  clickAndKey, connect, decisionLog, fromEnvironment, personDisplay, pictureShowsPattern, screenShot, sendFileSaved, sleep, t,
  technician, until,
} from './console.mjs';

const [xpaint, probeBinary, outDir] = process.argv.slice(2);
if (!xpaint || !probeBinary || !outDir) {
  console.error('usage: node unattended/demo.mjs <vq-xpaint> <vq-input-probe> <folder>');
  process.exit(2);
}
const out = path.resolve(outDir);
mkdirSync(out, { recursive: true });
const ua = fromEnvironment();
const say = (line) => console.log(line);
let person = null;
let tech = null;
let status = 0;
try {
  person = await personDisplay(ua, { xpaint, probe: probeBinary });
  say(`the person's display ${ua.display} shows the test pattern and the input probe`);
  tech = await technician(ua);
  say(`technician: signed in to the console at ${ua.base}/ as ${ua.email}`);
  const { sessionId, clickedAt } = await connect(tech.page);
  say(`technician: Connect on the computer; session ${sessionId}`);
  await pictureShowsPattern(tech.page, 45000);
  say(`technician: the picture shows the person's screen, ${Date.now() - clickedAt} ms after Connect`);
  say(`person's screen: ${await clickAndKey(tech.page, person.probe, person.screen)} arrived from the session`);

  const saved = await sendFileSaved(tech.page, {
    work: ua.work, name: 'notes.txt', text: 'Sent from the console\n', saved: path.join(ua.home, 'Downloads', 'Velmarquin', 'notes.txt'),
  });
  const owner = statSync(saved);
  say(`person's computer: ${saved} saved, owned by ${owner.uid}:${owner.gid} (the person)`);

  await sleep(1000);
  const consoleShot = path.join(out, 'console-session.png');
  await tech.page.locator('.files').scrollIntoViewIfNeeded();
  await tech.page.screenshot({ path: consoleShot });
  const screen = screenShot(ua.display, path.join(out, 'person-screen.png'));
  say('');
  say(`the console's session page with the picture and the file: ${consoleShot}`);
  say(`the person's display with the session bar: ${screen}`);

  const exits = () => decisionLog(ua.data).split('\n').filter((l) => / helper_exited /.test(l)).length;
  const before = exits();
  await tech.page.getByRole('button', { name: t('view.end') }).click();
  await until('the helper\'s end', () => exits() > before, 15000);
  say('technician: End session; the helper on the person\'s display has ended');
  say('');
  say(`--- the service's decision log ---\n${decisionLog(ua.data).trim()}`);
} catch (e) {
  console.error(`unattended road failed: ${e.stack || e.message}`);
  if (tech) await tech.page.screenshot({ path: path.join(out, 'failed-console.png') }).catch(() => {});
  console.error(`--- decision log ---\n${decisionLog(ua.data)}`);
  status = 1;
}
if (tech) await tech.stop().catch(() => {});
if (person) await person.stop().catch(() => {});
process.exit(status);
