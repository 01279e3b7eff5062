// The cards that ask the person: a technician's request to see the screen (with the organization,
// its branding and the choice of view or control), a guest's request, and the ask for control.
import { strings } from '../strings.js';
import { $, show, scrollToTop, shell, call, memory, refusedForInput, tellRefused, fillTexts, plural, setBadge, enableLater,
  technicianName, organizationName, SAVE_AFTER_MS } from './common.js';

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

// A card's answers stick to the window's bottom edge (app.css): a control of the card that takes
// the focus is scrolled clear of the row's real height, which grows when its buttons stack in a
// narrow or zoomed window.
const answerRows = new ResizeObserver((entries) => {
  for (const entry of entries) {
    const card = entry.target.closest('.request');
    if (card) card.style.setProperty('--answers-height', `${Math.ceil(entry.target.getBoundingClientRect().height)}px`);
  }
});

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
  answerRows.observe(card.querySelector('.actions'));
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
export function renderRequests(view, offline) {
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
  for (const card of before) {
    if (kept.includes(card)) continue;
    answerRows.unobserve(card.querySelector('.actions'));
    card.remove();
  }
  kept.forEach((card, n) => { if (n < before.indexOf(card)) waitToAllow(card, offline); });
  box.append(...added);
  const fresh = added.filter((card) => !memory.requesters.has(card.dataset.id));
  for (const card of added) memory.requesters.add(card.dataset.id);
  // Answered: the person's row with the check code to compare is at the top.
  const answered = before.some((card) => !wanted.has(card.dataset.id) && view.participants.some((p) => p.id === card.dataset.id));
  if (answered || (kept.length === 0 && fresh.length > 0)) scrollToTop();
}

export function renderGuestAndControl(view, offline) {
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

export function attachRequests() {
  const click = (id, handler) => $(id).addEventListener('click', handler);
  const askingGuest = () => $('guest-card').dataset.id;
  click('guest-deny', () => call('decide', { participantId: askingGuest(), allow: false, control: false }));
  click('guest-view', () => call('decide', { participantId: askingGuest(), allow: true, control: false }));
  click('control-allow', () => call('guest_answer', { allow: true }));
  click('control-deny', () => call('guest_answer', { allow: false }));
}
