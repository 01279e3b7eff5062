// The unattended road's cases, run by scripts/test.d/84-unattended-road on the computer that
// tests/e2e/unattended/setup.sh made (the real vq-service --console and vq-helper, the person's
// display, the fake server serving the console). The technician connects from the Computers page:
//   - "never ask" (notify): the session starts without a question; the console shows the pattern,
//     a click and a key reach the input probe; the helper killed (SIGKILL) is started again and
//     the console's input works again (the time is reported); a file lands in
//     ~/Downloads/Velmarquin as the person, a second one never writes through a link planted under
//     its name; the person's End ends the session at once while the server is out of reach (the
//     server hears it once back);
//   - "always ask": the helper asks; the person refuses: the console hears "declined at the
//     computer", the ten-minute memory is written ("last-no");
//   - "ask if present" with the person present: asked again, allowed: the picture shows;
//   - a modifier and a letter the technician holds down in the picture are let go on the person's
//     display when the organization ends the session while the technician's page is silent, and
//     the helper ends itself.
// The decision log holds each decision. Screenshots go to the folder given.
//
// Usage: node unattended/road.mjs <vq-xpaint> <vq-input-probe> <screenshots folder>
import { existsSync, lchownSync, lstatSync, mkdirSync, readdirSync, readFileSync, readlinkSync, statSync, symlinkSync } from 'node:fs';
import path from 'node:path';
import { startRun } from '../console/harness.mjs';
import { aimScript } from '../console/technician.mjs';
import {
  clickAndKey, clickArrives, connect, decisionLog, endedText, fromEnvironment, helperControl, lastHelperPid, personDisplay,
  pictureShowsPattern, roadDiagnostics, screenShot, sendFileSaved, serverControl, shownWindows, sleep, t, technician, until,
} from './console.mjs';

const [xpaint, probeBinary, shots] = process.argv.slice(2);
if (!xpaint || !probeBinary || !shots) {
  console.error('usage: node unattended/road.mjs <vq-xpaint> <vq-input-probe> <screenshots folder>');
  process.exit(2);
}
mkdirSync(shots, { recursive: true });
const ua = fromEnvironment();
const ctl = serverControl(ua.base);
const helper = helperControl(ua.control, ua.controlLog);
const log = () => decisionLog(ua.data);
const logLines = (pattern) => log().split('\n').filter((l) => pattern.test(l));
const FULL = { allowView: true, allowControl: true, allowFileTransfer: true };

let page = null;
const run = startRun({
  name: 'the unattended road',
  limitMs: 170000,
  shots,
  page: () => page,
  diagnostics: async () => [
    ...roadDiagnostics(ua, helper),
    `--- the console's page ---\n${page ? (await page.locator('body').innerText().catch(() => '')).slice(0, 800) : ''}`,
  ].join('\n'),
});

const person = run.keep('the person\'s display', await personDisplay(ua, { xpaint, probe: probeBinary }));
const tech = run.keep('chromium', await technician(ua));
page = tech.page;
const folder = path.join(ua.home, 'Downloads', 'Velmarquin');
const helperExits = () => logLines(/ helper_exited /).length;

// Policy for the next request, through the server's signed DeviceOnline.
async function policy(consentMode) {
  const seen = logLines(new RegExp(`policy mode=${consentMode} `)).length;
  await ctl('devices/online', { deviceId: ua.device, policy: { consentMode, ...FULL } });
  await until(`the policy ${consentMode} applied`, () => logLines(new RegExp(`policy mode=${consentMode} `)).length > seen, 10000);
}

// The session's line of the decision log, by its start.
const line = (sessionId, start) => logLines(new RegExp(`${start} session=${sessionId}`))[0];

let first = null;
await run.step('never ask: the session starts silently and shows the person\'s screen', async () => {
  first = await connect(page);
  const ms = await pictureShowsPattern(page, 45000);
  const request = line(first.sessionId, 'request');
  if (!/mode=notify .*decision=allow/.test(request ?? '')) throw new Error(`request line: ${request}`);
  if (logLines(new RegExp(`question session=${first.sessionId}`)).length) throw new Error('the person was asked');
  if (!/joined view=yes control=yes/.test(line(first.sessionId, 'outcome') ?? '')) throw new Error(`outcome: ${line(first.sessionId, 'outcome')}`);
  if (helper.lines().some((l) => /(pressed|disabled) 10[234]/.test(l))) throw new Error('a prompt was shown');
  return `pattern ${ms} ms after the session page opened, ${Date.now() - first.clickedAt} ms after Connect`;
});

await run.step('a click and a key given in the console reach the person\'s screen', async () => {
  const note = await clickAndKey(page, person.probe, person.screen);
  await sleep(800);
  await page.screenshot({ path: path.join(shots, 'console-session.png') });
  screenShot(ua.display, path.join(shots, 'person-screen-session.png'));
  return note;
});

