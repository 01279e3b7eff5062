// The support window and the indicator bar in headless chromium, for people using a keyboard or
// a screen reader: axe over every state of the View (the page test's fixtures, light and dark),
// the consent card's answers and the check code in view at the window's size, every control of
// every state in sight when focused at 200 % zoom and 320 CSS px wide, what is read out (chat
// lines, the code taken, how a file ended), the focused chat draft kept in view, where the focus
// goes when a render takes the focused control away, and the person's job by keyboard alone
// (allow, then end). The pages get the same stand-in bridge as in the desktop app's page test.
// Screenshots go to <shots>.
//
//   node a11y/support.mjs <shots>
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, sleep } from '../console/lib.mjs';
import { CASES, ENDED, GUEST_ID, baseView, person } from '../desktop/pages/views.mjs';
import { FAKE_SHELL } from '../desktop/pages/shell.mjs';
import { axeViolations } from './axe.mjs';
import { FOCUSED_COVERAGE, tabWalkCovered } from './obscured.mjs';
import { LIVE_WATCH } from './live.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, '..', '..', '..', 'web');
const shots = process.argv[2];
if (!shots) throw new Error('usage: support.mjs <shots>');
mkdirSync(shots, { recursive: true });

const ORIGIN = 'http://support.test';
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };
const byName = Object.fromEntries(CASES.map((c) => [c.name, c.view]));
const access = (view, control) => ({ view, control });

