// The indicator bar: who can see this computer, who controls, records or hears, and End. Hide
// folds it to a small arrow (and hides the screen frames); it unfolds by itself when the people
// or what they may do change, or when a display opens in a window of its own.
import { strings } from './strings.js';

const $ = (id) => document.getElementById(id);
const ind = strings.indicator;

const memory = {
  folded: false,
  keyAtFolding: null,  // the people key when the bar was folded
  openWindows: [],     // the display windows open while the bar was last open
  viewFromEvent: false,
};

function call(command, args) {
  const bridge = window.vqShell;
  if (!bridge) return;
  try {
    Promise.resolve(bridge.invoke(command, args)).catch(() => {});
  } catch {
    // a refused call changes nothing
  }
}

let currentKey = null;

// Folding hides the focused button and unfolding the arrow: the focus follows to the arrow, or
// back to Hide (End when Hide is not shown), so that it never falls to the page.
function fold(on) {
  const focused = document.activeElement;
  const hadFocus = !!focused && focused !== document.body;
  memory.folded = on;
  if (on) memory.keyAtFolding = currentKey;
  document.body.classList.toggle('folded', on);
  $('arrow').hidden = !on;
  if (hadFocus && focused.getClientRects().length === 0) (on ? $('arrow') : ($('hide').hidden ? $('end') : $('hide'))).focus();
  call('fold_indicator', { folded: on });
}

function peopleKey(view) {
  return JSON.stringify([
    view.participants.map((p) => [p.name, p.allowed.view, p.allowed.control]),
    view.controlling, view.recording.granted, view.recording.with, view.sound.granted, view.monitors.previews,
  ]);
}

function render(view) {
  if (!view || typeof view !== 'object' || !Array.isArray(view.participants)) return;
  const guest = view.guest != null;
  const name = (n) => (guest ? strings.guest.name : n);
  $('hide').hidden = guest;
  if (guest && memory.folded) fold(false);

  currentKey = peopleKey(view);
  const open = view.monitors.windows.map((w) => w.id);
  if (memory.folded) {
    const newWindow = open.some((id) => !memory.openWindows.includes(id));
    if (currentKey !== memory.keyAtFolding || newWindow) fold(false);
  }
  if (!memory.folded) memory.openWindows = open;

  const parts = [];
  if (view.recording.granted.length > 0) {
    parts.push(ind.recording(view.recording.granted.map(name), view.recording.with.map(name)));
  }
  if (view.sound.granted.length > 0) parts.push(ind.sound(view.sound.granted.map(name)));
  if (view.controlling != null) parts.push(ind.controlling(name(view.controlling)));
  const controllers = view.participants.filter((p) => p.allowed.control).map((p) => name(p.name));
  if (controllers.length > 0) parts.push(ind.controller(controllers));
  const viewers = view.participants.filter((p) => p.allowed.view && !p.allowed.control).map((p) => name(p.name));
  if (viewers.length > 0) parts.push(view.monitors.count >= 2 ? ind.viewersScreens(viewers) : ind.viewers(viewers));
  if (view.guest && view.guest.secondsLeft != null) parts.push(strings.guest.timeLeft(Math.ceil(view.guest.secondsLeft / 60)));
  const who = parts.join(' · ');
  $('who').textContent = who;
  $('who').title = who;

  const keys = view.hotkey ?? '';
  $('keys').textContent = keys;
  const meaning = view.hotkey ? strings.hotkey(view.hotkey) : '';
  $('keys').title = meaning;
  $('keys-meaning').textContent = meaning;

  let display = '';
  const displays = $('displays');
  displays.removeAttribute('title');
  if (view.monitors.count >= 2 && view.monitors.shown) {
    const ids = [view.monitors.shown.id, ...view.monitors.windows.map((w) => w.id)];
    display = ind.display(ids, view.monitors.shown.of);
    if (view.monitors.previews) {
      display += ind.previews;
      displays.title = ind.previewsHelp;
    }
  }
  displays.textContent = display;
  displays.hidden = display === '';

  const label = display ? ind.showLabelScreens(display) : ind.showLabel;
  $('arrow').title = label;
  $('arrow').setAttribute('aria-label', label);
}

async function start() {
  $('label').textContent = ind.sharing;
  $('end').textContent = ind.end;
  $('hide').textContent = ind.hide;
  $('arrow').textContent = ind.show;
  $('arrow').title = ind.showLabel;
  $('arrow').setAttribute('aria-label', ind.showLabel);
  const bridge = window.vqShell;
  if (!bridge) return;
  $('hide').addEventListener('click', () => fold(true));
  $('arrow').addEventListener('click', () => fold(false));
  $('end').addEventListener('click', () => call('end_session', {}));
  try {
    await bridge.listen('view', (event) => {
      memory.viewFromEvent = true;
      render(event?.payload);
    });
  } catch {
    return;
  }
  try {
    const view = await bridge.invoke('get_view', {});
    if (!memory.viewFromEvent) render(view);
  } catch {
    // the next "view" event renders
  }
}

start();
