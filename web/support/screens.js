// The window's frame and its screens: the header with the organization, which screen shows, the
// footer with End session and the hotkey, the code entry, the screen sharing failed, the ended
// screen, where the focus goes on a new screen, and the report dialog.
import { strings } from '../strings.js';
import { $, show, call, memory, setBadge, organizationName } from './common.js';

export const SCREENS = {
  start: 'start',
  enterCode: 'enter-code',
  shareQuestion: 'share-question',
  shareStopped: 'share-stopped',
  shareCode: 'share-code',
  connecting: 'connecting',
  session: 'session',
  reconnecting: 'session',
  ended: 'ended',
};
const CLOSE_PHASES = new Set(['enterCode', 'shareQuestion', 'shareStopped']);

export function renderHeader(view) {
  const org = view.organization;
  show($('org'), !!org);
  if (!org) return;
  $('org-name').textContent = organizationName(org.name);
  setBadge($('org-badge'), org.verification);
}

export function renderFrame(view) {
  const phase = view.phase;
  const screen = SCREENS[phase] ?? 'start';
  for (const section of document.querySelectorAll('main > .screen')) show(section, section.id === screen);
  document.title = phase === 'start' ? strings.start.title : strings.title;
  show($('footer'), phase !== 'start' && phase !== 'ended');
  show($('legal'), phase === 'start' || phase === 'enterCode' || phase === 'ended');
  const inSession = phase === 'session' || phase === 'reconnecting';
  show($('report-open'), inSession);
  if (!inSession && $('report').open) $('report').close();

  const notice = view.notice ? strings.notice[view.notice] : null;
  $('notice').textContent = notice ?? '';
  show($('notice'), !!notice);

  const end = $('end-button');
  const closes = CLOSE_PHASES.has(phase);
  end.textContent = closes ? strings.closeApp : strings.end;
  end.classList.toggle('danger', !closes);
  end.classList.toggle('secondary', closes);
  end.dataset.closes = closes ? 'true' : 'false';
  const hotkey = $('hotkey-line');
  show(hotkey, !closes);
  hotkey.textContent = view.hotkey ? strings.hotkey(view.hotkey) : strings.noHotkey;
  hotkey.classList.toggle('warn', !view.hotkey);
}

export function renderCodeBox(view, screenChanged) {
  const input = $('code-input');
  const onCodeScreen = view.phase === 'enterCode';
  const wrong = onCodeScreen && view.notice === 'invalidCode';
  if (wrong) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
  input.setAttribute('aria-describedby', view.notice ? 'enter-code-help notice' : 'enter-code-help');
  if (wrong && memory.codeSent && !screenChanged) {
    input.focus();
    input.select();
  }
  if (!onCodeScreen || wrong) memory.codeSent = false;
}

// Why the screen is not shared, and what the person can do; hidden while it is shared.
export function renderShareFailure(view) {
  const failure = view.shareFailure ?? view.captureStopped ?? null;
  show($('share-failure'), !!failure);
  if (!failure) return;
  const f = strings.shareFailure;
  // A capture that stopped during the session: people stay connected and may use the computer.
  const stopped = !view.shareFailure;
  $('share-failure-heading').textContent = stopped ? f.stopped.heading : f.heading;
  show($('share-failure-safe'), !stopped);
  if (stopped) {
    $('share-failure-reason').textContent = f.stopped.reason(failure.desktop);
    const said = $('share-failure-detail');
    show(said, !!failure.detail);
    said.textContent = failure.detail ? f.detail(failure.detail) : '';
    $('share-failure-todo').textContent = f.stopped.todo;
    return;
  }
  const problem = Object.hasOwn(f.todo, failure.problem) ? failure.problem : 'notStarted';
  const reason = f[problem];
  $('share-failure-reason').textContent = typeof reason === 'function' ? reason(failure.desktop) : reason;
  const detail = $('share-failure-detail');
  show(detail, !!failure.detail);
  detail.textContent = failure.detail ? f.detail(failure.detail) : '';
  $('share-failure-todo').textContent = f.todo[problem];
}

