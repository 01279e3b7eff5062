// A stand-in for the desktop app's native sign-in commands (auth_login, auth_login_mfa,
// auth_refresh, auth_logout) and open_session, put into the technician window's page.
//
// These commands are not built in the app yet: the app rejects them as not available. The
// stand-in only lets the console's session viewer be tested inside the app's web view; it
// answers those five commands in the page itself and hands every other command and event to
// the app's own bridge untouched (app_config, keyboard capture, notifications, recordings, ...).
// The viewer, its WebRTC connection, the picture and the input stay real.
//
// How it answers, close to the native side:
//   auth_login, auth_login_mfa  the organization server's sign-in calls from the page, at the
//                               API address the app's app_config gives; the session goes to the
//                               page without "refreshToken", a second-factor answer unchanged;
//                               a failure rejects with {status, error}
//   auth_refresh                the session signed in last in this window, or null
//   auth_logout                 forgets it; null
//   open_session                shows the session's page in this window (the app would open a
//                               window of its own); a session id that is not a UUID rejects
//
// The app's bridge script defines window.vqShell frozen and for good, so the stand-in has to be
// in the page before it: it catches that one definition and puts a wrapper in its place.
import { waitFor } from '../../shell/cdp.mjs';

export const STANDIN_SCRIPT = `(() => {
  const state = { ready: false, failed: null, answered: [] };
  Object.defineProperty(window, '__vqStandin', { value: state });
  if (window.vqShell) { state.failed = 'the app\\'s bridge was there first'; return; }

  const SESSION_KEY = 'vq-standin-session';
  const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

  function wrap(bridge) {
    let config = null;
    const apiUrl = async () => {
      config = config || Promise.resolve(bridge.invoke('app_config', {})).catch(() => null);
      const c = await config;
      if (!c || typeof c.apiUrl !== 'string') throw { status: 0, error: 'not_configured' };
      return c.apiUrl.replace(/\\/$/, '');
    };
    const post = async (path, body) => {
      const base = await apiUrl();
      let res;
      try {
        res = await fetch(base + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
      } catch (e) {
        throw { status: 0, error: 'unreachable' };
      }
      const text = await res.text();
      let json = null;
      try { json = text ? JSON.parse(text) : null; } catch (e) { json = null; }
      if (res.status !== 200) {
        throw { status: res.status, error: json && typeof json.error === 'string' ? json.error : 'unknown_error' };
      }
      return json;
    };
    const keep = (answer) => {
      if (!answer || typeof answer !== 'object' || Array.isArray(answer)) throw { status: 502, error: 'unknown_error' };
      const session = { ...answer };
      delete session.refreshToken;
      sessionStorage.setItem(SESSION_KEY, JSON.stringify(session));
      return session;
    };
    const given = (args, names) => {
      const body = {};
      for (const name of names) if (args[name] !== null && args[name] !== undefined) body[name] = args[name];
      return body;
    };
    const answers = new Map([
      ['auth_login', async (args) => {
        sessionStorage.removeItem(SESSION_KEY);
        const answer = await post('/auth/login', given(args, ['email', 'password', 'organizationId']));
        return answer && answer.mfaRequired === true ? answer : keep(answer);
      }],
      ['auth_login_mfa', async (args) => keep(await post('/auth/login/mfa', given(args, ['mfaToken', 'code', 'recoveryCode'])))],
      ['auth_refresh', async () => {
        const kept = sessionStorage.getItem(SESSION_KEY);
        return kept ? JSON.parse(kept) : null;
      }],
      ['auth_logout', async () => {
        sessionStorage.removeItem(SESSION_KEY);
        return null;
      }],
      ['open_session', async (args) => {
        const id = String(args.sessionId ?? '').replace(/[A-Z]/g, (c) => c.toLowerCase());
        if (!UUID.test(id)) throw null;
        setTimeout(() => { location.hash = '#/sessions/' + id; }, 0);
        return null;
      }],
    ]);
    return Object.freeze({
      invoke(command, args = {}, ...more) {
        const answer = answers.get(command);
        if (!answer) return bridge.invoke(command, args, ...more);
        state.answered.push(command);
        return Promise.resolve().then(() => answer(args || {}));
      },
      listen: (event, handler) => bridge.listen(event, handler),
      unlisten: (event, handler) => bridge.unlisten(event, handler),
    });
  }

  // Catches the bridge's one definition of window.vqShell; gone again once it has seen it,
  // and at the latest when the document is parsed.
  const define = Object.defineProperty;
  const restore = () => { if (Object.defineProperty === catcher) Object.defineProperty = define; };
  const catcher = function (target, key, descriptor) {
    if (target === window && key === 'vqShell' && descriptor && descriptor.value && typeof descriptor.value.invoke === 'function') {
      restore();
      const result = define(target, key, { ...descriptor, value: wrap(descriptor.value) });
      state.ready = true;
      return result;
    }
    return define(target, key, descriptor);
  };
  Object.defineProperty = catcher;
  document.addEventListener('DOMContentLoaded', () => {
    restore();
    if (!state.ready && !state.failed) state.failed = 'the app\\'s bridge never came';
  }, { once: true });
})();`;

// Puts the stand-in into a page (a session over the DevTools port) and loads the page again,
// so that it is there before the app's bridge. Throws when it could not take its place.
export async function installStandin(page, ms = 20000) {
  await page.send('Page.enable', {});
  await page.send('Page.addScriptToEvaluateOnNewDocument', { source: STANDIN_SCRIPT });
  await page.send('Page.reload', { ignoreCache: true });
  const state = await waitFor('the stand-in in the page', () => page.eval(`(() => {
    const s = window.__vqStandin;
    return s && (s.ready || s.failed) && document.readyState !== 'loading' ? { ready: s.ready, failed: s.failed } : null;
  })()`), ms);
  if (state.failed) throw new Error(`the stand-in could not take its place: ${state.failed}`);
}

// The commands the stand-in answered in the page so far, in order.
export const standinAnswered = (page) => page.eval(`window.__vqStandin ? [...window.__vqStandin.answered] : null`);
