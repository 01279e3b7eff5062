// The support window. It renders the View the app pushes with the event "view" (or answers to
// get_view) and hands each choice back as a command. It decides nothing: whether a choice counts
// is settled natively, calls are never awaited, and the next View shows the outcome. Every text
// comes from strings.js and is set as text, never as markup.
//
// The parts of the window live in support/: the frame and its screens, the request cards, the
// people and what they may do, files and chat; this file renders a View with them and keeps the
// focus and what is announced.
import { strings } from './strings.js';
import { $, show, scrollToTop, shell, memory, technicianName, personName, fillTexts } from './support/common.js';
import { SCREENS, renderHeader, renderFrame, renderCodeBox, renderShareFailure, renderEnded, moveFocus,
  attachScreens, attachEnd, attachReport } from './support/screens.js';
import { renderRequests, renderGuestAndControl, attachRequests } from './support/requests.js';
import { renderPeople, renderAsked, attachPeople } from './support/people.js';
import { renderFiles, attachFiles, takeFileOutcomes } from './support/files.js';
import { renderChat, attachChat } from './support/chat.js';

function renderSession(view) {
  const offline = view.phase === 'reconnecting';
  renderShareFailure(view);
  show($('reconnecting'), offline);
  const waiting = $('waiting');
  show(waiting, view.requests.length === 0 && view.participants.length === 0);
  waiting.textContent = view.requestedBy ? strings.waiting(view.requestedBy) : strings.waitingNoName;
  renderGuestAndControl(view, offline);
  renderRequests(view, offline);
  renderPeople(view, offline);
  renderAsked(view, 'recording');
  renderAsked(view, 'sound');
  renderFiles(view, offline);
  renderChat(view);
}

// ---- announcing and focus ----

// What the person is asked, and what they wait for: each said once, while it lasts.
function questions(view) {
  const list = [];
  // The code was taken: whom the person waits for (the screen's heading alone says nothing of it).
  if (SCREENS[view.phase] === 'session' && view.requests.length === 0 && view.participants.length === 0) {
    list.push([`waiting:${view.requestedBy ?? ''}`, view.requestedBy ? strings.waiting(view.requestedBy) : strings.waitingNoName]);
  }
  if (view.guest) {
    if (view.requests.length > 0) list.push([`guest:${view.requests[0].id}`, strings.guest.heading]);
    if (view.guest.controlAsk != null && view.participants.length > 0) list.push(['guestAsk', strings.guest.askHeading]);
  } else {
    for (const request of view.requests) list.push([`request:${request.id}`, strings.request.heading(technicianName(request.name))]);
    const asking = view.seeFirst?.asking;
    if (asking) list.push([`control:${asking.id}`, strings.controlAsk.heading(technicianName(asking.name))]);
  }
  for (const kind of ['recording', 'sound']) {
    const asking = view[kind].asking;
    if (asking) list.push([`${kind}:${asking.id}`, strings[kind].asks(technicianName(asking.name), view[kind].askingWith)]);
  }
  const file = view.files.asking;
  if (file) list.push([`file:${file.key}`, strings.files.asks(personName(view, file.from))]);
  return list;
}

function announce(view) {
  const current = questions(view);
  const fresh = current.filter(([key]) => !memory.said.has(key)).map(([, text]) => text);
  // How a file ended, on the person's side.
  fresh.push(...takeFileOutcomes());
  if (fresh.length > 0) $('live').textContent = fresh.join(' ');
  memory.said = new Set(current.map(([key]) => key));
}

// ---- keeping the focus ----

// A render rebuilds rows and hides what was answered. When the focused control went with it (or
// was disabled), the focus goes to the same control of the row with the same key, or else to the
// heading of the part it was in, the people's heading or the screen's heading: never to the page.
const usable = (element) => !!element && element.isConnected && !element.disabled && element.getClientRects().length > 0;

function focusPlace() {
  const element = document.activeElement;
  if (!element || element === document.body || !$('screens').contains(element)) return null;
  const row = element.closest('li[data-id], li[data-key]');
  return {
    element,
    list: row?.parentElement?.id ?? null,
    row: row ? (row.dataset.id != null ? ['id', row.dataset.id] : ['key', row.dataset.key]) : null,
    control: [...element.classList].find((name) => /^(person|transfer)-/.test(name)) ?? null,
    part: element.closest('.panel, .card'),
  };
}

function restoreFocus(place) {
  if (!place) return;
  const now = document.activeElement;
  if (now && now !== document.body && usable(now)) return;
  const targets = [];
  if (place.row && place.control && place.list) {
    const [attribute, key] = place.row;
    const row = $(place.list)?.querySelector(`:scope > [data-${attribute}="${CSS.escape(key)}"]`);
    targets.push(row?.querySelector(`.${place.control}`));
  }
  if (place.part?.isConnected) targets.push(place.part.querySelector('h2'));
  targets.push($('people-heading'), $('session-heading'));
  targets.find(usable)?.focus();
}

// A focused control is kept in full view: an engine scrolls a control into view when it takes the
// focus only if it is wholly out of view, and in a narrow or zoomed window a control half under the
// window's edge (or under the consent card's answers, whose height its scroll margin keeps clear)
// is common. A render that makes the page above the focused control grow (a chat line, a file)
// brings it back too, when it was in view before: the person never types into a field they
// cannot see.
function inView(element) {
  if (!element || element === document.body || element.getClientRects().length === 0) return false;
  const r = element.getBoundingClientRect();
  return r.bottom > 0 && r.top < window.innerHeight;
}

function keepInView(element) {
  if (!element || element === document.body || element.getClientRects().length === 0) return;
  // A choice is read by its label: the whole of it comes into view, not the box alone.
  const label = element.matches('input[type=radio], input[type=checkbox]') ? element.closest('label') : null;
  (label ?? element).scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

// ---- one render ----

function render(view) {
  if (!view || typeof view !== 'object' || !SCREENS[view.phase]) return;
  memory.view = view;
  const screen = SCREENS[view.phase];
  const screenChanged = screen !== memory.screen;
  const place = screenChanged ? null : focusPlace();
  const seen = place && inView(place.element) ? place.element : null;
  renderHeader(view);
  renderFrame(view);
  renderCodeBox(view, screenChanged);
  $('share-code-value').textContent = view.guest?.code ?? '';
  if (screen === 'session') renderSession(view);
  if (view.phase === 'ended') renderEnded(view);
  announce(view);
  memory.screen = screen;
  if (screenChanged) {
    // Each screen starts at its top.
    scrollToTop();
    moveFocus(view);
  } else {
    restoreFocus(place);
    if (seen && document.activeElement === seen) keepInView(seen);
  }
}

// ---- the customer's choices ----

function attach() {
  for (const type of ['click', 'keydown']) {
    document.addEventListener(type, (event) => { memory.pressed = event.target; }, true);
  }
  document.addEventListener('focusin', (event) => keepInView(event.target));
  attachScreens();
  attachRequests();
  attachPeople();
  attachFiles();
  attachChat();
  attachEnd();
  attachReport();
}

async function start() {
  fillTexts(document);
  document.title = strings.title;
  const bridge = shell();
  if (!bridge) return;
  attach();
  Promise.resolve(bridge.invoke('this_computer_offered', {}))
    .then((offered) => show($('this-computer'), offered === true))
    .catch(() => show($('this-computer'), false));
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
    // An event that came first is newer than this answer.
    if (!memory.viewFromEvent) render(view);
  } catch {
    // the next "view" event renders
  }
}

start();
