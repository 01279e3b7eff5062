// The support window. It renders the View the app pushes with the event "view" (or answers to
// get_view) and hands each choice back as a command. It decides nothing: whether a choice counts
// is settled natively, calls are never awaited, and the next View shows the outcome. Every text
// comes from strings.js and is set as text, never as markup.
import { strings } from './strings.js';

// How long a newly shown Allow or Save stays disabled, and how long a widening button waits
// after a narrowing click on the same person.
const SAVE_AFTER_MS = 1100;

const $ = (id) => document.getElementById(id);
const show = (element, on) => { element.hidden = !on; };
const lookup = (path) => path.split('.').reduce((group, key) => (group == null ? undefined : group[key]), strings);

function fillTexts(root) {
  for (const element of root.querySelectorAll('[data-text]')) {
    const text = lookup(element.dataset.text);
    element.textContent = typeof text === 'string' ? text : '';
  }
}

const shell = () => window.vqShell;

// What the person sends in their own name (answers, chat lines, a file picked) the app refuses
// while the technician's input is in play, with an error that starts so; the person is told why,
// beside what they pressed, until their next choice.
const INPUT_REFUSED = "refused: the technician's input";
const refusedForInput = (error) => typeof error === 'string' && error.startsWith(INPUT_REFUSED);
const NOTE_PLACES = '.actions, .chat-form, .file-send, .person-buttons, .switch-row, .numbers, .stack, .code-form, .choice-group';

function forgetRefused() {
  $('input-refused')?.remove();
}

function tellRefused(pressed) {
  forgetRefused();
  const note = document.createElement('p');
  note.id = 'input-refused';
  note.className = 'banner warn';
  note.setAttribute('role', 'alert');
  note.textContent = strings.inputRefused;
  // Rows of a list are rebuilt on every View: the note goes below the list.
  const inside = pressed?.isConnected && $('screens').contains(pressed);
  const place = inside ? pressed.closest('li')?.parentElement ?? pressed.closest(NOTE_PLACES) ?? pressed : null;
  if (place) place.after(note);
  else $('session-heading').after(note);
}

// Every other failure is ignored: the next View shows what happened. `refused` runs when the app
// refused the call for the technician's input.
function call(command, args = {}, refused = null) {
  const bridge = shell();
  if (!bridge) return;
  const pressed = memory.pressed;
  forgetRefused();
  const failed = (error) => {
    if (!refusedForInput(error)) return;
    tellRefused(pressed);
    refused?.();
  };
  try {
    Promise.resolve(bridge.invoke(command, args)).catch(failed);
  } catch {
    // the next View shows the outcome
  }
}

