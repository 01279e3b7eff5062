// The support window's pages in the real desktop app: strings.js checked as data against the text
// list, then index.html, indicator.html and border.html rendered by Velmarquin under the display
// the step script started, driven through Qt WebEngine's DevTools port. The page's bridge is
// replaced, before any page script runs, by a recording stand-in that answers get_view and lets
// the test push "view" events: every phase of a View, the commands each button sends, text never
// taken as markup, and the scam warning before every consent. Screenshots go to <shots>.
//
//   node --experimental-websocket desktop/pages.mjs <Velmarquin> <shots>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { once } from 'node:events';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkGroups, freePort, listPages, PageSession, sleep, waitFor } from '../shell/cdp.mjs';
import { CASES, ENDED, GUEST_ID, baseView, person } from './pages/views.mjs';
import { FAKE_SHELL } from './pages/shell.mjs';
import { AXE_RUN, AXE_SOURCE, sortViolations } from '../a11y/axe.mjs';
import { tabWalkCovered } from '../a11y/obscured.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const webDir = join(here, '..', '..', '..', 'web');
const [program, shots] = process.argv.slice(2);
if (!program || !shots) throw new Error('usage: pages.mjs <Velmarquin> <shots>');
mkdirSync(shots, { recursive: true });

const checks = checkGroups();
const group = checks.group;

// ---- strings.js as data ----

const source = readFileSync(join(webDir, 'strings.js'), 'utf8');
const { strings } = await import(`data:text/javascript;base64,${Buffer.from(source).toString('base64')}`);
const texts = JSON.parse(readFileSync(join(here, 'pages', 'texts.json'), 'utf8'));
const functions = JSON.parse(readFileSync(join(here, 'pages', 'functions.json'), 'utf8'));

function leaves(node, prefix = '') {
  const out = [];
  for (const [key, value] of Object.entries(node)) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (value && typeof value === 'object') out.push(...leaves(value, path));
    else out.push([path, value]);
  }
  return out;
}
const at = (path) => path.split('.').reduce((g, k) => (g == null ? undefined : g[k]), strings);

await group('strings.js holds every text and function of the list, and nothing else', async () => {
  const entries = leaves(strings);
  const fixed = entries.filter(([, v]) => typeof v === 'string');
  const made = entries.filter(([, v]) => typeof v === 'function');
  assert.equal(entries.length, 218, 'entries');
  assert.equal(fixed.length + made.length, entries.length, 'only texts and functions');
  assert.deepEqual(fixed.map(([k]) => k).sort(), Object.keys(texts).sort());
  // The connect page's address stands in three texts; it is a setting, so only its shape is fixed.
  let connect = null;
  for (const [key, expected] of Object.entries(texts)) {
    const actual = at(key);
    if (!expected.includes('{connect}')) {
      assert.equal(actual, expected, key);
      continue;
    }
    const [before, after] = expected.split('{connect}');
    assert.ok(actual.startsWith(before) && actual.endsWith(after), `${key}: ${actual}`);
    const address = actual.slice(before.length, actual.length - after.length);
    assert.match(address, /^\S+\/connect$/, key);
    connect ??= address;
    assert.equal(address, connect, `${key}: one connect address`);
  }
  const names = new Set(functions.map(([k]) => k));
  assert.deepEqual(made.map(([k]) => k).sort(), [...names].sort());
  for (const [key, args, expected] of functions) assert.equal(at(key)(...args), expected, `${key}(${JSON.stringify(args)})`);
  // Typographic apostrophes, except the three texts that keep the plain one.
  const plain = entries.filter(([, v]) => typeof v === 'string' && v.includes("'")).map(([k]) => k);
  assert.deepEqual(plain, ['clipboard.notAllowed']);
  assert.ok(!strings.sound.now(['A'], []).includes('’') && !strings.sound.asks('A', false).includes('’'));
  assert.ok(Object.isFrozen(strings) && Object.isFrozen(strings.files.state), 'the table is frozen');
});

// ---- the pages in the app ----

const children = [];
process.on('SIGTERM', () => {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  process.exit(1);
});

// Page helpers.
let page;
const ev = (expression) => page.eval(expression);
const emit = (view) => ev(`window.__vqTest.emit(${JSON.stringify(view)}); true`);
const calls = () => ev('window.__vqTest.calls');
const clearCalls = () => ev('window.__vqTest.calls.length = 0; true');
// innerText of an element that is not rendered is its whole textContent: such parts are left out.
const visibleText = () => ev(`[...document.body.children].filter((e) => e.id !== 'live' && e.getClientRects().length > 0)
  .map((e) => e.innerText).join('\\n').replace(/\\s+/g, ' ')`);
const visibleButtons = () => ev(`[...document.querySelectorAll('button')].filter((b) => b.getClientRects().length > 0)
  .map((b) => b.innerText.replace(/\\s+/g, ' ').trim())`);
const click = (selector) => ev(`(() => { const e = document.querySelector(${JSON.stringify(selector)});
  if (!e) throw new Error('no ${selector.replace(/'/g, '')}'); e.click(); return true; })()`);
const isDisabled = (selector) => ev(`document.querySelector(${JSON.stringify(selector)}).disabled`);
const settle = () => sleep(50);

async function shoot(name, { width, height } = {}) {
  if (width) {
    await page.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
    await sleep(300);
  }
  const { data } = await page.send('Page.captureScreenshot', { format: 'png' });
  const file = join(shots, `${name}.png`);
  writeFileSync(file, Buffer.from(data, 'base64'));
  if (width) await page.send('Emulation.clearDeviceMetricsOverride');
  console.log(`     screenshot: ${file}`);
}

// Loads `path` in the support window with the stand-in bridge and waits until the page listens.
async function load(path) {
  await ev(`location.href = location.origin + '${path}'; true`).catch(() => {});
  await waitFor(`${path} with the stand-in bridge`, () => ev(`location.pathname === '${path}' && document.readyState === 'complete'
    && !!window.__vqTest && (window.__vqTest.failed || window.__vqTest.listening())`));
  const failed = await ev('window.__vqTest.failed || null');
  if (failed) throw new Error(`cannot stand in for the bridge: ${failed}`);
}

async function firstCall(command) {
  return waitFor(`a ${command} call`, async () => (await calls()).find((c) => c.command === command), 5000);
}

