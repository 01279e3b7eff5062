// The technician console in headless chromium against the fake organization server, for people
// using a keyboard or a screen reader: axe over the sign-in page, every page of the navigation
// (an owner sees them all), a new session's code panel and the session's page, each walked by Tab
// with every focused control measured in sight (nothing sticky or fixed over it), again at 200 %
// zoom and 320 CSS px wide (where no page may scroll sideways, as at 400 %), and the
// technician's job by keyboard alone (sign in after a refusal, open a new session, end it there
// and from the list), checking where the focus is after each press. Screenshots go to
// out/screenshots/console/a11y/.
import { adminSetup, confirmNext } from '../console/admin-setup.mjs';
import { runCases } from '../console/lib.mjs';
import { axeViolations } from './axe.mjs';
import { tabWalkCovered } from './obscured.mjs';

const { shots, shot, t, browser, base, organization, account, signIn, stop } = await adminSetup('a11y');
const PASSWORD = 'correct horse battery staple';
const check = (condition, message) => { if (!condition) throw new Error(message); };
const notes = [];

// Where the focus is: the element's role-ish tag and its text or label, or "body".
const focused = (page) => page.evaluate(() => {
  const e = document.activeElement;
  if (!e || e === document.body) return 'body';
  const name = e.getAttribute('aria-label') || (e.labels?.[0]?.textContent) || e.textContent;
  return `${e.tagName.toLowerCase()}:${(name ?? '').replace(/\s+/g, ' ').trim().slice(0, 60)}`;
});
// Presses Tab until the focus is on an element whose description starts with `want`.
async function tabTo(page, want, most = 40) {
  for (let n = 0; n < most; n += 1) {
    await page.keyboard.press('Tab');
    if ((await focused(page)).startsWith(want)) return;
  }
  throw new Error(`Tab never reached ${want}; at ${await focused(page)}`);
}
async function axe(page, state, failing) {
  const found = await axeViolations(page, state);
  failing.push(...found.failing);
  notes.push(...found.other);
}
// The focus after a press, once the page settled on it (a page moves it when its heading shows).
async function focusIs(page, want, what) {
  try {
    await page.waitForFunction((w) => {
      const e = document.activeElement;
      if (!e || e === document.body) return false;
      const name = e.getAttribute('aria-label') || (e.labels?.[0]?.textContent) || e.textContent;
      return `${e.tagName.toLowerCase()}:${(name ?? '').replace(/\s+/g, ' ').trim()}`.startsWith(w);
    }, want, { timeout: 5000 });
  } catch {
    throw new Error(`${what}: the focus is at ${await focused(page)}, not ${want}`);
  }
}
const titled = (heading) => `${heading} – Velmarquin Console`;
// The window of 1100 x 760 zoomed to 200 %, and 320 CSS px wide (a window of 1280 at 400 %).
const DEFAULT_SIZE = { width: 1100, height: 760 };
const SMALL_SIZES = [['200 %', { width: 550, height: 380 }], ['320 px', { width: 320, height: 568 }]];
// Runs in the page: what makes it scroll sideways (the page wider than the window, or a box of
// the page that scrolls sideways), or null.
const SIDEWAYS = `(() => {
  const wide = [];
  const root = document.scrollingElement;
  if (root.scrollWidth > root.clientWidth + 1) wide.push('the page is ' + root.scrollWidth + ' px wide');
  const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.classList.length ? '.' + [...e.classList].join('.') : '');
  for (const e of document.querySelectorAll('body *')) {
    if (e.getClientRects().length === 0) continue;
    const style = getComputedStyle(e);
    if (/auto|scroll/.test(style.overflowX) && e.scrollWidth > e.clientWidth + 1) wide.push(name(e) + ' scrolls sideways');
    // What first reaches past the window's edge (its box does not, or it is the outermost).
    const right = e.getBoundingClientRect().right;
    if (right > root.clientWidth + 1 && e.parentElement.getBoundingClientRect().right <= root.clientWidth + 1) wide.push(name(e) + ' reaches ' + Math.round(right) + ' px');
  }
  return wide.length ? wide.slice(0, 4).join('; ') : null;
})()`;
// Every page at the small sizes: each control walked by Tab from the heading, in sight when it has
// the focus; nothing scrolls sideways at 320 px; axe (a box that scrolls must take the focus).
async function smallSizes(page, name, failing) {
  for (const [size, viewport] of SMALL_SIZES) {
    await page.setViewportSize(viewport);
    await page.locator('main h1').first().focus();
    failing.push(...(await tabWalkCovered(page, `${name}, ${size}`, 60)).found);
    if (size === '320 px') {
      const wide = await page.evaluate(SIDEWAYS);
      if (wide) failing.push(`${name}, ${size}: ${wide}`);
      await axe(page, `${name}, ${size}`, failing);
      await shot(page, `320px-${name.replace(/\W+/g, '-').toLowerCase()}`);
    }
  }
  await page.setViewportSize(DEFAULT_SIZE);
}