const failures = [];
const notes = [];
let passed = 0;
async function group(name, fn) {
  const started = Date.now();
  try {
    await fn();
    passed += 1;
    console.log(`ok ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    failures.push(name);
    console.log(`FAILED ${name}\n  ${e.stack ?? e}`);
  }
}
const check = (condition, message) => { if (!condition) throw new Error(message); };

const browser = await launch();
const context = await browser.newContext({ viewport: { width: 480, height: 660 } });
await context.route(`${ORIGIN}/**`, (route) => {
  const file = path.join(webDir, new URL(route.request().url()).pathname);
  if (!file.startsWith(webDir + path.sep)) return route.fulfill({ status: 404 });
  try {
    return route.fulfill({ body: readFileSync(file), contentType: TYPES[path.extname(file)] ?? 'application/octet-stream' });
  } catch {
    return route.fulfill({ status: 404 });
  }
});
await context.addInitScript(FAKE_SHELL);
const page = await context.newPage();
const errors = [];
page.on('pageerror', (e) => errors.push(e.message));

const emit = (view) => page.evaluate((v) => window.__vqTest.emit(v), view);
const calls = () => page.evaluate(() => window.__vqTest.calls.filter((c) => c.command !== 'get_view' && c.command !== 'listen'));
const clearCalls = () => page.evaluate(() => { window.__vqTest.calls.length = 0; });
// Where the focus is, as something a person would recognise: an id, a class or the element's text.
const focused = () => page.evaluate(() => {
  const e = document.activeElement;
  if (!e || e === document.body) return 'body';
  const row = e.closest('[data-id], [data-key]');
  const where = row ? `[${row.dataset.id ?? row.dataset.key}] ` : '';
  if (e.type === 'radio') return `${where}radio:${e.value}`;
  return where + (e.id ? `#${e.id}` : `.${[...e.classList].filter((c) => !['primary', 'secondary', 'danger', 'link'].includes(c)).join('.')}`);
});
async function load(file) {
  await page.goto(`${ORIGIN}/${file}`);
  await page.waitForFunction(() => window.__vqTest?.listening());
}
async function press(key, times = 1) {
  for (let n = 0; n < times; n += 1) await page.keyboard.press(key);
}
// Tabs until `want` has the focus (a few presses at most), as a person walking the page does.
async function tabTo(want, most = 12) {
  for (let n = 0; n < most; n += 1) {
    await press('Tab');
    if ((await focused()) === want) return n + 1;
  }
  throw new Error(`Tab never reached ${want}; at ${await focused()}`);
}
const inView = (selector) => page.evaluate((s) => {
  const e = document.querySelector(s);
  if (!e || e.getClientRects().length === 0) return false;
  const r = e.getBoundingClientRect();
  // Inside the window and not under the footer.
  const footer = document.getElementById('footer');
  const bottom = footer.hidden ? window.innerHeight : footer.getBoundingClientRect().top;
  return r.top >= 0 && r.bottom <= bottom + 0.5;
}, selector);

// Colours change in dark mode only: a few states with every kind of part are enough there.
const DARK = new Set(['people connected', 'who asks, with branding and an e-mail-only organization', 'files', 'chat',
  'a guest asks for control', 'code entry with a wrong code']);

// The contrast of each element's text with what is behind it, from the computed colours: the
// element's opacity and every see-through background up to the page's are composed.
function contrastOf(selectors) {
  const rgba = (text) => { const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number); return [r, g, b, a]; };
  const over = (top, below) => top.slice(0, 3).map((c, i) => c * top[3] + below[i] * (1 - top[3])).concat(1);
  const lum = ([r, g, b]) => [r, g, b].map((c) => { c /= 255; return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; })
    .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
  const out = {};
  for (const selector of selectors) {
    const element = document.querySelector(selector);
    const layers = [];
    let opacity = 1;
    for (let e = element; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      opacity *= Number(style.opacity);
      layers.push(rgba(style.backgroundColor));
    }
    let background = [255, 255, 255, 1];
    for (const layer of layers.reverse()) background = over(layer, background);
    const colour = rgba(getComputedStyle(element).color);
    const text = over([...colour.slice(0, 3), colour[3] * opacity], background);
    const [light, dark] = [lum(text), lum(background)].sort((a, b) => b - a);
    out[selector] = Math.round(((light + 0.05) / (dark + 0.05)) * 100) / 100;
  }
  return out;
}

// The small sizes: the window at 200 % zoom, and 320 CSS px wide.
const SMALL_SIZES = [['200 %', { width: 240, height: 330 }], ['320 px', { width: 320, height: 568 }]];
// A window of 400 x 660 at 200 %: the consent card's two answers no longer fit side by side.
const STACKED = { width: 200, height: 330 };
// Runs in the page: what is wider than the window (the page, or a scroll area that scrolls
// sideways), or null.
const SIDEWAYS = `(() => {
  const wide = [];
  if (document.documentElement.scrollWidth > window.innerWidth + 1) wide.push('the page is ' + document.documentElement.scrollWidth + ' px wide');
  for (const e of document.querySelectorAll('main, main *, footer, footer *, header, header *, dialog, nav')) {
    if (e.getClientRects().length === 0) continue;
    const style = getComputedStyle(e);
    if (/auto|scroll/.test(style.overflowX) && e.scrollWidth > e.clientWidth + 1) wide.push((e.id ? '#' + e.id : e.tagName.toLowerCase()) + ' scrolls sideways');
    const r = e.getBoundingClientRect();
    if (r.right > window.innerWidth + 1 && r.width > 0) wide.push((e.id ? '#' + e.id : e.tagName.toLowerCase() + '.' + [...e.classList].join('.')) + ' reaches ' + Math.round(r.right) + ' px');
  }
  return wide.length ? wide.slice(0, 3).join('; ') : null;
})()`;

// The states axe sees: every fixture, the ended reasons, the report dialog's two steps.
function states() {
  const list = CASES.map((c) => [c.name, c.view]);
  for (const e of ENDED.filter((_, i) => i % 3 === 0)) list.push([`ended by ${e.endedBy}${e.view.guest ? ' (guest)' : ''}`, e.view]);
  return list;
}

try {
  await group('support window: axe finds nothing serious in any state, light or dark', async () => {
    const failing = [];
    await load('index.html');
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [name, view] of states()) {
        if (scheme === 'dark' && !DARK.has(name)) continue;
        await emit(baseView({ phase: 'connecting' }));
        await emit(view);
        await sleep(20);
        const found = await axeViolations(page, `${name} (${scheme})`);
        failing.push(...found.failing);
        notes.push(...found.other);
      }
      // The report dialog, both steps.
      await emit(byName['people connected']);
      await page.click('#report-open');
      let found = await axeViolations(page, `report, reason (${scheme})`);
      failing.push(...found.failing);
      await page.click('[name=reason][value=other]');
      await page.click('#report-next');
      found = await axeViolations(page, `report, share (${scheme})`);
      failing.push(...found.failing);
      await page.click('#report-back');
      await page.click('#report-cancel');
    }
    await page.emulateMedia({ colorScheme: 'light' });
    check(failing.length === 0, failing.join('\n  '));
  });

  await group('brand colours that are hard to read are left out', async () => {
    const request = byName['who asks, with branding and an e-mail-only organization'];
    const header = () => page.evaluate(() => {
      const h = document.querySelector('.request .brand-header');
      return [h.style.backgroundColor, h.style.color];
    });
    for (const [accent, text, used] of [['#888888', '#777777', false], ['#1a7f37', '#ffffff', true], ['#ffffff', '#767676', true],
      ['#ffffff', '#777777', false], ['#000000', '#595959', false], ['#000000', '#767676', true]]) {
      // Another person each time: the card is made anew.
      await emit({ ...request, requests: [person(`p-${accent}-${text}`, 'Dana Tech')], organization: { ...request.organization, branding: { ...request.organization.branding, accent, accentText: text } } });
      const [bg] = await header();
      check((bg !== '') === used, `${text} on ${accent}: ${used ? 'not used' : 'used'}`);
    }
  });

  await group('the consent card\'s answers and the check code are in view at 480 x 660', async () => {
    for (const name of ['who asks, with branding and an e-mail-only organization', 'who asks, a personal account on two displays',
      'a guest after the right number']) {
      await emit(baseView({ phase: 'connecting' }));
      await emit(byName[name]);
      await sleep(50);
      const deny = name.includes('guest') ? '#guest-deny' : '.request-deny';
      const allow = name.includes('guest') ? '#guest-view' : '.request-allow';
      check(await inView(deny) && await inView(allow), `${name}: the answers are out of view`);
      await page.screenshot({ path: path.join(shots, `consent-${name.replace(/\W+/g, '-')}.png`) });
    }
    // A person who scrolled down to read the card, then allowed: the window shows its top again,
    // with the check code to compare.
    const request = byName['who asks, with branding and an e-mail-only organization'];
    await emit(baseView({ phase: 'connecting' }));
    await emit({ ...request, chat: byName.chat.chat });
    await page.evaluate(() => { document.getElementById('screens').scrollTop = 10000; });
    await emit({ ...byName['people connected'], chat: byName.chat.chat, files: byName.files.files });
    await sleep(50);
    check(await inView('[data-id="p-dana"] .person-check'), 'the check code is out of view after Allow');
    await page.screenshot({ path: path.join(shots, 'after-allow.png') });
  });

  await group('every control of a consent card is in sight when it has the focus (480 x 660)', async () => {
    // Every fixture with a card that asks the person, walked by Tab from the top, each radio
    // group by its arrows as well: no focused control may sit under the sticky answer row or
    // outside the window. The same walk runs in the app's own web view (62-desktop-pages).
    const asking = CASES.filter((c) => c.view.requests?.length > 0 || c.view.guest || c.view.seeFirst?.asking);
    const covered = [];
    let stops = 0;
    for (const { name, view } of asking) {
      await emit(baseView({ phase: 'connecting' }));
      await emit(view);
      await sleep(30);
      await page.evaluate(() => { document.getElementById('screens').scrollTop = 0; document.activeElement?.blur(); });
      const walked = await tabWalkCovered(page, name, 40, { choiceLabels: true });
      covered.push(...walked.found);
      stops += walked.stops;
      if (name === 'who asks, with branding and an e-mail-only organization') {
        // The choice the person is about to make, focused, as they see it.
        await page.focus('[data-id="p-dana"] input[type=radio][value=control]');
        await page.screenshot({ path: path.join(shots, 'consent-choice-focused.png') });
      }
    }
    check(stops > asking.length * 3, `only ${stops} controls reached`);
    check(covered.length === 0, covered.join('\n  '));
  });

  await group('every control of every state in sight when it has the focus, at 200 % and 320 px, and no sideways scrolling', async () => {
    // The window of 480 x 660 zoomed to 200 % (a desktop-wide text or scale setting) lays out in
    // 240 x 330 CSS px; a narrow window of 320 CSS px is the width everything must reflow to.
    // Every fixture (and the report dialog) walked by Tab from the top as at the default size,
    // each focused control measured, and the page checked for content wider than the window.
    const found = [];
    let stops = 0;
    for (const [size, viewport] of SMALL_SIZES) {
      await page.setViewportSize(viewport);
      for (const [name, view] of states()) {
        await emit(baseView({ phase: 'connecting' }));
        await emit(view);
        await sleep(20);
        await page.evaluate(() => { document.getElementById('screens').scrollTop = 0; document.scrollingElement.scrollTop = 0; document.activeElement?.blur(); });
        const walked = await tabWalkCovered(page, `${size}, ${name}`, 40, { choiceLabels: true });
        found.push(...walked.found);
        stops += walked.stops;
        const wide = await page.evaluate(SIDEWAYS);
        if (wide) found.push(`${size}, ${name}: ${wide}`);
      }
      // The report dialog: its reason step walked, then its question.
      await emit(byName['people connected']);
      await page.click('#report-open');
      found.push(...(await tabWalkCovered(page, `${size}, report, reason`, 12, { choiceLabels: true })).found);
      await page.click('[name=reason][value=other]');
      await page.click('#report-next');
      found.push(...(await tabWalkCovered(page, `${size}, report, share`, 6, { choiceLabels: true })).found);
      await page.click('#report-back');
      await page.click('#report-cancel');
    }
    // A window narrow enough that the consent card's answers stack: the row is twice as tall, and
    // what it keeps clear follows.
    await page.setViewportSize(STACKED);
    for (const { name, view } of CASES.filter((c) => c.view.requests?.length > 0 && !c.view.guest)) {
      await emit(baseView({ phase: 'connecting' }));
      await emit(view);
      await sleep(20);
      const stacked = await page.evaluate(() => {
        const [deny, allow] = [...document.querySelectorAll('.request .actions button')].map((b) => b.getBoundingClientRect());
        return allow.top >= deny.bottom;
      });
      if (!stacked) found.push(`stacked answers, ${name}: the answers do not stack at ${STACKED.width} px`);
      await page.evaluate(() => { document.getElementById('screens').scrollTop = 0; document.scrollingElement.scrollTop = 0; document.activeElement?.blur(); });
      found.push(...(await tabWalkCovered(page, `stacked answers, ${name}`, 40, { choiceLabels: true })).found);
    }
    await page.setViewportSize({ width: 480, height: 660 });
    check(stops > states().length * 2 * 2, `only ${stops} controls reached`);
    check(found.length === 0, `${found.length} findings:\n  ${found.join('\n  ')}`);
  });

  await group('every chat line is read out once, with who wrote it', async () => {
    // The person's line shows as "sending…", then as sent; a technician answers. Once with the
    // whole list in every View, once with the changes only (as the app sends them).
    const people = byName['people connected'];
    const at = Date.UTC(2026, 0, 2, 9, 5);
    const mine = { key: 'pending:c-7', from: '', mine: true, text: 'Yes please', sentAtMs: null, pending: true };
    const sent = { key: 'm-7', from: '', mine: true, text: 'Yes please', sentAtMs: at, pending: false };
    const answer = { key: 'm-8', from: 'Dana Tech', mine: false, text: 'Thanks, I see it', sentAtMs: at, pending: false };
    const chat = (lines, extra = {}) => ({ ...people, chat: { available: true, notice: null, lines, ...extra } });
    const roads = {
      'whole lists': [chat([]), chat([mine]), chat([sent]), chat([sent, answer])],
      'changes only': [chat([], { revision: 1 }), chat([mine], { revision: 2, edit: { base: 1, drop: 0, keep: 0 } }),
        chat([sent], { revision: 3, edit: { base: 2, drop: 0, keep: 0 } }), chat([answer], { revision: 4, edit: { base: 3, drop: 0, keep: 1 } })],
    };
    const wrong = [];
    for (const [road, views] of Object.entries(roads)) {
      await load('index.html');
      await emit(views[0]);
      await page.evaluate(LIVE_WATCH);
      for (const view of views.slice(1)) {
        await emit(view);
        await page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
      }
      const said = await page.evaluate(() => window.__live.said);
      const shown = await page.locator('#chat-log li').allInnerTexts();
      const once = (text, name) => said.filter((line) => line.includes(text)).length === 1 && said.some((line) => line.includes(text) && line.startsWith(name));
      if (!once('Yes please', 'You') || !once('Thanks, I see it', 'Dana Tech') || shown.length !== 2) {
        wrong.push(`${road}: read out ${JSON.stringify(said)}; the log shows ${JSON.stringify(shown)}`);
      }
    }
    check(wrong.length === 0, wrong.join('\n  '));
  });

  await group('every outcome is read out once: the code taken and whom the person waits for, a file sent, saved or refused', async () => {
    const wrong = [];
    const heard = async () => {
      await page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
      const said = await page.evaluate(() => window.__live.said.splice(0));
      return said;
    };
    const once = (said, text, what) => {
      const times = said.filter((line) => line.includes(text)).length;
      if (times !== 1) wrong.push(`${what}: "${text}" read out ${times} times in ${JSON.stringify(said)}`);
    };
    // The code typed and taken: the window says whom the person waits for, once.
    await load('index.html');
    await emit(byName['code entry with a wrong code']);
    await page.evaluate(LIVE_WATCH);
    await emit(baseView({ phase: 'connecting' }));
    await emit(byName['waiting for the technician']);
    let said = await heard();
    once(said, 'Connected. Waiting for Dana Tech to join…', 'the code taken');
    await emit(byName['waiting for the technician']);
    said = await heard();
    if (said.length) wrong.push(`the same View again: read out ${JSON.stringify(said)}`);
    await emit(byName['waiting, nobody named']);
    once(await heard(), 'Connected. Waiting for your technician to join…', 'nobody named');

    // Files on their way, then how each ended; the rows the window came with say nothing.
    const files = byName.files;
    const rows = (states) => ({ ...files, files: { ...files.files, asking: null, transfers: [
      { key: 't-3', with: 'p-dana', incoming: true, name: 'log.txt', size: 5, done: 5, state: 'saved' },
      { key: 'in', with: 'p-dana', incoming: true, name: 'notes.txt', size: 2048, done: 1024, state: states[0] },
      { key: 'out', with: 'p-dana', incoming: false, name: 'photo.png', size: 10, done: 0, state: states[1] },
      { key: 'no', with: 'p-dana', incoming: false, name: 'old.txt', size: 3, done: 0, state: states[2] },
    ] } });
    await load('index.html');
    await emit(rows(['moving', 'moving', 'waiting']));
    await page.evaluate(LIVE_WATCH);
    await emit(rows(['moving', 'moving', 'waiting']));
    said = await heard();
    if (said.length) wrong.push(`progress: read out ${JSON.stringify(said)}`);
    await emit(rows(['saved', 'moving', 'declined']));
    said = await heard();
    once(said, 'notes.txt · From Dana Tech · Saved in /home/ada/Downloads/Velmarquin.', 'saved');
    once(said, 'old.txt · To Dana Tech · Declined.', 'refused');
    if (said.some((line) => line.includes('log.txt'))) wrong.push(`a file saved before: read out ${JSON.stringify(said)}`);
    await emit(rows(['saved', 'sent', 'declined']));
    said = await heard();
    once(said, 'photo.png · To Dana Tech · Sent.', 'sent');
    if (said.some((line) => line.includes('notes.txt') || line.includes('old.txt'))) wrong.push(`told again: ${JSON.stringify(said)}`);
    check(wrong.length === 0, wrong.join('\n  '));
  });

  await group('the focused chat draft stays in view as the log and the files grow, and after a send', async () => {
    const at = Date.UTC(2026, 0, 2, 9, 5);
    const line = (n, mine = false) => ({ key: `m-${n}`, from: mine ? '' : 'Dana Tech', mine, text: `line ${n}`, sentAtMs: at, pending: false });
    const files = byName.files.files;
    const view = (count, transfers = 1, extra = []) => ({ ...byName['people connected'],
      files: { ...files, asking: null, transfers: files.transfers.slice(0, transfers) },
      chat: { available: true, notice: null, lines: [...Array.from({ length: count }, (_, n) => line(n)), ...extra] } });
    const wrong = [];
    for (const [size, viewport] of [['480 x 660', { width: 480, height: 660 }], ...SMALL_SIZES]) {
      await page.setViewportSize(viewport);
      await load('index.html');
      await emit(view(1));
      await page.focus('#chat-draft');
      const seen = async (what) => {
        if ((await page.evaluate(() => document.activeElement?.id)) !== 'chat-draft') wrong.push(`${size}, ${what}: the draft lost the focus`);
        const at = await page.evaluate(FOCUSED_COVERAGE);
        if (!at || at.covered > 0) wrong.push(`${size}, ${what}: the draft is ${Math.round((at?.covered ?? 1) * 100)} % out of view (${at?.by.join(', ')})`);
      };
      await seen('focused');
      for (let n = 2; n <= 8; n += 2) {
        await emit(view(n));
        await seen(`${n} lines`);
      }
      await emit(view(8, 4));
      await seen('the files list grew');
      await page.keyboard.type('thanks');
      await press('Enter');
      await emit(view(8, 4, [{ key: 'pending:c-9', from: '', mine: true, text: 'thanks', sentAtMs: null, pending: true }]));
      await seen('after a send');
      await emit(view(8, 4, [line(9, true)]));
      await seen('the line sent');
    }
    await page.setViewportSize({ width: 480, height: 660 });
    check(wrong.length === 0, wrong.join('\n  '));
  });

  await group('a render that takes the focused control away leaves the focus on what comes next', async () => {
    const people = byName['people connected'];
    const files = byName.files;
    // [View, the control to focus, the next View, where the focus must be]
    const chatLine = (view, n) => ({ ...view, chat: { available: true, lines: [{ key: `c${n}`, from: 'Dana Tech', mine: false, text: `line ${n}`, pending: false, sentAtMs: 0 }], notice: null } });
    const moved = { ...files, files: { ...files.files, transfers: files.files.transfers.map((t) => (t.key === 't-1' ? { ...t, done: 1536 } : t)) } };
    const withoutKim = { ...people, participants: people.participants.filter((p) => p.id !== 'p-kim') };
    const noQuestion = { ...files, files: { ...files.files, asking: null } };
    const askingRecording = byName['recording asked, sound on'];
    const answeredRecording = { ...askingRecording, recording: { ...askingRecording.recording, asking: null } };
    const cases = [
      ['a chat line keeps Remove', people, '[data-id="p-lee"] .person-remove', chatLine(people, 1), '[p-lee] .person-remove'],
      ['a chat line keeps Allow control', people, '[data-id="p-lee"] .person-control', chatLine(people, 2), '[p-lee] .person-control'],
      ['progress keeps Cancel', files, '[data-key="t-1"] .transfer-cancel', moved, '[t-1] .transfer-cancel'],
      ['a removed person leaves the list\'s heading', people, '[data-id="p-kim"] .person-remove', withoutKim, '#people-heading'],
      ['an answered file leaves the panel\'s heading', files, '#file-decline', noQuestion, '#files-heading'],
      ['an answered recording (the panel goes) leaves the people\'s heading', askingRecording, '#recording-deny', answeredRecording, '#people-heading'],
      ['an allowed request leaves the people\'s heading', byName['who asks, with branding and an e-mail-only organization'], '.request-deny', people, '#people-heading'],
    ];
    const wrong = [];
    for (const [name, before, control, after, want] of cases) {
      await emit(baseView({ phase: 'connecting' }));
      await emit(before);
      await page.focus(control);
      await emit(after);
      const at = await focused();
      if (at !== want) wrong.push(`${name}: at ${at}`);
    }
    // The report dialog's Back goes back to the reason picked.
    await emit(people);
    await page.click('#report-open');
    await page.click('[name=reason][value=unexpected]');
    await page.click('#report-next');
    await page.focus('#report-back');
    await press('Enter');
    const back = await page.evaluate(() => document.activeElement?.value ?? document.activeElement?.id);
    if (back !== 'unexpected') wrong.push(`report Back: at ${back}`);
    await press('Escape');
    check(wrong.length === 0, wrong.join('\n  '));
  });

  await group('by keyboard alone: the person allows, then ends', async () => {
    const request = byName['who asks, with branding and an e-mail-only organization'];
    await emit(baseView({ phase: 'connecting' }));
    check(await focused() === '#connecting-line', `connecting: at ${await focused()}`);
    await emit(request);
    check(await focused() === '#session-heading', `a request: at ${await focused()}`);
    await page.waitForFunction(() => !document.querySelector('.request-allow').disabled);
    await clearCalls();
    // The choice first (control), then Allow.
    await tabTo('[p-dana] radio:view');
    await press('ArrowDown');
    check(await focused() === '[p-dana] radio:control', `the choice: at ${await focused()}`);
    await tabTo('[p-dana] .request-allow');
    await press('Enter');
    const decided = (await calls()).find((c) => c.command === 'decide');
    check(decided && decided.args.allow === true && decided.args.control === true, `decide: ${JSON.stringify(decided)}`);
    await emit(byName['people connected']);
    check(await focused() === '#people-heading', `after Allow: at ${await focused()}`);
    await tabTo('#end-button', 20);
    await clearCalls();
    await press('Enter');
    check((await calls()).some((c) => c.command === 'end_session'), 'End sent nothing');
    await emit(ENDED[0].view);
    check(await focused() === '#ended-heading', `ended: at ${await focused()}`);
    await tabTo('#ended-close');
  });

  // ---- the indicator bar ----
  const bar = (over = {}) => baseView({
    phase: 'session', indicator: true, hotkey: 'Ctrl+Alt+Shift+X',
    participants: [person('p-dana', 'Dana Tech', { allowed: access(true, true), effective: access(true, true) })],
    controlling: 'Dana Tech',
    monitors: { count: 2, shown: { id: 1, of: 2, area: { x: 0, y: 0, width: 1280, height: 800 } }, previews: true, windows: [] },
    ...over,
  });

  await group('indicator: axe finds nothing serious; Hide and the arrow keep the focus', async () => {
    await page.setViewportSize({ width: 640, height: 44 });
    await load('indicator.html');
    const failing = [];
    const guest = bar({ participants: [person(GUEST_ID, 'x', { allowed: access(true, false), effective: access(true, false) })], controlling: null,
      hotkey: null, guest: { code: null, choices: null, matched: true, controlAsk: null, secondsLeft: 250 } });
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [name, view] of [['open', bar()], ['guest', guest]]) {
        await emit(view);
        const found = await axeViolations(page, `indicator ${name} (${scheme})`);
        failing.push(...found.failing);
        notes.push(...found.other);
      }
    }
    await page.emulateMedia({ colorScheme: 'light' });
    // Every control of the bar, open and for a guest, in sight when it has the focus.
    for (const [name, view] of [['open', bar()], ['guest', guest]]) {
      await emit(view);
      const walked = await tabWalkCovered(page, `indicator ${name}`, 10, { choiceLabels: true });
      check(walked.stops >= 2 && walked.found.length === 0, `indicator ${name}: ${walked.stops} controls; ${walked.found.join('; ')}`);
    }
    // The bar of 640 x 44 zoomed to 200 % (320 x 22 CSS px), and 320 CSS px wide: its texts give
    // way, its buttons stay whole.
    for (const [size, viewport] of [['200 %', { width: 320, height: 22 }], ['320 px', { width: 320, height: 44 }]]) {
      await page.setViewportSize(viewport);
      for (const [name, view] of [['open', bar()], ['guest', guest]]) {
        await emit(view);
        await page.evaluate(() => document.activeElement?.blur());
        const walked = await tabWalkCovered(page, `indicator ${name}, ${size}`, 10, { choiceLabels: true });
        check(walked.stops >= 1 && walked.found.length === 0, `indicator ${name}, ${size}: ${walked.stops} controls; ${walked.found.join('; ')}`);
      }
      await emit(bar());
      await page.screenshot({ path: path.join(shots, `indicator-${size.replace(/\W+/g, '')}.png`) });
    }
    await page.setViewportSize({ width: 640, height: 44 });
    await emit(bar());
    await page.screenshot({ path: path.join(shots, 'indicator.png') });
    // axe leaves text over see-through fills to a person: the bar's texts are measured here.
    const ratios = await page.evaluate(contrastOf, ['#label', '#who', '#displays', '#keys', '#hide', '#end']);
    const low = Object.entries(ratios).filter(([, r]) => !(r >= 4.5));
    check(low.length === 0, `contrast below 4.5:1: ${JSON.stringify(low)}`);
    await tabTo('#hide');
    await press('Enter');
    check(await focused() === '#arrow', `after Hide: at ${await focused()}`);
    // Folded, the bar still has its heading for a screen reader, and shows only the arrow.
    const tree = await page.locator('body').ariaSnapshot();
    check(/- heading "[^"]+" \[level=1\]/.test(tree), `the folded bar as a screen reader gets it:\n${tree}`);
    check(await page.evaluate(() => document.getElementById('label').getBoundingClientRect().width <= 1), 'the folded bar shows its heading');
    await page.screenshot({ path: path.join(shots, 'indicator-folded.png') });
    const folded = await axeViolations(page, 'indicator folded');
    failing.push(...folded.failing);
    await press('Enter');
    check(await focused() === '#hide', `after the arrow: at ${await focused()}`);
    // Unfolded by a change while the arrow has the focus.
    await press('Enter');
    await emit(bar({ participants: [...bar().participants, person('p-lee', 'Lee', { allowed: access(true, false) })] }));
    check(await focused() === '#hide', `unfolded by a new viewer: at ${await focused()}`);
    check(failing.length === 0, failing.join('\n  '));
  });

  await group('no script errors', async () => {
    check(errors.length === 0, errors.join('\n'));
  });
} finally {
  await browser.close();
}

if (notes.length) console.log(`minor and moderate findings (not failing):\n  ${[...new Set(notes)].join('\n  ')}`);
console.log(`support window and indicator: ${passed} groups passed, ${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