const SCREENS = {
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

// Page memory: nothing else survives a render.
const memory = {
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

const now = () => Date.now();
const plural = (view) => (view.monitors?.count ?? 0) >= 2;

function formatSize(bytes) {
  const units = ['bytes', 'KB', 'MB', 'GB'];
  let value = Number(bytes) || 0;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${Math.floor(value)} bytes` : `${value.toFixed(1)} ${units[unit]}`;
}

function clockTime(ms) {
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

function setBadge(element, verification) {
  const v = verificationTexts(verification);
  element.textContent = v.text;
  element.classList.toggle('ok', v.style === 'ok');
  element.classList.toggle('warn', v.style === 'warn');
  return v;
}

// Enables `button` after `ms` if `still()` holds then and the button is still in the page.
function enableLater(button, ms, still = () => true) {
  setTimeout(() => {
    if (button.isConnected && still()) button.disabled = false;
  }, Math.max(0, ms));
}

// ---- header and screens ----

// A name the View carries, or the fallback when it is empty: the View never sends an empty name
// beside a question, but a page never shows one either.
const technicianName = (name) => (typeof name === 'string' && name !== '' ? name : strings.unnamed.technician);
const organizationName = (name) => (typeof name === 'string' && name !== '' ? name : strings.unnamed.organization);

function renderHeader(view) {
  const org = view.organization;
  show($('org'), !!org);
  if (!org) return;
  $('org-name').textContent = organizationName(org.name);
  setBadge($('org-badge'), org.verification);
}

function renderFrame(view) {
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

function renderCodeBox(view, screenChanged) {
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

// ---- the session screen ----

// The relative luminance of a colour "#rrggbb", as the contrast ratio of two colours counts it.
function luminance(hex) {
  const channel = (at) => {
    const c = parseInt(hex.slice(at, at + 2), 16) / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(1) + 0.7152 * channel(3) + 0.0722 * channel(5);
}

// An organization's colours are used only as a pair that stays readable: both well formed and
// text on background at a contrast of at least 4.5:1. Otherwise the header keeps the defaults.
function readablePair(background, text) {
  const colour = /^#[0-9a-f]{6}$/;
  if (typeof background !== 'string' || typeof text !== 'string' || !colour.test(background) || !colour.test(text)) return false;
  const [light, dark] = [luminance(background), luminance(text)].sort((a, b) => b - a);
  return (light + 0.05) / (dark + 0.05) >= 4.5;
}

function renderBranding(card, organization) {
  const box = card.querySelector('.brand');
  const brand = organization?.branding;
  show(box, !!brand);
  if (!brand) return;
  card.querySelector('.brand-name').textContent = brand.name;
  card.querySelector('.brand-domain').textContent = strings.brandDomain(brand.domain);
  const welcome = card.querySelector('.brand-welcome');
  show(welcome, brand.welcome != null);
  welcome.textContent = brand.welcome != null ? strings.brandSays(brand.name, brand.welcome) : '';
  const logo = card.querySelector('.brand-logo');
  const logoOk = typeof brand.logo === 'string' && /^data:image\/(?:png|jpeg);base64,/.test(brand.logo);
  show(logo, logoOk);
  if (logoOk) logo.src = brand.logo;
  if (readablePair(brand.accent, brand.accentText)) {
    const header = card.querySelector('.brand-header');
    header.style.setProperty('background-color', brand.accent);
    header.style.setProperty('color', brand.accentText);
    header.classList.add('coloured');
  }
}

function requestCard(view, person, offline) {
  const card = $('request-template').content.firstElementChild.cloneNode(true);
  fillTexts(card);
  card.dataset.id = person.id;
  card.querySelector('.request-heading').textContent = strings.request.heading(technicianName(person.name));
  renderBranding(card, view.organization);
  const org = view.organization;
  const identity = card.querySelector('.identity');
  show(identity, !!org);
  if (org) {
    card.querySelector('.identity-name').textContent = organizationName(org.name);
    const email = card.querySelector('.identity-email');
    email.textContent = org.email ?? '';
    show(email, !!org.email);
    const v = setBadge(card.querySelector('.identity-badge'), org.verification);
    card.querySelector('.identity-help').textContent = v.help;
  }
  const count = view.monitors?.count ?? 0;
  const name = `choice-${person.id}`;
  // The choice counts once the app took it: it refuses a move made while the technician's input
  // is in play (a key of theirs held, or their last input less than a second ago), and the card
  // goes back to the choice before. Allow answers with the choice taken, never a move still asked.
  card.dataset.choice = 'view';
  const radios = [...card.querySelectorAll('input[type=radio]')];
  const showTaken = () => { for (const r of radios) r.checked = r.value === card.dataset.choice; };
  for (const radio of radios) {
    radio.name = name;
    radio.addEventListener('change', () => {
      if (!radio.checked) return;
      const wanted = radio.value;
      const bridge = shell();
      if (!bridge) return showTaken();
      new Promise((taken) => taken(bridge.invoke('request_choice', { participantId: person.id, control: wanted === 'control' })))
        .then(() => { card.dataset.choice = wanted; }, (error) => {
          if (radio.checked) showTaken();
          if (refusedForInput(error)) tellRefused(radio);
        });
    });
  }
  card.querySelector('.choice-view-text').textContent = plural(view) ? strings.request.viewScreens(count) : strings.request.view;
  card.querySelector('.choice-control-text').textContent = plural(view)
    ? strings.request.controlScreens(count) : strings.request.control;
  const seeFirst = view.seeFirst != null;
  show(card.querySelector('.choice-control'), !seeFirst);
  show(card.querySelector('.see-first'), seeFirst);
  card.querySelector('.request-deny').addEventListener('click', () => {
    call('decide', { participantId: person.id, allow: false, control: false });
  });
  card.querySelector('.request-allow').addEventListener('click', () => {
    call('decide', { participantId: person.id, allow: true, control: card.dataset.choice === 'control' });
  });
  waitToAllow(card, offline);
  return card;
}

// Disables the card's Allow and, unless offline, enables it SAVE_AFTER_MS later, if no later wait
// of the same card started meanwhile.
function waitToAllow(card, offline) {
  const allow = card.querySelector('.request-allow');
  const turn = String(Number(card.dataset.turn ?? 0) + 1);
  card.dataset.turn = turn;
  allow.disabled = true;
  if (!offline) enableLater(allow, SAVE_AFTER_MS, () => card.dataset.turn === turn);
}

// A card is rebuilt only when its own request changed, so that a requester who goes and comes
// back (a technician reconnecting) neither restarts another card's wait nor moves the window.
// Cards keep their order; a new or returning one goes last, so that it never pushes a card the
// person is answering down. A card that moves up because one above it went waits again: what
// the person aimed at may now be under the pointer. That happens at most once per card above it,
// since a card that comes back goes below. The window shows its top only when a card appears
// with none on screen, for a requester not shown before, and when a card goes because the
// person let them in.
function renderRequests(view, offline) {
  const box = $('requests');
  const requests = view.guest ? [] : view.requests;
  const shared = [offline, view.monitors?.count ?? 0, view.seeFirst === null];
  const keyOf = (person) => JSON.stringify([person.id, person.name, ...shared]);
  const wanted = new Map(requests.map((person) => [person.id, person]));
  const before = [...box.children];
  const kept = before.filter((card) => wanted.get(card.dataset.id) && card.dataset.key === keyOf(wanted.get(card.dataset.id)));
  const added = requests.filter((person) => !kept.some((card) => card.dataset.id === person.id)).map((person) => {
    const card = requestCard(view, person, offline);
    card.dataset.key = keyOf(person);
    return card;
  });
  // Kept cards stay in the page (a focused Allow keeps the focus).
  for (const card of before) if (!kept.includes(card)) card.remove();
  kept.forEach((card, n) => { if (n < before.indexOf(card)) waitToAllow(card, offline); });
  box.append(...added);
  const fresh = added.filter((card) => !memory.requesters.has(card.dataset.id));
  for (const card of added) memory.requesters.add(card.dataset.id);
  // Answered: the person's row with the check code to compare is at the top.
  const answered = before.some((card) => !wanted.has(card.dataset.id) && view.participants.some((p) => p.id === card.dataset.id));
  if (answered || (kept.length === 0 && fresh.length > 0)) $('screens').scrollTop = 0;
}

function personRow(view, person, offline) {
  const row = $('person-template').content.firstElementChild.cloneNode(true);
  fillTexts(row);
  row.dataset.id = person.id;
  const guest = !!view.guest;
  const many = plural(view);
  const p = strings.participants;
  row.querySelector('.person-name').textContent = guest ? strings.guest.name : technicianName(person.name);
  let state = person.allowed.control ? (many ? p.canControlScreens : p.canControl) : (many ? p.canViewScreens : p.canView);
  // Nothing is shared without a running engine: nobody is said to see the screen.
  if (view.shareFailure) state = strings.shareFailure.connected;
  if (!person.online) state += ` · ${p.offline}`;
  else if (!person.effective.view) state += ` · ${p.pending}`;
  if (view.restrictedTo === person.id) state += ` · ${p.onlyOne}`;
  row.querySelector('.person-state').textContent = state;

  const check = row.querySelector('.person-check');
  const hasCheck = person.checkCode != null || person.noCheckCode;
  show(check, hasCheck);
  if (hasCheck) {
    let text = person.checkCode != null ? p.checkCode(person.checkCode) : p.noCheckCode;
    if (person.checkRenewed) text += ` ${p.checkRenewed}`;
    check.textContent = text;
    check.classList.toggle('warn', person.checkCode == null);
  }

  // A widening button waits for what is left of SAVE_AFTER_MS after a narrowing click, so that
  // a second click at the same place does not undo the first; offline it cannot widen at all.
  const waitWidening = (button, widening) => {
    if (!widening) return;
    const blocked = offline;
    const since = memory.narrowedAt.get(person.id);
    const left = since === undefined ? 0 : since + SAVE_AFTER_MS - now();
    if (blocked || left > 0) button.disabled = true;
    if (!blocked && left > 0) enableLater(button, left);
  };

  // With nothing shared there is nothing to control: the row offers only Remove.
  const shared = !view.shareFailure;
  const only = row.querySelector('.person-only');
  const isOnly = view.restrictedTo === person.id;
  show(only, shared && person.allowed.control && !guest);
  only.textContent = isOnly ? p.everyone : p.onlyThem;
  waitWidening(only, isOnly);
  only.addEventListener('click', () => {
    if (!isOnly) memory.narrowedAt.set(person.id, now());
    call('restrict', { participantId: isOnly ? null : person.id });
  });

  const control = row.querySelector('.person-control');
  const controls = person.allowed.control;
  control.textContent = controls ? p.stopControl : p.allowControl;
  show(control, shared && (!guest || controls));
  waitWidening(control, !controls);
  control.addEventListener('click', () => {
    if (controls) memory.narrowedAt.set(person.id, now());
    call('decide', { participantId: person.id, allow: true, control: !controls });
  });

  row.querySelector('.person-remove').addEventListener('click', () => {
    call('decide', { participantId: person.id, allow: false, control: false });
  });
  return row;
}

function renderPeople(view, offline) {
  const people = view.participants;
  show($('people'), people.length > 0);
  $('people-list').replaceChildren(...people.map((person) => personRow(view, person, offline)));
  show($('check-help'), people.some((person) => person.checkCode != null || person.noCheckCode));

  const guest = !!view.guest;
  show($('clipboard-row'), !guest);
  const toggle = $('clipboard-switch');
  toggle.checked = !!view.clipboardShared;
  toggle.disabled = !view.clipboardAllowed || (offline && !view.clipboardShared);
  $('clipboard-help').textContent = view.clipboardAllowed ? strings.clipboard.help : strings.clipboard.notAllowed;
}

function renderGuestAndControl(view, offline) {
  const guest = view.guest;
  const card = $('guest-card');
  const ask = $('control-ask');
  const allow = $('control-allow');
  const waitLine = $('control-ask-wait');
  const time = $('guest-time');
  if (!guest) {
    show(card, false);
    show(time, false);
    const asking = view.seeFirst?.asking ?? null;
    show(ask, !!asking);
    // The same warning as for a guest: control opens everything on this computer.
    show($('control-ask-text'), true);
    if (asking) {
      $('control-ask-heading').textContent = strings.controlAsk.heading(technicianName(asking.name));
      allow.disabled = asking.waitMs > 0 || offline;
      show(waitLine, asking.waitMs > 0);
      waitLine.textContent = asking.waitMs > 0 ? strings.guest.askWait(Math.ceil(asking.waitMs / 1000)) : '';
    }
    return;
  }
  const asking = view.requests[0] ?? null;
  card.dataset.id = asking ? asking.id : '';
  show(card, !!asking);
  const choices = $('guest-choices');
  const choicesKey = JSON.stringify(guest.choices);
  if (choices.dataset.key !== choicesKey) {
    choices.dataset.key = choicesKey;
    choices.replaceChildren(...(guest.choices ?? []).map((number) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'secondary number';
      button.textContent = String(number);
      button.addEventListener('click', () => call('pick_number', { number }));
      return button;
    }));
  }
  show($('guest-numbers'), guest.choices != null);
  show($('guest-view'), !!guest.matched);
  $('guest-view').disabled = offline;

  const controlAsk = guest.controlAsk;
  const asked = controlAsk != null && view.participants.length > 0;
  show(ask, asked);
  if (asked) {
    $('control-ask-heading').textContent = strings.guest.askHeading;
    show($('control-ask-text'), true);
    allow.disabled = controlAsk > 0 || offline;
    show(waitLine, controlAsk > 0);
    waitLine.textContent = controlAsk > 0 ? strings.guest.askWait(Math.ceil(controlAsk / 1000)) : '';
  }
  show(time, guest.secondsLeft != null);
  time.textContent = guest.secondsLeft != null ? strings.guest.timeLeft(Math.ceil(guest.secondsLeft / 60)) : '';
}

function renderAsked(view, kind) {
  const asked = view[kind];
  const texts = strings[kind];
  const state = memory.ask[kind];
  show($(`${kind}-box`), asked.asking != null || asked.granted.length > 0);
  const question = $(`${kind}-question`);
  show(question, asked.asking != null);
  if (asked.asking) {
    const key = `${asked.asking.id}:${asked.askingWith}`;
    if (key !== state.key) {
      state.key = key;
      state.id = asked.asking.id;
      const allow = $(`${kind}-allow`);
      allow.disabled = true;
      enableLater(allow, SAVE_AFTER_MS, () => state.key === key);
      $(`${kind}-title`).textContent = texts.asks(technicianName(asked.asking.name), asked.askingWith);
    }
  } else {
    state.key = null;
    state.id = null;
  }
  const granted = asked.granted.length > 0;
  show($(`${kind}-status`), granted);
  show($(`${kind}-stop`), granted);
  $(`${kind}-status`).textContent = granted ? texts.now(asked.granted, asked.with) : '';
}

function personName(view, id) {
  const person = view.participants.find((p) => p.id === id) ?? view.requests.find((p) => p.id === id);
  return person ? technicianName(person.name) : strings.files.someone;
}

function renderFiles(view, offline) {
  const files = view.files;
  const f = strings.files;
  show($('files-box'), files.asking != null || files.transfers.length > 0 || files.canSendTo.length > 0);

  const question = $('file-question');
  show(question, files.asking != null);
  if (files.asking) {
    const asking = files.asking;
    if (asking.key !== memory.fileKey) {
      const key = asking.key;
      memory.fileKey = key;
      const save = $('file-save');
      save.disabled = true;
      enableLater(save, SAVE_AFTER_MS, () => memory.fileKey === key);
    }
    $('file-title').textContent = f.asks(personName(view, asking.from));
    $('file-detail').textContent = f.detail(asking.name, formatSize(asking.size));
    show($('file-program'), !!asking.program);
    $('file-save').className = asking.program ? 'secondary' : 'primary';
    $('file-decline').className = asking.program ? 'primary' : 'secondary';
  } else {
    memory.fileKey = null;
  }

  show($('file-send'), files.canSendTo.length > 0);
  const select = $('file-target');
  const targetsKey = JSON.stringify(files.canSendTo);
  if (select.dataset.key !== targetsKey) {
    select.dataset.key = targetsKey;
    select.replaceChildren(...files.canSendTo.map((id) => {
      const option = document.createElement('option');
      option.value = id;
      option.textContent = personName(view, id);
      return option;
    }));
  }
  $('file-choose').disabled = offline;

  $('file-list').replaceChildren(...files.transfers.map((line) => {
    const row = $('file-template').content.firstElementChild.cloneNode(true);
    fillTexts(row);
    row.dataset.key = line.key;
    row.querySelector('.transfer-name').textContent = line.name;
    const who = personName(view, line.with);
    const named = f.state[line.state];
    const state = line.state === 'moving'
      ? f.moving(formatSize(line.done), formatSize(line.size))
      : typeof named === 'function' ? named(files.folder ?? null) : (named ?? '');
    row.querySelector('.transfer-state').textContent = ` · ${line.incoming ? f.from(who) : f.to(who)} · ${state}`;
    const cancel = row.querySelector('.transfer-cancel');
    show(cancel, line.state === 'moving' || (!line.incoming && line.state === 'waiting'));
    cancel.setAttribute('aria-label', f.cancelLabel(line.name));
    cancel.addEventListener('click', () => call('file_cancel', { key: line.key }));
    return row;
  }));
  show($('file-open-folder'), files.transfers.some((line) => line.incoming && line.state === 'saved'));
}

// Fills a line's item; only what differs is written, so that a line that stays the same makes no
// change a screen reader could read out again.
function fillChatItem(item, line) {
  const c = strings.chat;
  const put = (element, text) => { if (element.textContent !== text) element.textContent = text; };
  item.dataset.key = line.key;
  item.dataset.pending = String(!!line.pending);
  item.classList.toggle('chat-mine', !!line.mine);
  put(item.querySelector('.chat-from'), line.mine ? c.you : technicianName(line.from));
  put(item.querySelector('.chat-time'), line.pending ? c.sending : line.sentAtMs == null ? '' : clockTime(line.sentAtMs));
  put(item.querySelector('.chat-text'), line.text);
  return item;
}

function chatItem(line) {
  const item = document.createElement('li');
  const head = document.createElement('div');
  head.className = 'chat-head';
  const from = document.createElement('span');
  from.className = 'chat-from';
  const time = document.createElement('span');
  time.className = 'chat-time muted';
  head.append(from, time);
  const text = document.createElement('div');
  text.className = 'chat-text';
  item.append(head, text);
  return fillChatItem(item, line);
}

// Puts `lines` after `kept` (the log's item they follow, or null for the start), reusing the items
// in `stale` (the log's items after `kept`): a line already shown keeps its item, and the person's
// line, once sent, takes over the item of its "sending…" line. The live log then hears each line
// once, when it first shows; a line's time changing in place is not read again.
function placeChatLines(log, kept, stale, lines) {
  const byKey = new Map(stale.map((item) => [item.dataset.key, item]));
  const keys = new Set(lines.map((line) => line.key));
  const used = new Set();
  const items = lines.map((line) => {
    let item = byKey.get(line.key);
    if (item && used.has(item)) item = undefined;
    if (!item && line.mine && !line.pending) {
      item = stale.find((old) => old.dataset.pending === 'true' && !used.has(old) && !keys.has(old.dataset.key)
        && old.querySelector('.chat-text').textContent === line.text);
    }
    if (!item) return chatItem(line);
    used.add(item);
    return fillChatItem(item, line);
  });
  for (const item of stale) if (!used.has(item)) item.remove();
  let before = kept;
  for (const item of items) {
    const next = before ? before.nextElementSibling : log.firstElementChild;
    if (next !== item) log.insertBefore(item, next);
    before = item;
  }
}

// The log follows the lines. get_view gives them all; a "view" event gives only how they changed
// since the View published before it (chat.edit), which applies when the log holds exactly that
// earlier revision. Otherwise (the page came late, or missed an event) the whole list is fetched.
function updateChatLog(chat) {
  const log = $('chat-log');
  const revision = chat.revision ?? null;
  if (revision !== null && (memory.chatWanted === null || revision > memory.chatWanted)) memory.chatWanted = revision;
  const edit = chat.edit ?? null;
  // Revisions only grow: an edit to what the log already holds, or older, changes nothing.
  if (revision !== null && memory.chatRevision !== null && revision <= memory.chatRevision) return;
  const before = log.childElementCount;
  let grew;
  if (edit) {
    if (memory.chatRevision === null || edit.base !== memory.chatRevision) {
      fetchChat();
      return;
    }
    for (let n = 0; n < edit.drop && log.firstElementChild; n += 1) log.firstElementChild.remove();
    const items = [...log.children];
    const keep = Math.min(edit.keep, items.length);
    const stale = items.slice(keep);
    placeChatLines(log, keep > 0 ? items[keep - 1] : null, stale, chat.lines);
    grew = chat.lines.length > stale.length;
    delete log.dataset.key;
  } else {
    const key = JSON.stringify(chat.lines.map((line) => [line.key, line.pending]));
    if (revision === null && log.dataset.key === key) return;
    log.dataset.key = key;
    placeChatLines(log, null, [...log.children], chat.lines);
    grew = chat.lines.length > before;
  }
  memory.chatRevision = revision;
  if (grew) log.scrollTop = log.scrollHeight;
}

function fetchChat() {
  const bridge = shell();
  if (!bridge || memory.chatFetching) return;
  memory.chatFetching = true;
  Promise.resolve(bridge.invoke('get_view', {})).then((view) => {
    memory.chatFetching = false;
    const chat = view?.chat;
    if (!chat || !Array.isArray(chat.lines)) return;
    updateChatLog({ ...chat, edit: null });
    if (memory.view) renderChatFrame(memory.view);
    // An event newer than the answer came meanwhile: its lines are fetched too.
    const behind = memory.chatWanted !== null && (memory.chatRevision === null || memory.chatRevision < memory.chatWanted);
    if (chat.revision != null && behind) fetchChat();
  }).catch(() => { memory.chatFetching = false; });
}

// Everything of the chat but its lines, after them.
function renderChatFrame(view) {
  const chat = view.chat;
  const c = strings.chat;
  const offline = view.phase === 'reconnecting';
  const waiting = offline && !view.guest;
  const count = $('chat-log').childElementCount;
  show($('chat-box'), chat.available || count > 0 || waiting);
  show($('chat-empty'), count === 0);
  show($('chat-log'), count > 0);
  const dropped = Number(chat.dropped) || 0;
  const droppedLine = $('chat-dropped');
  show(droppedLine, dropped > 0);
  droppedLine.dataset.count = String(dropped);
  droppedLine.textContent = dropped > 0 ? c.dropped(dropped) : '';
  const notice = $('chat-notice');
  const noticeText = chat.notice ? c.notice[chat.notice] : waiting ? c.offline : null;
  show(notice, !!noticeText);
  notice.textContent = noticeText ?? '';
  $('chat-draft').disabled = !chat.available;
  $('chat-send').disabled = !chat.available;
}

function renderChat(view) {
  updateChatLog(view.chat);
  renderChatFrame(view);
}

// Why the screen is not shared, and what the person can do; hidden while it is shared.
function renderShareFailure(view) {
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

function renderEnded(view) {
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

// ---- announcing and focus ----

function questions(view) {
  const list = [];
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
  if (fresh.length > 0) $('live').textContent = fresh.join(' ');
  memory.said = new Set(current.map(([key]) => key));
}

function moveFocus(view) {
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

// ---- one render ----

function render(view) {
  if (!view || typeof view !== 'object' || !SCREENS[view.phase]) return;
  memory.view = view;
  const screen = SCREENS[view.phase];
  const screenChanged = screen !== memory.screen;
  const place = screenChanged ? null : focusPlace();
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
    $('screens').scrollTop = 0;
    moveFocus(view);
  } else {
    restoreFocus(place);
  }
}

// ---- the customer's choices ----

function attach() {
  for (const type of ['click', 'keydown']) {
    document.addEventListener(type, (event) => { memory.pressed = event.target; }, true);
  }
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

  const askingGuest = () => $('guest-card').dataset.id;
  click('guest-deny', () => call('decide', { participantId: askingGuest(), allow: false, control: false }));
  click('guest-view', () => call('decide', { participantId: askingGuest(), allow: true, control: false }));
  click('control-allow', () => call('guest_answer', { allow: true }));
  click('control-deny', () => call('guest_answer', { allow: false }));

  for (const kind of ['recording', 'sound']) {
    const answer = `${kind}_answer`;
    click(`${kind}-allow`, () => call(answer, { by: memory.ask[kind].id, allow: true }));
    click(`${kind}-deny`, () => call(answer, { by: memory.ask[kind].id, allow: false }));
    click(`${kind}-stop`, () => call(`stop_${kind}`, {}));
  }

  click('file-save', () => call('file_answer', { key: memory.fileKey, save: true }));
  click('file-decline', () => call('file_answer', { key: memory.fileKey, save: false }));
  click('file-choose', () => {
    const to = $('file-target').value;
    if (to) call('file_send', { to });
  });
  click('file-open-folder', () => call('file_open_folder', {}));
  $('clipboard-switch').addEventListener('change', (event) => call('share_clipboard', { on: event.target.checked }));

  const draft = $('chat-draft');
  const sendChat = () => {
    if (draft.disabled || draft.value.trim() === '') return;
    const text = draft.value;
    // A refused line goes back into an empty box, for the person to read and send or delete.
    call('send_chat', { text }, () => { if (draft.value === '') draft.value = text; });
    draft.value = '';
  };
  $('chat-form').addEventListener('submit', (event) => {
    event.preventDefault();
    sendChat();
  });
  draft.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    sendChat();
  });

  click('end-button', () => {
    if ($('end-button').dataset.closes === 'true') window.close();
    else call('end_session', {});
  });
  click('ended-close', () => window.close());

  // The report dialog: a reason, then whether the technician may see it.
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