await run.step('the helper killed mid-session: a new one starts and the console\'s input works again', async () => {
  const pid = lastHelperPid(ua.data);
  if (!pid) throw new Error('no helper_started in the decision log');
  const starts = logLines(/ helper_started /).length;
  const killedAt = Date.now();
  process.kill(pid, 'SIGKILL');
  await until('a new helper', () => logLines(/ helper_started /).length > starts, 15000);
  const restarted = Date.now() - killedAt;
  await clickArrives(page, person.probe, person.screen, 20000);
  const back = Date.now() - killedAt;
  await clickAndKey(page, person.probe, person.screen);
  return `new helper seen ${restarted} ms after the kill, a click through again ${back} ms after it (measured, not asserted)`;
});

const outside = path.join(ua.work, 'root-only');
await run.step('a file sent from the console lands in ~/Downloads/Velmarquin as the person', async () => {
  const saved = await sendFileSaved(page, { work: ua.work, name: 'first.txt', text: 'from the technician\n', saved: path.join(folder, 'first.txt') });
  for (const p of [saved, folder, path.dirname(folder)]) {
    const s = statSync(p);
    if (s.uid !== ua.uid || s.gid !== ua.uid) throw new Error(`${p} belongs to ${s.uid}:${s.gid}`);
  }
  const left = readdirSync(folder).filter((n) => n !== 'first.txt');
  if (left.length) throw new Error(`more in the folder: ${left.join(', ')}`);
  return `${saved} (${ua.uid}:${ua.uid})`;
});

await run.step('a link planted under the next file\'s name is never written through', async () => {
  mkdirSync(outside, { mode: 0o700 });
  const link = path.join(folder, 'second.txt');
  symlinkSync(path.join(outside, 'second.txt'), link);
  lchownSync(link, ua.uid, ua.uid);
  const saved = await sendFileSaved(page, { work: ua.work, name: 'second.txt', text: 'second file\n', saved: path.join(folder, 'second (1).txt') });
  if (readdirSync(outside).length) throw new Error(`written through the link: ${readdirSync(outside)}`);
  if (!lstatSync(link).isSymbolicLink() || readlinkSync(link) !== path.join(outside, 'second.txt')) throw new Error('the planted link was changed');
  const s = statSync(saved);
  if (s.uid !== ua.uid) throw new Error(`second (1).txt belongs to ${s.uid}`);
  await page.locator('.files').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shots, 'console-files.png') });
  return 'saved as "second (1).txt"; the root-only folder is empty and the link untouched';
});

await run.step('the person\'s End ends the session at once with the server out of reach', async () => {
  const exits = helperExits();
  await ctl('devices/unreachable', { deviceId: ua.device });
  const online = logLines(/ online$/).length;
  await sleep(300);
  const pressedAt = Date.now();
  await helper.press(101, { ms: 10000 });
  await until('the helper\'s end', () => helperExits() > exits, 10000);
  await until('the session ended by the person', () => line(first.sessionId, 'session_ended') !== undefined, 10000);
  const ms = Date.now() - pressedAt;
  const ended = line(first.sessionId, 'session_ended');
  if (!/by=person/.test(ended)) throw new Error(`session_ended: ${ended}`);
  if (!logLines(/ten_minutes from=end/).length) throw new Error('no ten minutes from the end');
  await ctl('devices/unreachable', { deviceId: ua.device, on: false });
  await until('the computer back online', () => logLines(/ online$/).length > online, 40000);
  // Back in reach, the server hears the end the computer could not send, and the console says so.
  await until('the server told of the end', async () => (await ctl('sessions')).sessions.find((x) => x.sessionId === first.sessionId)?.ended, 10000);
  await page.getByText(endedText('endReason.customer_ended')).first().waitFor({ timeout: 10000 });
  return `helper gone and session ended ${ms} ms after End, the server out of reach; the server heard it once back`;
});

let lastNo = null;
await run.step('always ask: the person is asked and refuses; the console hears it was declined', async () => {
  await policy('always_ask');
  const before = existsSync(path.join(ua.data, 'last-no')) ? readFileSync(path.join(ua.data, 'last-no'), 'utf8') : null;
  await page.goto(`${ua.base}/`);
  await person.painter.pattern();  // the painter does not repaint what the last helper's windows uncovered
  const windows = new Set(shownWindows(ua.display));
  const { sessionId } = await connect(page);
  // The question on the person's screen, before the answer.
  await until('the helper\'s question shown', () => shownWindows(ua.display).some((w) => !windows.has(w)), 20000);
  await sleep(800);
  screenShot(ua.display, path.join(shots, 'person-screen-asked.png'));
  await helper.press(104);
  await page.getByText(endedText('endReason.device_denied')).first().waitFor({ timeout: 15000 });
  await page.screenshot({ path: path.join(shots, 'console-declined.png') });
  if (!/mode=always_ask .*decision=ask/.test(line(sessionId, 'request') ?? '')) throw new Error(`request: ${line(sessionId, 'request')}`);
  if (!/heard=no/.test(line(sessionId, 'question') ?? '')) throw new Error(`question: ${line(sessionId, 'question')}`);
  if (!/refused_by_person/.test(line(sessionId, 'outcome') ?? '')) throw new Error(`outcome: ${line(sessionId, 'outcome')}`);
  await until('ten minutes from the refusal', () => logLines(/ten_minutes from=no/).length > 0, 5000);
  lastNo = readFileSync(path.join(ua.data, 'last-no'), 'utf8');
  if (lastNo === before) throw new Error('"last-no" was not rewritten');
  const record = (await ctl('sessions')).sessions.find((s) => s.sessionId === sessionId);
  if (!record?.ended) throw new Error('the server\'s session did not end');
  return `"last-no" ${lastNo.trim()}`;
});

