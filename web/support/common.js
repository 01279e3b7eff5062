// What every part of the support window uses: the bridge to the app and its calls, the page's
// memory, and small helpers for texts, names and sizes. Every text comes from strings.js and is
// set as text, never as markup.
import { strings } from '../strings.js';

// How long a newly shown Allow or Save stays disabled, and how long a widening button waits
// after a narrowing click on the same person.
export const SAVE_AFTER_MS = 1100;

export const $ = (id) => document.getElementById(id);
export const show = (element, on) => { element.hidden = !on; };
// The window's content to its top: the screens scroll, or in a short window the whole page does.
export const scrollToTop = () => { $('screens').scrollTop = 0; document.scrollingElement.scrollTop = 0; };
const lookup = (path) => path.split('.').reduce((group, key) => (group == null ? undefined : group[key]), strings);

export function fillTexts(root) {
  for (const element of root.querySelectorAll('[data-text]')) {
    const text = lookup(element.dataset.text);
    element.textContent = typeof text === 'string' ? text : '';
  }
}

export const shell = () => window.vqShell;

// What the person sends in their own name (answers, chat lines, a file picked) the app refuses
// while the technician's input is in play, with an error that starts so; the person is told why,
// beside what they pressed, until their next choice.
const INPUT_REFUSED = "refused: the technician's input";
export const refusedForInput = (error) => typeof error === 'string' && error.startsWith(INPUT_REFUSED);
// A chat line the technician's input was used while it was written (it may hold their text), and
// a file picked in an Open dialog their input was used in: told in words of their own.
const LINE_REFUSED = "refused: the technician's input was used while this line was written";
const PICK_REFUSED = "refused: the technician's input was used while the Open dialog was open";
const refusalText = (error) => (error.startsWith(LINE_REFUSED) ? strings.chat.review
  : error.startsWith(PICK_REFUSED) ? strings.files.pickRefused : strings.inputRefused);
const NOTE_PLACES = '.actions, .chat-form, .file-send, .person-buttons, .switch-row, .numbers, .stack, .code-form, .choice-group';

function forgetRefused() {
  $('input-refused')?.remove();
}

export function tellRefused(pressed, text = strings.inputRefused) {
  forgetRefused();
  const note = document.createElement('p');
  note.id = 'input-refused';
  note.className = 'banner warn';
  note.setAttribute('role', 'alert');
  note.textContent = text;
  // Rows of a list are rebuilt on every View: the note goes below the list.
  const inside = pressed?.isConnected && $('screens').contains(pressed);
  const place = inside ? pressed.closest('li')?.parentElement ?? pressed.closest(NOTE_PLACES) ?? pressed : null;
  if (place) place.after(note);
  else $('session-heading').after(note);
}

// Every other failure is ignored: the next View shows what happened. `refused` runs when the app
// refused the call for the technician's input, with the app's error.
export function call(command, args = {}, refused = null) {
  const bridge = shell();
  if (!bridge) return;
  const pressed = memory.pressed;
  forgetRefused();
  const failed = (error) => {
    if (!refusedForInput(error)) return;
    tellRefused(pressed, refusalText(error));
    refused?.(error);
  };
  try {
    Promise.resolve(bridge.invoke(command, args)).catch(failed);
  } catch {
    // the next View shows the outcome
  }
}

// Page memory: nothing else survives a render.
export const memory = {
  narrowedAt: new Map(),
  said: new Set(),
  screen: null,
  codeSent: false,
  view: null,
  viewFromEvent: false,
  ask: { recording: { key: null, id: null }, sound: { key: null, id: null } },
  fileKey: null,
  // Every requester a card was shown for in this page (the window moves to its top for new ones).
  requesters: new Set(),
  // The control the person last clicked or typed in: a refusal is told beside it.
  pressed: null,
  // The revision of the chat lines the log holds (null: none, or lines not yet published), the
  // one the latest View named, and whether the whole list is being fetched.
  chatRevision: null,
  chatWanted: null,
  chatFetching: false,
};

export const now = () => Date.now();
export const plural = (view) => (view.monitors?.count ?? 0) >= 2;

export function formatSize(bytes) {
  const units = ['bytes', 'KB', 'MB', 'GB'];
  let value = Number(bytes) || 0;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${Math.floor(value)} bytes` : `${value.toFixed(1)} ${units[unit]}`;
}

export function clockTime(ms) {
  const date = new Date(ms);
  return `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`;
}

function verificationTexts(verification) {
  const key = Object.hasOwn(strings.verification, verification) ? verification : 'unknown';
  return {
    text: strings.verification[key],
    help: strings.verificationHelp[key],
    style: key === 'business' || key === 'domain' ? 'ok' : 'warn',
  };
}

export function setBadge(element, verification) {
  const v = verificationTexts(verification);
  element.textContent = v.text;
  element.classList.toggle('ok', v.style === 'ok');
  element.classList.toggle('warn', v.style === 'warn');
  return v;
}

// Enables `button` after `ms` if `still()` holds then and the button is still in the page.
export function enableLater(button, ms, still = () => true) {
  setTimeout(() => {
    if (button.isConnected && still()) button.disabled = false;
  }, Math.max(0, ms));
}

// A name the View carries, or the fallback when it is empty: the View never sends an empty name
// beside a question, but a page never shows one either.
export const technicianName = (name) => (typeof name === 'string' && name !== '' ? name : strings.unnamed.technician);
export const organizationName = (name) => (typeof name === 'string' && name !== '' ? name : strings.unnamed.organization);

export function personName(view, id) {
  const person = view.participants.find((p) => p.id === id) ?? view.requests.find((p) => p.id === id);
  return person ? technicianName(person.name) : strings.files.someone;
}