export function renderEnded(view) {
  const by = view.endedBy ?? 'unknown';
  const guest = !!view.guest;
  const e = strings.ended;
  let reason = e[by] ?? e.unknown;
  if (guest && by === 'revoked') reason = e.guestRevoked;
  if (guest && by === 'technician') reason = e.guestLeft;
  $('ended-reason').textContent = reason;
  show($('ended-safe'), !['you', 'reported', 'wrongNumber'].includes(by));
  let next = null;
  if (guest && ['technician', 'expired', 'revoked', 'connectionLost', 'unknown'].includes(by)) next = e.guestAgain;
  else if (!guest && ['technician', 'codeExpired', 'connectionLost', 'expired'].includes(by)) next = e.again;
  show($('ended-next'), !!next);
  $('ended-next').textContent = next ?? '';
  const described = ['ended-reason', 'ended-safe', 'ended-next'].filter((id) => !$(id).hidden);
  $('ended-heading').setAttribute('aria-describedby', described.join(' '));
}

export function moveFocus(view) {
  const input = $('code-input');
  switch (view.phase) {
    case 'start': $('start-heading').focus(); break;
    case 'enterCode':
      input.focus();
      if (view.notice === 'invalidCode') input.select();
      break;
    case 'shareQuestion': $('share-question-heading').focus(); break;
    case 'shareStopped': $('share-stopped-heading').focus(); break;
    case 'shareCode': $('share-code-heading').focus(); break;
    case 'connecting': $('connecting-line').focus(); break;
    case 'session': $('session-heading').focus(); break;
    case 'ended': $('ended-heading').focus(); break;
    default: break;
  }
}

// The choices of the start, code and sharing screens.
export function attachScreens() {
  const click = (id, handler) => $(id).addEventListener('click', handler);
  click('get-help', () => call('get_help', {}));
  click('give-help', () => call('give_help', {}));
  click('this-computer', () => call('open_this_computer', {}));
  click('privacy', () => call('open_privacy', {}));
  click('notices', () => call('open_notices', {}));
  $('code-form').addEventListener('submit', (event) => {
    event.preventDefault();
    memory.codeSent = true;
    call('submit_code', { code: $('code-input').value });
  });
  click('share-screen', () => call('share_screen', {}));
  click('someone-asked', () => call('share_answer', { someoneAsked: true }));
  click('nobody-asked', () => call('share_answer', { someoneAsked: false }));
}

// End session (Close on the screens before a session) and Close on the ended screen.
export function attachEnd() {
  const click = (id, handler) => $(id).addEventListener('click', handler);
  click('end-button', () => {
    if ($('end-button').dataset.closes === 'true') window.close();
    else call('end_session', {});
  });
  click('ended-close', () => window.close());
}

// The report dialog: a reason, then whether the technician may see it.
export function attachReport() {
  const click = (id, handler) => $(id).addEventListener('click', handler);
  const dialog = $('report');
  const form = $('report-form');
  const step = (n) => {
    show($('report-step-1'), n === 1);
    show($('report-step-2'), n === 2);
  };
  const reason = () => form.querySelector('input[name=reason]:checked')?.value ?? null;
  click('report-open', () => {
    form.reset();
    step(1);
    if (!dialog.open) dialog.showModal();
  });
  click('report-cancel', () => dialog.close());
  click('report-next', () => {
    if (!reason()) return;
    step(2);
    // Neither answer takes the focus: the question does.
    $('report-share-heading').focus();
  });
  click('report-back', () => {
    step(1);
    // Back to the reason the person picked (Back went with the second step).
    (form.querySelector('input[name=reason]:checked') ?? $('report-heading')).focus();
  });
  const finish = (share) => {
    const picked = reason();
    const note = $('report-note').value;
    dialog.close();
    if (picked) call('report_and_end', { reason: picked, note, share });
  };
  click('report-share-no', () => finish(false));
  click('report-share-yes', () => finish(true));
}