const cases = {
  async 'by keyboard: a refused sign-in keeps the focus; signing in moves it to the page\'s heading'(page) {
    await account('keys@example.com', { role: 'technician' });
    await page.goto(`${base}/login`);
    const failing = [];
    await axe(page, 'sign-in', failing);
    check(await page.title() === titled(t('login.title')), `title: ${await page.title()}`);
    await tabTo(page, `input:${t('form.email')}`);
    await page.keyboard.type('keys@example.com');
    await page.keyboard.press('Tab');
    await page.keyboard.type('not the password');
    await page.keyboard.press('Enter');
    await page.getByRole('alert').waitFor();
    // Enter in the password field: the focus stays there, where the next try is typed.
    await focusIs(page, `input:${t('form.password')}`, 'after a refusal');
    await axe(page, 'sign-in refused', failing);
    // Sign in pressed on the button, which is disabled while it works: the focus comes back to it.
    await tabTo(page, `button:${t('login.submit')}`);
    await page.evaluate(() => {
      const button = document.querySelector('button[type=submit]');
      window.__busySeen = false;
      new MutationObserver(() => { if (button.disabled) window.__busySeen = true; }).observe(button, { attributes: true });
    });
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__busySeen && !document.querySelector('button[type=submit]').disabled, null, { timeout: 10000 });
    await focusIs(page, `button:${t('login.submit')}`, 'after a refusal on the button');
    await page.getByLabel(t('form.password')).fill(PASSWORD);
    await page.getByLabel(t('form.password')).press('Enter');
    await page.waitForURL(`${base}/`);
    await focusIs(page, 'h1:', 'after signing in');
    const heading = (await page.locator('main h1').first().textContent()).trim();
    check(await page.title() === titled(heading), `title: ${await page.title()}`);
    check(failing.length === 0, failing.join('\n  '));
  },

  async 'every page of the navigation: its title, its heading focused, nothing serious for axe'(page) {
    await organization('owner@example.com');
    await signIn(page, 'owner@example.com');
    const failing = [];
    let stops = 0;
    const links = await page.getByRole('navigation', { name: t('nav.primary') }).getByRole('link').all();
    const names = [];
    for (const link of links) names.push((await link.textContent()).trim());
    // The Overview is where signing in leads: it is visited last, from the page before.
    names.push(names.shift());
    for (const name of names) {
      // Each page is reached by keyboard: the link focused, then Enter.
      await page.getByRole('navigation', { name: t('nav.primary') }).getByRole('link', { name, exact: true }).focus();
      await page.keyboard.press('Enter');
      await focusIs(page, 'h1:', `after ${name}`);
      await page.waitForFunction(() => !document.querySelector('main .loading'), null, { timeout: 5000 }).catch(() => {});
      const heading = (await page.locator('main h1').first().textContent()).trim();
      check(await page.title() === titled(heading), `${name}: title ${await page.title()}`);
      await axe(page, name, failing);
      // Every control, walked by Tab from the heading, is in sight when it has the focus.
      const walked = await tabWalkCovered(page, name, 60);
      failing.push(...walked.found);
      stops += walked.stops;
      await smallSizes(page, name, failing);
      await page.locator('main h1').first().focus();
    }
    check(stops > names.length * 2, `Tab reached only ${stops} controls on ${names.length} pages`);
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.getByRole('navigation', { name: t('nav.primary') }).getByRole('link', { name: t('nav.sessions'), exact: true }).click();
    await axe(page, 'sessions (dark)', failing);
    await page.emulateMedia({ colorScheme: 'light' });
    check(failing.length === 0, failing.join('\n  '));
  },

  async 'by keyboard: a new session, its page, End there and End in the list'(page) {
    await account('tech@example.com', { role: 'owner' });
    await signIn(page, 'tech@example.com');
    const failing = [];
    await page.getByRole('navigation', { name: t('nav.primary') }).getByRole('link', { name: t('nav.sessions'), exact: true }).focus();
    await page.keyboard.press('Enter');
    await focusIs(page, `h1:${t('sessions.title')}`, 'the Sessions page');
    // New session: the focus goes to the code panel's heading, the code reads as digits.
    await tabTo(page, `button:${t('sessions.new')}`);
    await page.keyboard.press('Enter');
    await focusIs(page, `h2:${t('sessions.codeTitle')}`, 'after New session');
    const spoken = await page.locator('.session-code-spoken').textContent();
    check(/^(\d )+\d$/.test(spoken), `the code for a screen reader: ${spoken}`);
    const shown = await page.locator('.session-code').evaluate((e) => [e.getAttribute('role'), e.getAttribute('aria-hidden')]);
    check(shown[0] === null && shown[1] === 'true', `the shown code: role ${shown[0]}, aria-hidden ${shown[1]}`);
    await axe(page, 'sessions with a code', failing);
    await shot(page, 'code-panel');
    // Open now: the session's page, its heading focused.
    await tabTo(page, `button:${t('sessions.openNow')}`);
    await page.keyboard.press('Enter');
    await page.waitForURL(/\/sessions\/[^/]+$/);
    await focusIs(page, `h1:${t('view.title')}`, 'the session\'s page');
    check((await page.title()).startsWith(t('view.title')), `title: ${await page.title()}`);
    await axe(page, 'session page, waiting for the person', failing);
    failing.push(...(await tabWalkCovered(page, 'session page, waiting for the person', 60)).found);
    await smallSizes(page, 'session page, waiting for the person', failing);
    await page.locator('main h1').first().focus();
    await shot(page, 'session-page');
    // End there: the focus stays on the page (the card's heading), not the body.
    await tabTo(page, `button:${t('view.end')}`);
    const asked = confirmNext(page, t('sessions.confirmEnd'));
    await page.keyboard.press('Enter');
    await asked;
    await page.getByRole('button', { name: t('view.end') }).waitFor({ state: 'detached', timeout: 10000 });
    await focusIs(page, 'h1:', 'after End on the session\'s page');
    await axe(page, 'session page, ended', failing);
    await shot(page, 'session-ended');

    // End in the list: the row goes, the focus goes to the list's heading.
    await page.goto(`${base}/sessions`);
    await page.getByRole('button', { name: t('sessions.new') }).click();
    await page.locator('table.sessions tbody tr').first().waitFor();
    await page.locator('table.sessions tbody tr').first().getByRole('button', { name: t('sessions.end') }).focus();
    const again = confirmNext(page, t('sessions.confirmEnd'));
    await page.keyboard.press('Enter');
    await again;
    await page.locator('table.sessions tbody tr').first().waitFor({ state: 'detached', timeout: 10000 });
    await focusIs(page, `h1:${t('sessions.title')}`, 'after End in the list');
    check(failing.length === 0, failing.join('\n  '));
  },
};

const { total, failed } = await runCases(browser, cases, shots);
await stop();
if (notes.length) console.log(`minor and moderate findings (not failing):\n  ${[...new Set(notes)].join('\n  ')}`);
console.log(`console pages: ${total - failed} of ${total} cases passed`);
process.exit(failed ? 1 : 0);
