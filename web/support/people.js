// The people in the session and what they may do: each person's row (check code, control, only
// them, remove), the shared clipboard, and the recording and sound they asked for.
import { strings } from '../strings.js';
import { $, show, call, memory, now, fillTexts, plural, enableLater, technicianName, SAVE_AFTER_MS } from './common.js';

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

export function renderPeople(view, offline) {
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

export function renderAsked(view, kind) {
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

export function attachPeople() {
  const click = (id, handler) => $(id).addEventListener('click', handler);
  for (const kind of ['recording', 'sound']) {
    const answer = `${kind}_answer`;
    click(`${kind}-allow`, () => call(answer, { by: memory.ask[kind].id, allow: true }));
    click(`${kind}-deny`, () => call(answer, { by: memory.ask[kind].id, allow: false }));
    click(`${kind}-stop`, () => call(`stop_${kind}`, {}));
  }

  $('clipboard-switch').addEventListener('change', (event) => call('share_clipboard', { on: event.target.checked }));
}