await run.step('ask if present, the person present: asked, allowed, the picture shows', async () => {
  await policy('ask_if_present');
  await page.goto(`${ua.base}/`);
  const { sessionId } = await connect(page);
  await helper.press(102);
  await sleep(300);
  await person.painter.pattern();  // where the question was
  await pictureShowsPattern(page, 45000);
  if (!/mode=ask_if_present present=yes .*decision=ask/.test(line(sessionId, 'request') ?? '')) throw new Error(`request: ${line(sessionId, 'request')}`);
  if (!/heard=allow_control/.test(line(sessionId, 'question') ?? '')) throw new Error(`question: ${line(sessionId, 'question')}`);
  if (!/joined view=yes control=yes/.test(line(sessionId, 'outcome') ?? '')) throw new Error(`outcome: ${line(sessionId, 'outcome')}`);
  await sleep(800);
  screenShot(ua.display, path.join(shots, 'person-screen-allowed.png'));
  await page.screenshot({ path: path.join(shots, 'console-allowed.png') });
  const exits = helperExits();
  await page.getByRole('button', { name: t('view.end') }).click();
  await until('the helper\'s end after the technician\'s End', () => helperExits() > exits, 15000);
  return 'joined with control; ended by the technician';
});

await run.step('keys the technician holds are let go when the organization ends the session', async () => {
  await page.goto(`${ua.base}/`);
  const { sessionId } = await connect(page);
  await helper.press(102);
  await sleep(300);
  await person.painter.pattern();
  await pictureShowsPattern(page, 45000);
  // A modifier and a letter pressed in the picture over the probe's window, never let go.
  const { probe, screen } = person;
  probe.inbox.take(() => true);
  const box = probe.where();
  const aim = await page.evaluate(aimScript, [(box.x + box.width / 2) / screen.width, (box.y + box.height / 2) / screen.height]);
  await page.mouse.click(aim.x, aim.y);
  await probe.inbox.wait((m) => m.type === 'button' && !m.down && m.injected, 'the click on the probe', 10000);
  probe.focus();
  await page.keyboard.down('ShiftLeft');
  await page.keyboard.down('KeyK');
  const shift = await probe.inbox.wait((m) => m.type === 'key' && m.down && m.injected && m.keysym === 0xffe1, 'Shift down on the person\'s screen', 10000);
  const k = await probe.inbox.wait((m) => m.type === 'key' && m.down && m.injected && [0x4b, 0x6b].includes(m.keysym), 'K down on the person\'s screen', 10000);
  const held = await probe.held();
  for (const code of [shift.keycode, k.keycode]) if (!held.includes(code)) throw new Error(`key ${code} is not down: ${held}`);
  // The technician's page goes quiet (frozen: it neither lets go nor closes its connection), and
  // the organization ends the session: only the helper, which the service asks to stop, can let
  // the keys go.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Page.setWebLifecycleState', { state: 'frozen' });
  const exits = helperExits();
  await ctl('end', { sessionId });
  await until('the helper\'s end after the organization\'s', () => helperExits() > exits, 15000);
  const after = await probe.held();
  await cdp.send('Page.setWebLifecycleState', { state: 'active' });
  await page.getByText(endedText('endReason.org_suspended')).first().waitFor({ timeout: 15000 });
  await page.keyboard.up('KeyK');
  await page.keyboard.up('ShiftLeft');
  if (after.length) throw new Error(`keys still down on the person's display: ${after} (Shift ${shift.keycode}, K ${k.keycode})`);
  if (!probe.inbox.take((m) => m.type === 'key' && !m.down && m.keycode === k.keycode).length) throw new Error('the probe saw no release of K');
  const ended = line(sessionId, 'session_ended');
  if (!/by=server/.test(ended ?? '')) throw new Error(`session_ended: ${ended}`);
  // The helper ended itself within the grace the service gives it, not killed at its end.
  const exited = logLines(/ helper_exited /).slice(exits);
  if (exited.length !== 1 || !/ code=0$/.test(exited[0])) throw new Error(`the helper's end: ${exited.join(' / ')}`);
  return `Shift (${shift.keycode}) and K (${k.keycode}) held, then let go once the organization ended the session; the helper ended itself`;
});

await run.finish((passed, failed) => `unattended road: ${passed.length} steps passed, ${failed} failed`);
