// Every page of the console's navigation inside the desktop app's own technician window: "Give
// help" opens it with the console the app embeds, a member signs in against the fake organization
// server (over HTTPS, as the app admits its API host only so) and follows each link of the
// navigation with the mouse. Each page must show its own heading (and the window's title
// follows it), with no request failed (a file the app does not embed, an API call refused), no
// error in the page, and the navigation still there. Done as the organization's owner, who sees
// every link, and as an ordinary member (a technician), who sees fewer. The app runs on a virtual
// display of its own, driven over its DevTools port (shell/cdp.mjs), on a session bus with a
// Secret Service (dbus-run-session, road/desktop-services.mjs).
//
// Usage (from tests/e2e, Node with WebSocket, on a session bus):
//   dbus-run-session -- node desktop/console-pages.mjs <Velmarquin> <shots>
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { sleep, waitFor } from '../shell/cdp.mjs';
import { startXvfb } from '../session/lib.mjs';
import { clickOn, clickText, fillLabelled, pageShot, screenShot, startApp, startedParts } from './road/app.mjs';
import { t } from './road/console.mjs';
import { startKeyring } from './road/desktop-services.mjs';
import { startTlsOrgServer } from './road/tls.mjs';

const [program, shots] = process.argv.slice(2);
if (!program || !shots) {
  console.error('usage: node desktop/console-pages.mjs <Velmarquin> <shots>');
  process.exit(2);
}
mkdirSync(shots, { recursive: true });
const PASSWORD = 'correct horse battery staple';

// The navigation's routes and the heading of the page each one opens.
const HEADINGS = {
  '/': 'overview.title',
  '/sessions': 'sessions.title',
  '/devices': 'devices.title',
  '/members': 'members.title',
  '/roles': 'roles.title',
  '/audit': 'audit.title',
  '/usage': 'usage.title',
  '/settings/billing': 'billing.title',
  '/settings/domains': 'domains.title',
  '/settings/sso': 'sso.title',
  '/settings/branding': 'branding.title',
  '/settings/integrations': 'integrations.title',
  '/settings/api': 'api.title',
  '/settings': 'settings.title',
  '/security': 'security.title',
};
// Who signs in, and the links their navigation offers (in its order). The owner of the
// organization sees every page; a technician sees the pages of their work.
const MEMBERS = [
  { email: 'olive@acme.example', displayName: 'Olive Owner', role: 'owner', routes: Object.keys(HEADINGS),
    shots: ['/devices', '/members', '/settings/integrations', '/security'], displayShot: '/devices' },
  { email: 'tess@acme.example', displayName: 'Tess Technician', role: 'technician',
    routes: ['/', '/sessions', '/devices', '/members', '/settings', '/security'], shots: ['/settings'] },
];

const { keep, stopAll } = startedParts();
let app = null;
let page = null;
const watchdog = setTimeout(async () => {
  console.error('FAILED console pages: the whole run passed 150 s');
  await stopAll();
  process.exit(1);
}, 150_000);

async function step(name, fn) {
  const started = Date.now();
  try {
    const note = await fn();
    console.log(`ok   ${name} (${Date.now() - started} ms): ${note}`);
  } catch (e) {
    let seen = '';
    if (page) {
      await Promise.race([pageShot(page, path.join(shots, `failed-${name.replace(/\W+/g, '-')}.png`)).catch(() => {}), sleep(3000)]);
      seen = await Promise.race([page.eval('location.href + "\\n" + document.body.innerText').catch(() => ''), sleep(3000).then(() => '(the page does not answer)')]);
    }
    const log = app ? app.log().split('\n').filter((l) => !/^\s*\*|GpuControl|command_buffer/.test(l)).slice(-12).join('\n') : '';
    console.error(`FAIL ${name}: ${e.message}\n--- the technician's window ---\n${String(seen).slice(0, 1200)}\n--- Velmarquin ---\n${log}`);
    clearTimeout(watchdog);
    await stopAll();
    process.exit(1);
  }
}

// What goes wrong in the page, as its DevTools port reports it: requests that failed or were
// answered with an error status, exceptions nobody caught and errors written to its console.
function watchFaults(session) {
  const faults = [];
  const urls = new Map();
  let pending = 0;
  let lastActivity = Date.now();
  session.on((m) => {
    const p = m.params ?? {};
    switch (m.method) {
      case 'Network.requestWillBeSent':
        if (!urls.has(p.requestId)) pending += 1;
        urls.set(p.requestId, p.request.url);
        lastActivity = Date.now();
        break;
      case 'Network.responseReceived':
        if (p.response.status >= 400) faults.push(`${p.response.status} ${p.response.url}`);
        break;
      case 'Network.loadingFinished':
      case 'Network.loadingFailed':
        if (urls.has(p.requestId)) pending -= 1;
        lastActivity = Date.now();
        // A request the page itself gave up (it left the page that asked) is no fault.
        if (m.method === 'Network.loadingFailed' && !p.canceled) faults.push(`${p.errorText} ${urls.get(p.requestId) ?? p.requestId}`);
        urls.delete(p.requestId);
        break;
      case 'Runtime.exceptionThrown': {
        const d = p.exceptionDetails ?? {};
        faults.push(`page error: ${d.exception?.description ?? d.text}`);
        break;
      }
      case 'Runtime.consoleAPICalled':
        if (p.type === 'error' || p.type === 'assert') faults.push(`console.${p.type}: ${(p.args ?? []).map((a) => a.value ?? a.description).join(' ')}`);
        break;
      case 'Log.entryAdded':
        if (p.entry.level === 'error' && p.entry.source !== 'network') faults.push(`${p.entry.source}: ${p.entry.text}`);
        break;
      default:
    }
  });
  return {
    take: () => faults.splice(0),
    // Until no request has been open for a quarter second.
    settled: () => waitFor('the page\'s requests answered', () => pending <= 0 && Date.now() - lastActivity > 250, 10000),
  };
}