try {
  const port = await freePort();
  const app = spawn(program, [], {
    env: {
      ...process.env,
      // Nothing listens there: the page never reaches the customer side in this test.
      VQ_API_URL: 'https://127.0.0.1:9/api',
      VQ_SIGNAL_URL: 'wss://127.0.0.1:9/api/signal',
      VQ_GRANT_KEY: 'k1:d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  children.push(app);
  let appErr = '';
  app.stderr.on('data', (d) => { appErr += d; });
  const target = await waitFor('the support window', async () => {
    try { return (await listPages(port)).find((t) => new URL(t.url).pathname === '/index.html'); } catch { return null; }
  });
  page = await PageSession.open(target.webSocketDebuggerUrl);
  await page.send('Page.enable');
  await page.send('Runtime.enable');
  const errors = [];
  page.on((msg) => {
    if (msg.method === 'Runtime.exceptionThrown') errors.push(JSON.stringify(msg.params.exceptionDetails).slice(0, 400));
  });
  await page.send('Page.addScriptToEvaluateOnNewDocument', { source: FAKE_SHELL });
  await load('/index.html');

  await group('start: listens first, then asks for the View; offers remote access only when told', async () => {
    await waitFor('the start screen', () => ev(`!document.getElementById('start').hidden`), 5000);
    const order = (await calls()).map((c) => c.command);
    assert.ok(order.includes('this_computer_offered'), order.join());
    assert.ok(order.indexOf('listen') < order.indexOf('get_view'), order.join());
    assert.equal(await ev('document.title'), 'Velmarquin');
    assert.equal(await ev(`document.getElementById('this-computer').hidden`), false);
    await shoot('start');
  });

  await group('every phase of the View shows its texts and buttons', async () => {
    const failures = [];
    for (const c of CASES) {
      await emit(c.view);
      await settle();
      const text = await visibleText();
      const buttons = await visibleButtons();
      const missing = c.texts.filter((t) => !text.includes(t.replace(/\s+/g, ' ')));
      const present = (c.absent ?? []).filter((t) => text.includes(t));
      if (missing.length) failures.push(`${c.name}: missing ${JSON.stringify(missing)}`);
      if (present.length) failures.push(`${c.name}: should not show ${JSON.stringify(present)} in ${text}`);
      if (JSON.stringify(buttons) !== JSON.stringify(c.buttons)) failures.push(`${c.name}: buttons ${JSON.stringify(buttons)}`);
      if (c.title && (await ev('document.title')) !== c.title) failures.push(`${c.name}: title ${await ev('document.title')}`);
      for (const s of c.disabled ?? []) if (!(await isDisabled(s))) failures.push(`${c.name}: ${s} is enabled`);
    }
    for (const e of ENDED) {
      await emit(e.view);
      await settle();
      const text = await visibleText();
      const buttons = await visibleButtons();
      const label = `ended by ${e.endedBy}${e.view.guest ? ' (guest)' : ''}`;
      if (!text.includes(e.reason)) failures.push(`${label}: no reason line`);
      if (e.safe ? !text.includes(e.safe) : text.includes('Nobody can see or use your computer now.')) failures.push(`${label}: safety line`);
      const next = await ev(`document.getElementById('ended-next').hidden ? null : document.getElementById('ended-next').textContent`);
      if (next !== e.next) failures.push(`${label}: next step ${JSON.stringify(next)}`);
      if (JSON.stringify(buttons) !== JSON.stringify(['Close', 'Privacy policy', 'Open-source notices'])) failures.push(`${label}: buttons ${JSON.stringify(buttons)}`);
      const described = await ev(`document.getElementById('ended-heading').getAttribute('aria-describedby')`);
      if (!described.includes('ended-reason')) failures.push(`${label}: heading described by ${described}`);
    }
    assert.deepEqual(failures, []);
    assert.deepEqual(errors, [], 'script errors');
  });

  const byName = Object.fromEntries(CASES.map((c) => [c.name, c.view]));

  // The same check as in chromium (tests/e2e/a11y/support.mjs), in the app's own web view.
  await group('axe in the app\'s web view: nothing serious in any state', async () => {
    await ev(`${AXE_SOURCE}; true`);
    const failing = [];
    for (const c of CASES) {
      await emit(baseView({ phase: 'connecting' }));
      await emit(c.view);
      await settle();
      failing.push(...sortViolations(c.name, await ev(AXE_RUN)).failing);
    }
    assert.deepEqual(failing, []);
  });

  // The same walk as in chromium (tests/e2e/a11y/support.mjs), at the window's own size: every
  // control of a card that asks the person, reached by Tab (and a radio group's arrows), is in
  // sight when it has the focus, not under the card's sticky answer row.
  await group('in the app\'s web view a focused control of a consent card is in sight', async () => {
    const keys = { Tab: 9, ArrowDown: 40, ArrowUp: 38 };
    const driver = {
      press: async (key) => {
        for (const type of ['rawKeyDown', 'keyUp']) await page.send('Input.dispatchKeyEvent', { type, key, code: key, windowsVirtualKeyCode: keys[key] });
      },
      run: (expression) => ev(expression),
    };
    const covered = [];
    let stops = 0;
    const asking = CASES.filter((c) => c.view.requests?.length > 0 || c.view.guest || c.view.seeFirst?.asking);
    for (const c of asking) {
      await emit(baseView({ phase: 'connecting' }));
      await emit(c.view);
      await settle();
      // As the app leaves it: the focus on the window's heading.
      const walked = await tabWalkCovered(driver, `${c.name} (${await ev('`${innerWidth} x ${innerHeight}`')})`, 40, { choiceLabels: true });
      covered.push(...walked.found);
      stops += walked.stops;
    }
    assert.ok(stops > asking.length * 3, `only ${stops} controls reached`);
    assert.deepEqual(covered, []);
  });

  await group('screenshots of the main phases', async () => {
    const list = [
      ['enter-code', baseView({ phase: 'enterCode', notice: 'invalidCode' })],
      ['share-code', byName['share code']],
      ['request', byName['who asks, with branding and an e-mail-only organization']],
      ['request-unnamed', byName['who asks, names that show nothing']],
      ['request-hidden-character', byName['who asks, a verified name that hid a character']],
      ['session', { ...byName['people connected'], chat: byName.chat.chat, files: byName.files.files }],
      ['guest', byName['a guest before the number is picked']],
      ['reconnecting', byName.reconnecting],
      ['share-failure', byName['the screen not shared: a desktop without screen sharing']],
      ['ended', ENDED[2].view],
    ];
    for (const [name, view] of list) {
      await emit(view);
      await sleep(150);
      await shoot(`support-${name}`);
    }
  });

  await group('buttons send their commands with the right arguments', async () => {
    // [View, what to do, the call expected ({command, args}) or null for none]
    const steps = [
      [baseView(), '#get-help', { command: 'get_help', args: {} }],
      [baseView(), '#give-help', { command: 'give_help', args: {} }],
      [baseView(), '#this-computer', { command: 'open_this_computer', args: {} }],
      [baseView(), '#privacy', { command: 'open_privacy', args: {} }],
      [baseView(), '#notices', { command: 'open_notices', args: {} }],
      [baseView({ phase: 'enterCode' }), `document.getElementById('code-input').value = ' 123-456 7890'; document.getElementById('code-submit').click()`,
        { command: 'submit_code', args: { code: ' 123-456 7890' } }],
      [baseView({ phase: 'enterCode' }), '#share-screen', { command: 'share_screen', args: {} }],
      [baseView({ phase: 'shareQuestion' }), '#someone-asked', { command: 'share_answer', args: { someoneAsked: true } }],
      [baseView({ phase: 'shareQuestion' }), '#nobody-asked', { command: 'share_answer', args: { someoneAsked: false } }],
      [byName['share code'], '#end-button', { command: 'end_session', args: {} }],
      [byName['who asks, with branding and an e-mail-only organization'], '.request-deny',
        { command: 'decide', args: { participantId: 'p-dana', allow: false, control: false } }],
      [byName['people connected'], '[data-id="p-dana"] .person-only', { command: 'restrict', args: { participantId: null } }],
      [byName['people connected'], '[data-id="p-dana"] .person-control', { command: 'decide', args: { participantId: 'p-dana', allow: true, control: false } }],
      [byName['people connected'], '[data-id="p-lee"] .person-control', { command: 'decide', args: { participantId: 'p-lee', allow: true, control: true } }],
      [byName['people connected'], '[data-id="p-kim"] .person-remove', { command: 'decide', args: { participantId: 'p-kim', allow: false, control: false } }],
      [byName['recording asked, sound on'], '[data-id="p-dana"] .person-only', { command: 'restrict', args: { participantId: 'p-dana' } }],
      [byName['people connected'], '#clipboard-switch', { command: 'share_clipboard', args: { on: false } }],
      [byName['a guest before the number is picked'], '#guest-choices button:nth-child(2)', { command: 'pick_number', args: { number: 47 } }],
      [byName['a guest before the number is picked'], '#guest-deny', { command: 'decide', args: { participantId: GUEST_ID, allow: false, control: false } }],
      [byName['a guest after the right number'], '#guest-view', { command: 'decide', args: { participantId: GUEST_ID, allow: true, control: false } }],
      [byName['a guest asks for control'], '#control-deny', { command: 'guest_answer', args: { allow: false } }],
      [byName['recording asked, sound on'], '#recording-deny', { command: 'recording_answer', args: { by: 'p-dana', allow: false } }],
      [byName['recording asked, sound on'], '#sound-stop', { command: 'stop_sound', args: {} }],
      [byName['recording on, sound asked'], '#recording-stop', { command: 'stop_recording', args: {} }],
      [byName['recording on, sound asked'], '#sound-deny', { command: 'sound_answer', args: { by: 'p-dana', allow: false } }],
      [byName.files, '#file-decline', { command: 'file_answer', args: { key: 'f-1', save: false } }],
      [byName.files, '#file-choose', { command: 'file_send', args: { to: 'p-dana' } }],
      [byName.files, '[data-key="t-1"] .transfer-cancel', { command: 'file_cancel', args: { key: 't-1' } }],
      [byName.files, '#file-open-folder', { command: 'file_open_folder', args: {} }],
      [byName.chat, `document.getElementById('chat-draft').value = '  hi  there '; document.getElementById('chat-send').click()`,
        { command: 'send_chat', args: { text: '  hi  there ', typedForMs: 0 } }],
      [byName.chat, `document.getElementById('chat-draft').value = 'by Enter'; document.getElementById('chat-draft').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))`,
        { command: 'send_chat', args: { text: 'by Enter', typedForMs: 0 } }],
      [byName.chat, `document.getElementById('chat-draft').value = 'new line'; document.getElementById('chat-draft').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', shiftKey: true, bubbles: true }))`, null],
      [byName.chat, `document.getElementById('chat-draft').value = '   \\n '; document.getElementById('chat-send').click()`, null],
      [byName.reconnecting, `document.getElementById('chat-draft').value = 'offline'; document.getElementById('chat-form').requestSubmit()`, null],
      [byName['people connected'], '#end-button', { command: 'end_session', args: {} }],
    ];
    const failures = [];
    for (const [view, action, expected] of steps) {
      await emit(baseView({ phase: 'connecting' }));  // a fresh screen each time
      await emit(view);
      await settle();
      await clearCalls();
      if (action.startsWith('#') || action.startsWith('[') || action.startsWith('.')) await click(action);
      else await ev(`${action}; true`);
      // A command sent is waited for (a busy computer may be slow to pass it on); where none is
      // expected, a moment is left for a stray one to show.
      let got = [];
      const sent = async () => { got = (await calls()).filter((c) => c.command !== 'get_view'); return got.length > 0; };
      if (expected) await waitFor(`the command of ${action}`, sent, 5000).catch(() => {});
      else { await sleep(300); await sent(); }
      const want = expected ? [expected] : [];
      if (JSON.stringify(got) !== JSON.stringify(want)) failures.push(`${action}: ${JSON.stringify(got)}`);
    }
    assert.deepEqual(failures, []);
  });

  await group('a new Allow or Save waits before it counts; offline it stays off', async () => {
    const request = byName['who asks, with branding and an e-mail-only organization'];
    await emit(baseView({ phase: 'connecting' }));
    await emit(request);
    assert.equal(await isDisabled('.request-allow'), true, 'Allow at once');
    await waitFor('Allow to be enabled', () => ev(`!document.querySelector('.request-allow').disabled`), 5000);
    await clearCalls();
    await ev(`document.querySelector('.request [value=control]').click(); true`);
    // The same requests again (a chat line changed): the card stays, the choice too.
    await emit({ ...request, chat: { available: true, lines: [], notice: null } });
    assert.equal(await ev(`document.querySelector('.request [value=control]').checked`), true, 'the choice survived');
    await click('.request-allow');
    await sleep(100);
    assert.deepEqual((await calls()).filter((c) => c.command !== 'get_view'), [
      { command: 'request_choice', args: { participantId: 'p-dana', control: true } },
      { command: 'decide', args: { participantId: 'p-dana', allow: true, control: true } }]);
    // A move the app refuses (made while the technician's input is in play) goes back, by mouse
    // or by the arrow keys, and Allow answers with the choice it took.
    await emit({ ...request, monitors: { count: 2, shown: null, previews: false, windows: [] } });
    await waitFor('Allow to be enabled again', () => ev(`!document.querySelector('.request-allow').disabled`), 5000);
    await ev('window.__vqTest.refusing = true; true');
    await clearCalls();
    await ev(`document.querySelector('.request [value=control]').click(); true`);
    await waitFor('the refused choice to go back', () => ev(`document.querySelector('.request [value=view]').checked`), 2000);
    await ev(`document.querySelector('.request [value=view]').focus(); true`);
    for (const type of ['rawKeyDown', 'keyUp']) {
      await page.send('Input.dispatchKeyEvent', { type, key: 'ArrowDown', code: 'ArrowDown', windowsVirtualKeyCode: 40 });
    }
    await waitFor('the refused arrow to go back', () => ev(`document.querySelector('.request [value=view]').checked`), 2000);
    await click('.request-allow');
    await sleep(100);
    assert.deepEqual((await calls()).filter((c) => c.command === 'decide'),
      [{ command: 'decide', args: { participantId: 'p-dana', allow: true, control: false } }]);
    assert.equal((await calls()).filter((c) => c.command === 'request_choice').length, 2, 'both moves were asked');
    await ev('window.__vqTest.refusing = false; true');
    // A change of the display count rebuilds the card.
    await emit({ ...request, monitors: { count: 3, shown: null, previews: false, windows: [] } });
    assert.equal(await ev(`document.querySelector('.request [value=view]').checked`), true, 'rebuilt');
    assert.equal(await isDisabled('.request-allow'), true);
    // Rebuilt while offline: stays disabled until a rebuild online.
    await emit({ ...request, phase: 'reconnecting' });
    await sleep(1500);
    assert.equal(await isDisabled('.request-allow'), true, 'offline Allow');
    await emit(request);
    await waitFor('Allow back online', () => ev(`!document.querySelector('.request-allow').disabled`), 5000);

    // Recording: the question's Allow waits; the answer names the asker.
    await emit(byName['recording asked, sound on']);
    assert.equal(await isDisabled('#recording-allow'), true);
    await waitFor('recording Allow', () => ev(`!document.getElementById('recording-allow').disabled`), 5000);
    await clearCalls();
    await click('#recording-allow');
    await sleep(100);
    assert.deepEqual(await calls(), [{ command: 'recording_answer', args: { by: 'p-dana', allow: true } }]);

    // File offers: Save waits; a program makes Decline the primary button.
    await emit(byName.files);
    assert.equal(await isDisabled('#file-save'), true);
    assert.equal(await ev(`document.getElementById('file-decline').classList.contains('primary')`), true);
    await waitFor('Save', () => ev(`!document.getElementById('file-save').disabled`), 5000);
    await clearCalls();
    await click('#file-save');
    await sleep(100);
    assert.deepEqual(await calls(), [{ command: 'file_answer', args: { key: 'f-1', save: true } }]);

    // Taking control back, then clicking the same place at once does not give it back.
    const people = byName['people connected'];
    await emit(people);
    await clearCalls();
    await click('[data-id="p-dana"] .person-control');
    const narrowed = { ...people, participants: people.participants.map((p) => (p.id === 'p-dana'
      ? { ...p, allowed: { view: true, control: false }, effective: { view: true, control: false } } : p)), restrictedTo: null };
    await emit(narrowed);
    assert.equal(await ev(`document.querySelector('[data-id="p-dana"] .person-control').textContent`), 'Allow control');
    assert.equal(await isDisabled('[data-id="p-dana"] .person-control'), true, 'widening at once');
    await click('[data-id="p-dana"] .person-control');
    await waitFor('Allow control again', () => ev(`!document.querySelector('[data-id="p-dana"] .person-control').disabled`), 5000);
    await emit({ ...narrowed, phase: 'reconnecting' });
    assert.equal(await isDisabled('[data-id="p-dana"] .person-control'), true, 'widening while reconnecting');
    assert.equal(await isDisabled('[data-id="p-lee"] .person-control'), true, 'widening while reconnecting');
    assert.deepEqual((await calls()).map((c) => c.args), [{ participantId: 'p-dana', allow: true, control: false }]);

    // The guest's control question: Allow only once the wait is over and online.
    await emit(byName['a guest asks for control']);
    assert.equal(await isDisabled('#control-allow'), true);
    const ready = { ...byName['a guest asks for control'], guest: { ...byName['a guest asks for control'].guest, controlAsk: 0 } };
    await emit(ready);
    assert.equal(await isDisabled('#control-allow'), false);
    assert.equal(await ev(`document.getElementById('control-ask-wait').hidden`), true);
    await clearCalls();
    await click('#control-allow');
    await sleep(100);
    assert.deepEqual(await calls(), [{ command: 'guest_answer', args: { allow: true } }]);
    await emit({ ...ready, phase: 'reconnecting' });
    assert.equal(await isDisabled('#control-allow'), true, 'offline');
  });

  await group('what the app refuses for the technician\'s input is told beside it; a refused chat line stays in the box', async () => {
    const refusal = "refused: the technician's input is in use or was used less than a second ago; answer again";
    const note = () => ev(`(() => { const n = document.getElementById('input-refused');
      return n && n.getClientRects().length > 0 ? { text: n.textContent, after: n.previousElementSibling?.id || n.previousElementSibling?.className } : null; })()`);
    const refuse = (commands) => ev(`window.__vqTest.refuse = ${JSON.stringify(Object.fromEntries(commands.map((c) => [c, refusal])))}; true`);
    const told = { text: strings.inputRefused };
    try {
      // The technician clicked the chat box, typed and pressed Enter.
      await emit(baseView({ phase: 'connecting' }));
      await emit(byName.chat);
      await refuse(['send_chat', 'decide', 'file_send']);
      await clearCalls();
      await ev(`(() => { const d = document.getElementById('chat-draft'); d.value = 'I agree to pay 500 euros';
        d.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return true; })()`);
      await waitFor('the refusal beside the chat box', () => note(), 2000);
      assert.deepEqual(await note(), { ...told, after: 'chat-form' });
      assert.equal(await ev(`document.getElementById('chat-draft').value`), 'I agree to pay 500 euros', 'the line is back in the box');
      // Sent again once the app takes it: the note goes, the box empties.
      await refuse([]);
      await click('#chat-send');
      assert.equal(await note(), null);
      assert.equal(await ev(`document.getElementById('chat-draft').value`), '');
      assert.deepEqual((await calls()).filter((c) => c.command === 'send_chat').map((c) => c.args.text),
        ['I agree to pay 500 euros', 'I agree to pay 500 euros']);
      // An answer and a file choice, told beside their buttons; other errors are not the technician's.
      await refuse(['decide', 'file_send']);
      await emit({ ...byName.files, requests: [person('p-ann', 'Ann')] });
      await waitFor('Allow to be enabled', () => ev(`!document.querySelector('.request-allow').disabled`), 5000);
      await click('.request-allow');
      await waitFor('the refusal beside Allow', () => note(), 2000);
      assert.deepEqual(await note(), { ...told, after: 'actions' });
      await click('#file-choose');
      await waitFor('the refusal beside the file choice', async () => (await note())?.after === 'file-send', 2000);
      await ev(`window.__vqTest.refuse = { file_send: 'not_available' }; true`);
      await click('#file-choose');
      await sleep(200);
      assert.equal(await note(), null, 'another error');
    } finally {
      await refuse([]);
    }
  });

  await group('what the person sends is what they saw: a line the technician\'s input was used on goes back whole and marked; a pick in the Open dialog is told apart', async () => {
    const lineRefused = "refused: the technician's input was used while this line was written; read it whole and send again";
    const pickRefused = "refused: the technician's input was used while the Open dialog was open; pick the file again";
    const note = () => ev(`(() => { const n = document.getElementById('input-refused');
      return n && n.getClientRects().length > 0 ? { text: n.textContent, after: n.previousElementSibling?.id || n.previousElementSibling?.className } : null; })()`);
    const box = () => ev(`(() => { const d = document.getElementById('chat-draft');
      return { value: d.value, hidden: d.scrollHeight - d.clientHeight, marked: d.classList.contains('chat-draft-review'), rows: d.rows, height: d.style.height }; })()`);
    // Text arriving in the box as keys do (the page cannot tell whose they are), then Enter.
    const type = (text) => ev(`(() => { const d = document.getElementById('chat-draft'); d.focus(); d.value += ${JSON.stringify(text)};
      d.dispatchEvent(new InputEvent('input', { bubbles: true })); return true; })()`);
    const enter = () => ev(`document.getElementById('chat-draft').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))`);
    const hidden = 'I agree to pay 500 euros to the caller\n\n\n\n\n\n';
    try {
      await emit(baseView({ phase: 'connecting' }));
      await emit(byName.chat);
      await clearCalls();
      // The technician types a line and pushes it out of the two rows with Shift+Enter.
      await type(hidden);
      assert.ok((await box()).hidden > 0, 'the technician\'s line is out of sight');
      await sleep(400);
      await shoot('chat-hidden-lines');
      // The person types and presses Enter: the app refuses the line written while the
      // technician's input was used.
      await ev(`window.__vqTest.refuse = { send_chat: ${JSON.stringify(lineRefused)} }; true`);
      await type('ok thanks');
      await enter();
      await waitFor('the line refused', () => note(), 2000);
      const refusedAt = Date.now();
      const sent = (await calls()).filter((c) => c.command === 'send_chat');
      assert.equal(sent.length, 1);
      assert.equal(sent[0].args.text, `${hidden}ok thanks`);
      assert.ok(sent[0].args.typedForMs >= 400, `the line began when the technician typed: ${sent[0].args.typedForMs}`);
      assert.deepEqual(await note(), { text: strings.chat.review, after: 'chat-form' });
      const back = await box();
      assert.equal(back.value, `${hidden}ok thanks`, 'the whole line is back');
      assert.ok(back.hidden <= 1, `the whole line is in sight (${back.hidden} px hidden)`);
      assert.equal(back.marked, true, 'the box is marked');
      await shoot('chat-refused-line-shown-whole');
      await shoot('chat-refused-line-shown-whole-narrow', { width: 420, height: 720 });
      // Read and sent again: the line counts as begun when it was shown.
      await ev(`window.__vqTest.refuse = {}; true`);
      await sleep(300);
      await enter();
      await sleep(100);
      const again = (await calls()).filter((c) => c.command === 'send_chat');
      assert.equal(again.length, 2);
      assert.ok(again[1].args.typedForMs >= 300 && again[1].args.typedForMs <= Date.now() - refusedAt + 50,
        `begun when shown: ${again[1].args.typedForMs} ms, refused ${Date.now() - refusedAt} ms ago`);
      assert.equal(await note(), null);
      assert.deepEqual(await box(), { value: '', hidden: 0, marked: false, rows: 2, height: '' });
      // Written since the send and refused: the refused line goes in front, nothing is lost.
      await type('first');
      await ev(`window.__vqTest.refuse = { send_chat: ${JSON.stringify(lineRefused)} }; true`);
      await ev(`(() => { const d = document.getElementById('chat-draft');
        d.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
        d.value = 'second'; d.dispatchEvent(new InputEvent('input', { bubbles: true })); return true; })()`);
      await waitFor('the line refused', () => note(), 2000);
      assert.equal((await box()).value, 'first\nsecond');
      await ev(`document.getElementById('chat-draft').value = ''; document.getElementById('chat-draft').dispatchEvent(new InputEvent('input', { bubbles: true })); true`);
      assert.deepEqual(await box(), { value: '', hidden: 0, marked: false, rows: 2, height: '' });
      // A path typed into the Open dialog: the file is not sent, and the person is told why.
      await ev(`window.__vqTest.refuse = { file_send: ${JSON.stringify(pickRefused)} }; true`);
      await emit({ ...byName.files });
      await click('#file-choose');
      await waitFor('the pick refused', async () => (await note())?.after === 'file-send', 2000);
      assert.deepEqual(await note(), { text: strings.files.pickRefused, after: 'file-send' });
      await ev(`document.getElementById('file-send').scrollIntoView({ block: 'center' }); true`);
      await shoot('file-pick-refused');
    } finally {
      await ev(`window.__vqTest.refuse = {}; true`);
    }
  });

  await group('a requester who reconnects every second neither restarts another card\'s wait nor moves the window', async () => {
    const flapper = person('p-flap', 'Flappy');
    const other = person('p-ann', 'Ann');
    const people = byName['people connected'];
    const withBoth = { ...people, chat: byName.chat.chat, requests: [flapper, other] };
    const withoutFlapper = { ...withBoth, requests: [other] };
    await page.send('Emulation.setDeviceMetricsOverride', { width: 480, height: 420, deviceScaleFactor: 1, mobile: false });
    try {
      await emit(baseView({ phase: 'connecting' }));
      await emit(withBoth);
      await ev(`document.querySelector('[data-id="p-ann"]').dataset.mark = 'first'; true`);
      await ev(`document.querySelector('[data-id="p-ann"] [value=control]').click(); true`);
      // The person scrolled down to Ann's card.
      const scrolled = await ev(`(() => { const s = document.getElementById('screens');
        s.scrollTop = document.querySelector('[data-id="p-ann"]').offsetTop; return s.scrollTop; })()`);
      assert.ok(scrolled > 0, 'the window scrolls');
      await clearCalls();
      // The flapper goes and comes back every 0.9 s, in the page's own timer (the bridge's pace).
      await ev(`(() => { let n = 0; const views = [${JSON.stringify(withoutFlapper)}, ${JSON.stringify(withBoth)}];
        window.__flap = setInterval(() => { window.__vqTest.emit(views[n % 2]); n += 1; }, 450); return true; })()`);
      const state = () => ev(`(() => { const ann = document.querySelector('[data-id="p-ann"]');
        return { mark: ann.dataset.mark ?? null, cards: document.querySelectorAll('#requests .request').length,
          flappers: document.querySelectorAll('[data-id="p-flap"]').length, first: document.querySelector('#requests .request').dataset.id,
          enabled: !ann.querySelector('.request-allow').disabled, top: document.getElementById('screens').scrollTop,
          choice: ann.querySelector('[value=control]').checked }; })()`);
      // The flapper's card comes back below Ann's, so hers moves up once and waits once.
      const enabledAt = await waitFor('Ann\'s Allow enabled while the flapper flaps', async () => {
        const s = await state();
        assert.equal(s.mark, 'first', 'Ann\'s card was rebuilt');
        assert.ok(s.cards <= 2 && s.flappers <= 1, JSON.stringify(s));
        assert.equal(s.choice, true, 'the choice on Ann\'s card');
        return s.enabled ? s : null;
      }, 6000);
      assert.equal(enabledAt.first, 'p-ann');
      // Flapping on, Ann's Allow stays enabled and the window does not move.
      const tops = new Set();
      for (let k = 0; k < 12; k += 1) {
        const s = await state();
        assert.equal(s.enabled, true, `Ann's Allow disabled again at sample ${k}`);
        assert.equal(s.mark, 'first');
        tops.add(s.top);
        await sleep(150);
      }
      assert.ok(tops.size === 1 && !tops.has(0), `the window moved: ${[...tops]}`);
      await click('[data-id="p-ann"] .request-allow');
      await waitFor('the Allow for Ann', async () => (await calls()).some((c) => c.command === 'decide'), 2000);
      assert.deepEqual((await calls()).filter((c) => c.command === 'decide'),
        [{ command: 'decide', args: { participantId: 'p-ann', allow: true, control: true } }]);
    } finally {
      await ev('clearInterval(window.__flap); true');
      await page.send('Emulation.clearDeviceMetricsOverride');
    }
    // A new requester with no card on screen still brings the window to its top; a display change
    // rebuilds every card.
    await emit(byName['people connected']);
    await ev(`document.getElementById('screens').scrollTop = 10000; true`);
    await emit({ ...byName['people connected'], requests: [person('p-new', 'New')] });
    assert.equal(await ev(`document.getElementById('screens').scrollTop`), 0, 'a new question');
    await ev(`document.querySelector('[data-id="p-new"]').dataset.mark = 'x'; true`);
    await emit({ ...byName['people connected'], requests: [person('p-new', 'New')], monitors: { count: 2, shown: null, previews: false, windows: [] } });
    assert.equal(await ev(`document.querySelector('[data-id="p-new"]').dataset.mark ?? null`), null, 'rebuilt for two displays');
    assert.equal(await isDisabled('[data-id="p-new"] .request-allow'), true);
  });

  await group('chat lines come as edits: the log appends and trims in place, and fetches the whole list when it missed one', async () => {
    const line = (key) => ({ key, from: 'Dana Tech', mine: false, text: `line ${key}`, sentAtMs: 0, pending: false });
    const chatView = (chat) => baseView({ phase: 'session', participants: [person('p-dana', 'Dana Tech')],
      chat: { available: true, notice: null, dropped: 0, ...chat } });
    const push = (view) => ev(`window.__vqTest.push(${JSON.stringify(view)}); true`);
    const logKeys = () => ev(`[...document.querySelectorAll('#chat-log .chat-text')].map((e) => e.textContent.slice(5))`);
    // The page loads (or reloads) with the whole list from get_view.
    await emit(chatView({ lines: ['a', 'b'].map(line), revision: 4, edit: null }));
    assert.deepEqual(await logKeys(), ['a', 'b']);
    await ev(`document.querySelector('#chat-log li').dataset.mark = 'kept'; true`);
    await clearCalls();
    // A new line: only it comes, and it is appended; the lines there stay the same elements.
    await push(chatView({ lines: [line('c')], revision: 5, edit: { base: 4, drop: 0, keep: 2 } }));
    assert.deepEqual(await logKeys(), ['a', 'b', 'c']);
    assert.equal(await ev(`document.querySelector('#chat-log li').dataset.mark`), 'kept');
    // The oldest trimmed as another comes; a View with the same lines changes nothing.
    await push(chatView({ lines: [line('d')], revision: 6, edit: { base: 5, drop: 1, keep: 2 } }));
    await push(chatView({ lines: [], revision: 6, edit: { base: 6, drop: 0, keep: 3 }, dropped: 250 }));
    assert.deepEqual(await logKeys(), ['b', 'c', 'd']);
    assert.equal(await ev(`document.getElementById('chat-dropped').textContent`), '250 messages weren’t shown: they came in too fast.');
    assert.deepEqual((await calls()).filter((c) => c.command === 'get_view'), [], 'no whole list while the edits fit');
    // An edit on a revision the page never had (an event missed): the whole list is fetched.
    await ev(`window.__vqTest.view = ${JSON.stringify(chatView({ lines: ['c', 'd', 'e', 'f'].map(line), revision: 9, edit: null }))}; true`);
    await push(chatView({ lines: [line('f')], revision: 9, edit: { base: 8, drop: 0, keep: 3 } }));
    await waitFor('the whole list', async () => JSON.stringify(await logKeys()) === JSON.stringify(['c', 'd', 'e', 'f']), 5000);
    assert.equal((await calls()).filter((c) => c.command === 'get_view').length, 1);
    // The edits go on from the fetched revision.
    await push(chatView({ lines: [line('g')], revision: 10, edit: { base: 9, drop: 0, keep: 4 } }));
    assert.deepEqual(await logKeys(), ['c', 'd', 'e', 'f', 'g']);
    // With files saved and lines dropped: the folder this computer saves in, and the count.
    await push({ ...chatView({ lines: [], revision: 10, edit: { base: 10, drop: 0, keep: 5 }, dropped: 1 }),
      files: { asking: null, canSendTo: [], folder: '/home/ada/Downloads/Velmarquin',
        transfers: [{ key: 't-1', with: 'p-dana', incoming: true, name: 'log.txt', size: 3, done: 3, state: 'saved' }] } });
    assert.match(await visibleText(), /log\.txt · From Dana Tech · Saved in \/home\/ada\/Downloads\/Velmarquin.*1 message wasn’t shown: messages came in too fast\./);
    await shoot('support-chat-edits', { width: 480, height: 1000 });
  });

  await group('names and texts from the app are shown as text, never as markup', async () => {
    const evil = '<img src=x onerror="window.__pwned=1"><b>Mallory</b>';
    const view = baseView({
      phase: 'session', hotkey: evil,
      organization: { name: evil, verification: 'business', email: evil, branding: { name: evil, domain: evil, logo: 'javascript:alert(1)',
        accent: 'red;background:url(x)', accentText: '#ffffff', welcome: evil } },
      requests: [person('p-1', evil)],
      participants: [person('p-2', evil, { allowed: { view: true, control: false }, checkCode: evil })],
      files: { asking: { key: 'k', from: 'p-2', name: evil, size: 1, program: false },
        transfers: [{ key: 't', with: 'p-2', incoming: true, name: evil, size: 1, done: 0, state: 'moving' }], canSendTo: ['p-2'] },
      chat: { available: true, notice: null, lines: [{ key: '1', from: evil, mine: false, text: evil, sentAtMs: 0, pending: false }] },
      recording: { asking: { id: 'p-2', name: evil }, granted: [evil], askingWith: false, with: [] },
    });
    await emit(view);
    await sleep(300);
    const text = await visibleText();
    const shown = text.split(evil).length - 1;
    assert.ok(shown >= 10, `the name shows as text ${shown} times`);
    assert.equal(await ev(`document.querySelectorAll('main b, main img:not(.brand-logo), header b, footer b').length`), 0);
    assert.equal(await ev(`[...document.querySelectorAll('.brand-logo')].every((i) => i.hidden && !i.getAttribute('src'))`), true, 'a logo that is not an image');
    assert.equal(await ev(`document.querySelector('.brand-header').style.backgroundColor`), '', 'a colour that is not a colour');
    assert.equal(await ev('window.__pwned === undefined'), true);
    await shoot('support-markup');
  });

  await group('a long name without spaces wraps inside its card and never widens the page', async () => {
    const long = 'W'.repeat(3000);
    for (const width of [420, 800]) {
      await page.send('Emulation.setDeviceMetricsOverride', { width, height: 700, deviceScaleFactor: 1, mobile: false });
      await emit(baseView({
        phase: 'session', requestedBy: long,
        organization: { name: long, verification: 'business', email: null, branding: null },
        requests: [person('p-long-1', long)],
        participants: [person('p-long-2', long, { allowed: { view: true, control: false } })],
        chat: { available: true, notice: null, lines: [{ key: '1', from: long, mine: false, text: 'hi', sentAtMs: 0, pending: false }] },
        recording: { asking: { id: 'p-long-2', name: long }, granted: [long], askingWith: false, with: [] },
      }));
      await sleep(300);
      const wide = await ev(`(() => {
        const out = [];
        const root = document.documentElement;
        if (root.scrollWidth > root.clientWidth) out.push('page ' + root.scrollWidth + ' > ' + root.clientWidth);
        for (const e of document.querySelectorAll('main *, header *')) {
          if (e.getClientRects().length === 0 || e.closest('.chat-log')) continue;
          if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== 'hidden') out.push(e.className || e.tagName);
        }
        return out;
      })()`);
      assert.deepEqual(wide, [], `at ${width} px`);
      if (width === 420) await shoot('support-long-names');
    }
    await page.send('Emulation.clearDeviceMetricsOverride');
  });

  await group('the scam warning comes before every consent button', async () => {
    const consents = [
      [byName['who asks, with branding and an e-mail-only organization'], '.request-allow', '.request .scam'],
      [byName['who asks, a personal account on two displays'], '.request-allow', '.request .scam'],
      [byName['a guest after the right number'], '#guest-view', '#guest-card .scam'],
      [byName['a guest before the number is picked'], '#guest-choices button', '#guest-card .scam'],
      [byName['a guest asks for control'], '#control-allow', '#control-ask-text'],
      [byName['a personal-account technician asks for control'], '#control-allow', '#control-ask-text'],
    ];
    for (const [view, button, warning] of consents) {
      await emit(baseView({ phase: 'connecting' }));
      await emit(view);
      const ok = await ev(`(() => {
        const b = document.querySelector(${JSON.stringify(button)});
        const w = document.querySelector(${JSON.stringify(warning)});
        const seen = (e) => e && e.getClientRects().length > 0 && e.textContent.trim().length > 0;
        return seen(b) && seen(w) && !!(w.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING);
      })()`);
      assert.equal(ok, true, `${button} after ${warning}`);
    }
  });

  await group('a wrong code keeps the code screen with the text selected; the report dialog in two steps', async () => {
    await emit(baseView({ phase: 'enterCode' }));
    await ev(`document.getElementById('code-input').value = '1234567890'; document.getElementById('code-submit').click(); true`);
    await emit(baseView({ phase: 'connecting' }));
    await emit(baseView({ phase: 'enterCode', notice: 'invalidCode' }));
    assert.equal(await ev(`document.activeElement.id`), 'code-input');
    assert.equal(await ev(`(() => { const i = document.getElementById('code-input'); return i.selectionStart === 0 && i.selectionEnd === i.value.length; })()`), true);
    assert.equal(await ev(`document.getElementById('code-input').getAttribute('aria-invalid')`), 'true');
    await emit(baseView({ phase: 'ended', endedBy: 'you' }));
    assert.equal(await ev(`document.activeElement.id`), 'ended-heading');

    const session = byName['people connected'];
    await emit(session);
    await clearCalls();
    await click('#report-open');
    assert.equal(await ev(`document.getElementById('report').open`), true);
    await click('#report-next');
    assert.equal(await ev(`document.getElementById('report-step-2').hidden`), true, 'Next without a reason');
    await ev(`document.querySelector('[name=reason][value=unexpected]').click(); document.getElementById('report-note').value = 'a note'; true`);
    await click('#report-next');
    await click('#report-back');
    assert.equal(await ev(`document.querySelector('[name=reason]:checked').value`), 'unexpected', 'kept after Back');
    assert.equal(await ev(`document.activeElement.value ?? document.activeElement.id`), 'unexpected', 'the focus after Back');
    await click('#report-next');
    await shoot('support-report');
    await click('#report-share-yes');
    await sleep(100);
    assert.equal(await ev(`document.getElementById('report').open`), false);
    assert.deepEqual(await calls(), [{ command: 'report_and_end', args: { reason: 'unexpected', note: 'a note', share: true } }]);
    // Leaving the session closes an open dialog.
    await click('#report-open');
    await emit(baseView({ phase: 'ended', endedBy: 'reported' }));
    assert.equal(await ev(`document.getElementById('report').open`), false);
  });

  await group('new questions are announced once', async () => {
    await emit(byName['people connected']);
    await ev(`document.getElementById('live').textContent = ''; true`);
    const asking = byName['who asks, with branding and an e-mail-only organization'];
    await emit(asking);
    assert.equal(await ev(`document.getElementById('live').textContent`), 'Dana Tech wants to connect to your computer');
    await ev(`document.getElementById('live').textContent = ''; true`);
    await emit({ ...asking, hotkey: null });
    assert.equal(await ev(`document.getElementById('live').textContent`), '', 'the same question again');
  });

  // ---- the indicator bar and the frames, in the same window ----

  const indicatorView = (over = {}) => baseView({
    phase: 'session', indicator: true, hotkey: 'Ctrl+Alt+Shift+X',
    participants: [person('p-dana', 'Dana Tech', { allowed: { view: true, control: true }, effective: { view: true, control: true } }),
      person('p-lee', 'Lee', { allowed: { view: true, control: false }, effective: { view: true, control: false } })],
    controlling: 'Dana Tech',
    monitors: { count: 2, shown: { id: 1, of: 2, area: { x: 0, y: 0, width: 1280, height: 800 } }, previews: true, windows: [] },
    recording: { asking: null, granted: ['Dana Tech'], askingWith: false, with: ['Dana Tech'] },
    sound: { asking: null, granted: ['Dana Tech'], askingWith: false, with: ['Dana Tech'] },
    ...over,
  });

  await group('indicator: who can see, folding and unfolding', async () => {
    await page.send('Emulation.setDeviceMetricsOverride', { width: 640, height: 44, deviceScaleFactor: 1, mobile: false });
    await load('/indicator.html');
    await emit(indicatorView());
    await sleep(100);
    const read = () => ev(`({ who: document.getElementById('who').textContent, displays: document.getElementById('displays').textContent,
      displaysTitle: document.getElementById('displays').title, keys: document.getElementById('keys').textContent,
      meaning: document.getElementById('keys-meaning').textContent, arrow: document.getElementById('arrow').getAttribute('aria-label'),
      label: document.getElementById('label').textContent, folded: document.body.classList.contains('folded'),
      hide: !document.getElementById('hide').hidden, arrowShown: !document.getElementById('arrow').hidden })`);
    let s = await read();
    assert.equal(s.label, 'Velmarquin session');
    assert.equal(s.who, 'Dana Tech is recording (Dana Tech with sound) · Dana Tech can hear your computer · Dana Tech is controlling now · Dana Tech can control · Lee can see your screens');
    assert.equal(s.displays, 'Display 1 of 2 + small views');
    assert.equal(s.displaysTitle, 'They see these displays in full, and small pictures of your other displays so they can pick one.');
    assert.equal(s.keys, 'Ctrl+Alt+Shift+X');
    assert.equal(s.meaning, 'Press Ctrl+Alt+Shift+X together at any time to end everything.');
    assert.equal(s.arrow, 'Velmarquin: someone can see your screens (Display 1 of 2 + small views). Show the bar');
    assert.equal(s.arrowShown, false);
    assert.deepEqual(await visibleButtons(), ['Hide bar', 'End']);
    await shoot('indicator-open', { width: 640, height: 44 });
    await ev(`${AXE_SOURCE}; true`);
    assert.deepEqual(sortViolations('indicator', await ev(AXE_RUN)).failing, []);

    await clearCalls();
    await click('#end');
    await click('#hide');
    await sleep(100);
    s = await read();
    assert.equal(s.folded, true);
    assert.equal(s.arrowShown, true);
    assert.deepEqual(await visibleButtons(), ['▾']);
    await shoot('indicator-folded', { width: 44, height: 22 });
    // A View with the same people keeps it folded; a new viewer unfolds it.
    await emit(indicatorView({ chat: { available: true, lines: [], notice: null } }));
    assert.equal((await read()).folded, true, 'same people');
    await click('#arrow');
    await click('#hide');
    const more = indicatorView();
    more.participants = [...more.participants, person('p-kim', 'Kim', { allowed: { view: true, control: false } })];
    await emit(more);
    assert.equal((await read()).folded, false, 'a new viewer');
    await click('#hide');
    await emit({ ...more, monitors: { ...more.monitors, windows: [{ id: 2, of: 2, area: { x: 1280, y: 0, width: 1280, height: 800 } }] } });
    s = await read();
    assert.equal(s.folded, false, 'a display window opened');
    assert.equal(s.displays, 'Displays 1 and 2 of 2 + small views');
    await sleep(100);
    assert.deepEqual(await calls(), [
      { command: 'end_session', args: {} },
      { command: 'fold_indicator', args: { folded: true } },
      { command: 'fold_indicator', args: { folded: false } },
      { command: 'fold_indicator', args: { folded: true } },
      { command: 'fold_indicator', args: { folded: false } },
      { command: 'fold_indicator', args: { folded: true } },
      { command: 'fold_indicator', args: { folded: false } },
    ]);

    // A guest's bar cannot be hidden, names read as the guest's, and it shows the time left.
    const guest = indicatorView({
      participants: [person(GUEST_ID, '<b>guest-7</b>', { allowed: { view: true, control: false }, effective: { view: true, control: false } })],
      controlling: null, recording: baseView().recording, sound: baseView().sound,
      monitors: { count: 1, shown: { id: 1, of: null, area: { x: 0, y: 0, width: 1280, height: 800 } }, previews: false, windows: [] },
      hotkey: null,
      guest: { code: null, choices: null, matched: true, controlAsk: null, secondsLeft: 250 },
    });
    await emit(guest);
    s = await read();
    assert.equal(s.hide, false);
    assert.equal(s.who, 'Someone without an account can see your screen · Ends in 5 minutes');
    assert.equal(s.displays, '');
    assert.equal(s.keys, '');
    assert.equal(s.arrow, 'Velmarquin: someone can see your screen. Show the bar');
    assert.deepEqual(await visibleButtons(), ['End']);
    await shoot('indicator-guest', { width: 640, height: 44 });
  });

  await group('border page: a frame in the share colour and nothing else', async () => {
    await page.send('Emulation.setDeviceMetricsOverride', { width: 320, height: 200, deviceScaleFactor: 1, mobile: false });
    await ev(`location.href = location.origin + '/border.html'; true`).catch(() => {});
    await waitFor('the border page', () => ev(`location.pathname === '/border.html' && document.readyState === 'complete'`));
    const style = await ev(`(() => { const s = getComputedStyle(document.body);
      return [s.borderTopWidth, s.borderTopStyle, s.borderTopColor, s.backgroundColor, document.scripts.length]; })()`);
    assert.deepEqual(style, ['4px', 'solid', 'rgb(194, 65, 12)', 'rgba(0, 0, 0, 0)', 0]);
    await shoot('border', { width: 320, height: 200 });
    await page.send('Emulation.clearDeviceMetricsOverride');
  });

  app.kill('SIGTERM');
  await Promise.race([once(app, 'exit'), sleep(5000)]);
  if (checks.failures) console.log(appErr.split('\n').filter((l) => /error|fail/i.test(l)).slice(-10).join('\n'));
} finally {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
}

if (checks.failures) {
  console.log(`${checks.failures} group(s) failed`);
  process.exit(1);
}
console.log('support window pages: all groups passed');
process.exit(0);