const NAV = `nav[aria-label=${JSON.stringify(t('nav.primary'))}]`;
const navRoutes = () => page.eval(`[...document.querySelectorAll(${JSON.stringify(`${NAV} a`)})].map((a) => a.getAttribute('href'))`);
const pageState = () => page.eval(`(() => ({
  hash: location.hash,
  heading: document.querySelector('main h1')?.textContent.trim() ?? null,
  title: document.title,
  loading: !!document.querySelector('.loading'),
  nav: !!document.querySelector(${JSON.stringify(NAV)}),
}))()`);

const display = keep('display', await startXvfb({ width: 1280, height: 800 }));
keep('keyring', await startKeyring());
const server = keep('server', await startTlsOrgServer());
const info = await server.control('info');
const organizationId = 'c0ffee00-0000-4000-8000-000000000077';
for (const m of MEMBERS) {
  await server.control('account', { email: m.email, password: PASSWORD, displayName: m.displayName,
    memberships: [{ organizationId, organizationName: 'Acme Support', kind: 'business', role: m.role }] });
}

let faults;
await step('open', async () => {
  app = keep('Velmarquin', await startApp(program, {
    display: display.display, server, grantKey: `${info.keyId}:${info.publicKey}`,
    // the run's certificate, which the web engine does not take from the development setting
    chromiumFlags: ['--ignore-certificate-errors'],
    env: { VQ_DEV_CA_FILE: server.caFile },
  }));
  const main = await app.page('/index.html');
  await clickOn(main, '#give-help');
  main.close();
  page = await app.page('/console/index.html');
  keep('technician window link', { stop: async () => page.close() });
  faults = watchFaults(page);
  await page.send('Network.enable');
  await page.send('Runtime.enable');
  await page.send('Log.enable');
  await waitFor('the sign-in page', async () => (await pageState()).heading === t('login.title'), 20000);
  return 'the technician window shows the sign-in page';
});

for (const member of MEMBERS) {
  await step(`sign in as ${member.role}`, async () => {
    await fillLabelled(page, t('form.email'), member.email);
    await fillLabelled(page, t('form.password'), PASSWORD);
    await clickText(page, 'button', t('login.submit'));
    await waitFor('the console\'s navigation', async () => (await pageState()).nav, 20000);
    const links = await navRoutes();
    const want = member.routes.map((r) => `#${r}`);
    if (JSON.stringify(links) !== JSON.stringify(want)) throw new Error(`the navigation offers ${links.join(' ')}, not ${want.join(' ')}`);
    await faults.settled();
    const found = faults.take();
    if (found.length) throw new Error(`signing in: ${found.join('; ')}`);
    return `${member.email}: ${links.length} links`;
  });

  // The Overview, where signing in leads, is followed last, from the page before it.
  const order = [...member.routes.slice(1), member.routes[0]];
  for (const route of order) {
    await step(`${member.role} ${route}`, async () => {
      const heading = t(HEADINGS[route]);
      const label = await page.eval(`document.querySelector(${JSON.stringify(`${NAV} a[href="#${route}"]`)})?.textContent.trim()`);
      if (!label) throw new Error(`no link to ${route} in the navigation`);
      await clickText(page, `${NAV} a`, label, 5000);
      let state;
      try {
        state = await waitFor(`the heading "${heading}"`, async () => {
          const s = await pageState();
          return s.hash === `#${route}` && s.heading === heading && !s.loading ? s : null;
        }, 15000);
      } catch (e) {
        throw new Error(`${e.message}; the window shows ${JSON.stringify(await pageState())}; ${faults.take().join('; ') || 'nothing failed'}`);
      }
      await faults.settled();
      state = await pageState();
      const problems = faults.take();
      if (!state.nav) problems.push('the navigation is gone');
      if (state.heading !== heading) problems.push(`the heading became "${state.heading}"`);
      if (state.title !== `${heading} – Velmarquin Console`) problems.push(`the window's title is "${state.title}"`);
      if (problems.length) throw new Error(problems.join('; '));
      let note = '';
      if (member.shots.includes(route)) {
        note = `; ${await pageShot(page, path.join(shots, `${member.role}${route.replace(/\//g, '-')}.png`))}`;
      }
      if (member.displayShot === route) note += `; the whole display: ${screenShot(display.display, path.join(shots, 'display.png'))}`;
      return `"${label}" shows "${heading}"${note}`;
    });
  }

  await step(`sign out as ${member.role}`, async () => {
    await clickText(page, 'header button', t('nav.signOut'));
    await waitFor('the sign-in page', async () => (await pageState()).heading === t('login.title'), 15000);
    await faults.settled();
    const found = faults.take();
    if (found.length) throw new Error(found.join('; '));
    return 'back at the sign-in page';
  });
}

clearTimeout(watchdog);
await stopAll();
console.log(`desktop console pages: ${MEMBERS.map((m) => `${m.role} ${m.routes.length}`).join(', ')} pages, each with its heading and nothing failed`);
