// View fixtures for the support window's page test: a View as the app publishes it, and the
// texts and buttons each one must show.

const access = (view, control) => ({ view, control });

export function person(id, name, { online = true, allowed = access(false, false), effective = access(false, false),
  checkCode = null, noCheckCode = false, checkRenewed = false } = {}) {
  return { id, name, online, allowed, effective, checkCode, noCheckCode, checkRenewed };
}

export function baseView(over = {}) {
  return {
    phase: 'start',
    notice: null,
    organization: null,
    requestedBy: null,
    requests: [],
    participants: [],
    indicator: false,
    controlling: null,
    restrictedTo: null,
    clipboardShared: false,
    clipboardAllowed: false,
    files: { asking: null, transfers: [], canSendTo: [] },
    endedBy: null,
    hotkey: null,
    chat: { available: false, lines: [], notice: null },
    monitors: { count: 1, shown: null, previews: false, windows: [] },
    recording: { asking: null, granted: [], askingWith: false, with: [] },
    sound: { asking: null, granted: [], askingWith: false, with: [] },
    guest: null,
    seeFirst: null,
    shareFailure: null,
    ...over,
  };
}

// A tiny PNG as a data address (one transparent pixel).
export const LOGO = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

export const ACME = {
  name: 'Acme Support',
  verification: 'email',
  email: 'help@acme.test',
  branding: { name: 'Acme', domain: 'acme.test', logo: LOGO, accent: '#1a7f37', accentText: '#ffffff', welcome: 'Welcome to Acme help' },
};
export const BUSINESS = { name: 'Northwind Ltd', verification: 'business', email: null, branding: null };

const HOTKEY = 'Ctrl+Alt+Shift+X';
const DANA = person('p-dana', 'Dana Tech');
const session = (over) => baseView({ phase: 'session', organization: BUSINESS, hotkey: HOTKEY, ...over });
const FOOTER = ['Report & end', 'End session'];
const LEGAL = ['Privacy policy', 'Open-source notices'];

export const GUEST_ID = 'p-guest';

// name, View, texts that must show, the visible buttons in page order, texts that must not show.
export const CASES = [
  {
    name: 'start',
    view: baseView(),
    texts: ['What would you like to do?', 'Velmarquin',
      'Let someone see or use this computer: a technician who gave you a code, or someone you know.',
      'Sign in as a technician to help someone else.'],
    buttons: [
      'Get help', 'Give help',
      'Set up remote access to this computer', ...LEGAL],
    absent: ['End session', 'Velmarquin Ready Help'],
    title: 'Velmarquin',
  },
  {
    name: 'code entry with a wrong code',
    view: baseView({ phase: 'enterCode', notice: 'invalidCode', hotkey: HOTKEY }),
    texts: ['Enter your session code', 'Your technician gave you a 10-digit code. It is valid for 10 minutes.', 'Session code',
      'That code doesn’t work. It may be mistyped, already used, or more than 10 minutes old. Check it with your technician, or ask for a new one.',
      'For family and friends helping you. A business supporting you gives you a code.'],
    buttons: ['Connect', 'No code? Share my screen with someone I know', ...LEGAL, 'Close'],
    absent: ['Press Ctrl+Alt+Shift+X'],
    title: 'Velmarquin Ready Help',
  },
  {
    name: 'code entry, sharing without a code is not available',
    view: baseView({ phase: 'enterCode', notice: 'unavailable' }),
    texts: ['Sharing without a code isn’t available right now. Try again later.'],
    buttons: ['Connect', 'No code? Share my screen with someone I know', ...LEGAL, 'Close'],
    absent: ['That code doesn’t work.'],
  },
  {
    name: 'share question',
    view: baseView({ phase: 'shareQuestion' }),
    texts: ['Before you share your screen', 'Did someone phone you, send you a message, or did a pop-up ask you to do this?'],
    buttons: ['Yes, someone asked me to', 'No, I’m sharing with someone I know', 'Close'],
  },
  {
    name: 'sharing stopped',
    view: baseView({ phase: 'shareStopped' }),
    texts: ['Don’t share your screen', 'This is how scams start.', 'If you’re on a call, hang up.',
      'If it’s someone you know, hang up and call them back on the number you always use. Then start again.'],
    buttons: ['Close'],
  },
  {
    name: 'share code',
    view: baseView({ phase: 'shareCode', hotkey: HOTKEY,
      guest: { code: '012 345 6789', choices: null, matched: false, controlAsk: null, secondsLeft: null } }),
    texts: ['Your code', '012 345 6789', 'Give this code only to someone you know and contacted yourself.',
      'Waiting for them to type it at ', '/connect. It works for 10 minutes.',
      'Press Ctrl+Alt+Shift+X together at any time to end everything.'],
    buttons: ['End session'],
  },
  {
    name: 'connecting without a hotkey',
    view: baseView({ phase: 'connecting' }),
    texts: ['Connecting…', 'No shortcut is available on this computer to end the session. Use the End session button.'],
    buttons: ['End session'],
  },
  {
    name: 'waiting for the technician',
    view: session({ requestedBy: 'Dana Tech' }),
    texts: ['Connected. Waiting for Dana Tech to join…', 'Northwind Ltd', 'Verified business'],
    buttons: FOOTER,
    absent: ['Connection lost'],
  },
  {
    name: 'waiting, nobody named',
    view: session({ organization: null }),
    texts: ['Connected. Waiting for your technician to join…'],
    buttons: FOOTER,
  },
  {
    name: 'who asks, with branding and an e-mail-only organization',
    view: session({ organization: ACME, requests: [DANA] }),
    texts: ['Dana Tech wants to connect to your computer', 'Acme', 'acme.test: Velmarquin has checked that this organization owns this web address.',
      'Acme says: “Welcome to Acme help”', 'From', 'Acme Support', 'help@acme.test', 'Not verified',
      'Velmarquin only knows this organization’s email address. Anyone can create one.',
      'Did someone call, text or email you out of the blue, or say your computer has a problem? Then don’t allow this. Real support teams don’t contact you first, and Velmarquin never will.',
      'What may they do?', 'See my screen', 'See my screen and use my mouse and keyboard'],
    buttons: ['Don’t allow', 'Allow', ...FOOTER],
    absent: ['Connected. Waiting'],
  },
  {
    name: 'who asks, a personal account on two displays',
    view: session({ organization: { name: 'Sam Lee', verification: 'personal', email: 'sam@mail.test', branding: null },
      requests: [DANA], monitors: { count: 2, shown: null, previews: false, windows: [] }, seeFirst: { asking: null } }),
    texts: ['Personal account: not a business',
      'One person’s own account. Velmarquin has only checked their email address. Continue only if you know them and you contacted them.',
      'See my screens (2)', 'They can only see your screen for now. If they need your mouse and keyboard, you’ll be asked separately.'],
    buttons: ['Don’t allow', 'Allow', ...FOOTER],
    absent: ['and use my mouse and keyboard'],
  },
  {
    name: 'who asks, verified domain',
    view: session({ organization: { name: 'Contoso', verification: 'domain', email: null, branding: null }, requests: [DANA] }),
    texts: ['Verified domain', 'Velmarquin has verified that this organization owns its web domain.'],
    buttons: ['Don’t allow', 'Allow', ...FOOTER],
  },
  {
    // The app never sends an empty name, but the page would not show one either.
    name: 'who asks, names that show nothing',
    view: session({ organization: { name: '', verification: 'business', email: null, branding: null },
      requests: [person('p-blank', '')],
      chat: { available: true, notice: null, lines: [
        { key: '1', from: '', mine: false, text: 'Hello', sentAtMs: null, pending: false }] } }),
    texts: ['Unnamed technician wants to connect to your computer', 'Unnamed organization', 'Unnamed technician'],
    buttons: ['Don’t allow', 'Allow', 'Send', ...FOOTER],
  },
  {
    // A name with a hidden character between two letters, as the app marks it.
    name: 'who asks, a verified name that hid a character',
    view: session({ organization: { name: 'Micro\uFFFDsoft Support', verification: 'domain', email: null, branding: null },
      requests: [person('p-x', 'Micro\uFFFDsoft Support')] }),
    texts: ['Micro\uFFFDsoft Support wants to connect to your computer', 'Micro\uFFFDsoft Support', 'Verified domain'],
    buttons: ['Don’t allow', 'Allow', ...FOOTER],
    absent: ['Microsoft'],
  },
  {
    name: 'people connected',
    view: session({
      participants: [
        person('p-dana', 'Dana Tech', { allowed: access(true, true), effective: access(true, true), checkCode: '123 456', checkRenewed: true }),
        person('p-lee', 'Lee', { allowed: access(true, false) }),
        person('p-kim', 'Kim', { online: false, allowed: access(true, false), effective: access(true, false), noCheckCode: true }),
      ],
      restrictedTo: 'p-dana', controlling: 'Dana Tech', indicator: true, clipboardAllowed: true, clipboardShared: true,
    }),
    texts: ['Connected', 'Dana Tech', 'can see your screen and use your mouse and keyboard · only they may control',
      'Check code 123 456 New connection: compare the codes again.', 'can see your screen · waiting for Velmarquin to confirm',
      'can see your screen · disconnected', 'No check code: this connection can’t be checked. If your technician sees a check code, end the session.',
      'To be sure it’s really them, ask them to read you their check code. If it’s different, end the session.',
      'Share clipboard with the technician in control', 'On unless you turn it off.'],
    buttons: ['Let others control too', 'Take back control', 'Remove', 'Allow control', 'Remove', 'Allow control', 'Remove', ...FOOTER],
    absent: ['Connected. Waiting'],
  },
  {
    name: 'the screen not shared: a desktop without screen sharing',
    view: session({
      participants: [person('p-dana', 'Dana Tech', { allowed: access(true, true), effective: access(true, true) })],
      shareFailure: { problem: 'unsupportedDesktop', desktop: 'weston', detail: '' },
    }),
    texts: ['Your screen isn’t being shared', 'Velmarquin can’t share your screen on weston yet.',
      'To share it: end this session, log out, and at the login screen pick “GNOME” or “GNOME on Xorg” (the gear button under your name). Then log in and start Velmarquin again.',
      'Nobody can see or use your computer in this session.', 'Dana Tech', 'connected · your screen isn’t shared'],
    buttons: ['Remove', ...FOOTER],
    absent: ['can see your screen', 'Your computer said', 'Only this person controls', 'Take back control'],
  },
  {
    name: 'the screen not shared for now: the desktop stopped sending it during the session',
    view: session({
      participants: [person('p-dana', 'Dana Tech', { allowed: access(true, true), effective: access(true, true) })],
      captureStopped: { problem: 'captureRefused', desktop: 'GNOME', detail: 'screen cast picture failed (0x00000000)' },
    }),
    texts: ['Your screen isn’t being shared right now', 'GNOME stopped sending your screen to Velmarquin.',
      'Your computer said: “screen cast picture failed (0x00000000)”',
      'Velmarquin keeps trying and shares it again as soon as it can. If it doesn’t come back, end this session and start it again.',
      'Dana Tech', 'can see your screen and use your mouse and keyboard'],
    buttons: ['Only this person controls', 'Take back control', 'Remove', ...FOOTER],
    absent: ['Nobody can see or use your computer in this session.', 'connected · your screen isn’t shared'],
  },
  {
    name: 'the screen not shared: the desktop refused, in its own words',
    view: session({
      participants: [person('p-dana', 'Dana Tech', { online: false, allowed: access(true, false), effective: access(true, false) })],
      shareFailure: { problem: 'captureRefused', desktop: 'GNOME', detail: 'CreateSession failed: Access denied' },
    }),
    texts: ['GNOME didn’t let Velmarquin share your screen.', 'Your computer said: “CreateSession failed: Access denied”',
      'End this session, log out and log in again, then try again. If it happens again, pick “GNOME on Xorg” at the login screen.',
      'connected · your screen isn’t shared · disconnected'],
    buttons: ['Remove', ...FOOTER],
    absent: ['can see your screen', 'Allow control'],
  },
  {
    name: 'clipboard turned off by the organization, two displays',
    view: session({ participants: [person('p-dana', 'Dana Tech', { allowed: access(true, false), effective: access(true, false) })],
      monitors: { count: 2, shown: null, previews: false, windows: [] }, clipboardAllowed: false }),
    texts: ['can see your screens', "The technician's organization has turned clipboard sharing off."],
    buttons: ['Allow control', 'Remove', ...FOOTER],
  },
  {
    name: 'a personal-account technician asks for control',
    view: session({ participants: [person('p-dana', 'Dana Tech', { allowed: access(true, false), effective: access(true, false) })],
      seeFirst: { asking: { id: 'p-dana', name: 'Dana Tech', waitMs: 3200 } } }),
    texts: ['Let Dana Tech use your mouse and keyboard?', 'You can answer in 4 seconds.'],
    buttons: ['Don’t allow', 'Allow', 'Allow control', 'Remove', ...FOOTER],
    disabled: ['#control-allow'],
  },
  {
    name: 'a guest before the number is picked',
    view: session({ organization: null, requests: [person(GUEST_ID, 'guest-7')],
      guest: { code: '012 345 6789', choices: [12, 47, 83], matched: false, controlAsk: null, secondsLeft: 600 } }),
    texts: ['Someone without a Velmarquin account wants to see your screen', 'Nobody has checked who this is. Velmarquin doesn’t know them.',
      'Only go on if this is the person you contacted yourself. If someone called you, end this now.',
      'Ask them which number their screen shows, then pick that one. A wrong number ends the session.', 'Ends in 10 minutes'],
    buttons: ['12', '47', '83', 'Don’t allow', ...FOOTER],
    absent: ['guest-7', 'Let them see my screen'],
  },
  {
    name: 'a guest after the right number',
    view: session({ organization: null, requests: [person(GUEST_ID, 'guest-7')],
      guest: { code: null, choices: null, matched: true, controlAsk: null, secondsLeft: 30 } }),
    texts: ['Someone without a Velmarquin account wants to see your screen', 'Ends in less than a minute'],
    buttons: ['Don’t allow', 'Let them see my screen', ...FOOTER],
    absent: ['Ask them which number'],
  },
  {
    name: 'a guest asks for control',
    view: session({ organization: null, participants: [person(GUEST_ID, 'guest-7', { allowed: access(true, false), effective: access(true, false) })],
      guest: { code: null, choices: null, matched: true, controlAsk: 1500, secondsLeft: null } }),
    texts: ['They’re asking to use your mouse and keyboard', 'They could then open anything on this computer', 'You can answer in 2 seconds.',
      'Someone without an account', 'can see your screen'],
    buttons: ['Don’t allow', 'Allow', 'Remove', ...FOOTER],
    absent: ['guest-7', 'Share clipboard'],
    disabled: ['#control-allow'],
  },
  {
    name: 'recording asked, sound on',
    view: session({ participants: [person('p-dana', 'Dana Tech', { allowed: access(true, true), effective: access(true, true) }),
      person('p-lee', 'Lee', { allowed: access(true, false), effective: access(true, false) })],
    recording: { asking: { id: 'p-dana', name: 'Dana Tech' }, granted: [], askingWith: true, with: [] },
    sound: { asking: null, granted: ['Dana Tech', 'Lee'], askingWith: false, with: [] } }),
    texts: ['Recording', 'Dana Tech wants to record this session, with the sound they hear from your computer',
      'The recording is a video of what they see of your screen', 'Sound', "Dana Tech, Lee can hear your computer's sound"],
    buttons: ['Only this person controls', 'Take back control', 'Remove', 'Allow control', 'Remove', 'Don’t allow', 'Allow', 'Stop sound', ...FOOTER],
  },
  {
    name: 'recording on, sound asked',
    view: session({ participants: [person('p-dana', 'Dana Tech', { allowed: access(true, false), effective: access(true, false) })],
      recording: { asking: null, granted: ['Dana Tech'], askingWith: false, with: ['Dana Tech'] },
      sound: { asking: { id: 'p-dana', name: 'Dana Tech' }, granted: [], askingWith: true, with: [] } }),
    texts: ['Dana Tech is recording this session, Dana Tech with its sound',
      "Dana Tech wants to hear your computer's sound, and is recording this session: the sound will be in the recording"],
    buttons: ['Allow control', 'Remove', 'Stop recording', 'Don’t allow', 'Allow', ...FOOTER],
  },
  {
    name: 'files',
    view: session({ participants: [person('p-dana', 'Dana Tech', { allowed: access(true, false), effective: access(true, false) })],
      files: {
        asking: { key: 'f-1', from: 'p-dana', name: 'setup.exe', size: 1536, program: true },
        transfers: [
          { key: 't-1', with: 'p-dana', incoming: true, name: 'notes.txt', size: 2048, done: 1024, state: 'moving' },
          { key: 't-2', with: 'p-gone', incoming: false, name: 'photo.png', size: 10, done: 0, state: 'waiting' },
          { key: 't-3', with: 'p-dana', incoming: true, name: 'log.txt', size: 5 * 1024 * 1024, done: 5 * 1024 * 1024, state: 'saved' },
          { key: 't-4', with: 'p-dana', incoming: false, name: 'old.txt', size: 3, done: 0, state: 'failed' },
        ],
        canSendTo: ['p-dana'],
        folder: '/home/ada/Downloads/Velmarquin',
      } }),
    texts: ['Files', 'Dana Tech wants to send you a file', 'setup.exe (1.5 KB)',
      'This is a program. Only save it if you asked for it, and never run a program because a caller told you to.',
      'notes.txt · From Dana Tech · 1.0 KB of 2.0 KB', 'photo.png · To a technician · Waiting for an answer',
      'log.txt · From Dana Tech · Saved in /home/ada/Downloads/Velmarquin', 'old.txt · To Dana Tech · Didn’t arrive', 'Send a file to'],
    buttons: ['Allow control', 'Remove', 'Decline', 'Save to Downloads', 'Choose a file…', 'Cancel', 'Cancel', 'Open the folder', ...FOOTER],
  },
  {
    name: 'chat',
    view: session({ participants: [person('p-dana', 'Dana Tech', { allowed: access(true, false), effective: access(true, false) })],
      chat: { available: true, notice: 'tooFast', dropped: 4, lines: [
        { key: '1', from: 'Dana Tech', mine: false, text: 'Hello, can you see my message?', sentAtMs: Date.UTC(2026, 0, 2, 9, 5), pending: false },
        { key: 'pending:c-1', from: '', mine: true, text: 'Yes', sentAtMs: null, pending: true },
      ] } }),
    texts: ['Chat', 'Hello, can you see my message?', 'You', 'sending…', 'Yes',
      '4 messages weren’t shown: they came in too fast.',
      'You’re sending messages too fast. Wait a few seconds, then try again.'],
    buttons: ['Allow control', 'Remove', 'Send', ...FOOTER],
    absent: ['Messages with your technician show here.'],
  },
  {
    name: 'chat without lines',
    view: session({ chat: { available: true, notice: null, lines: [] } }),
    texts: ['Messages with your technician show here.'],
    buttons: ['Send', ...FOOTER],
  },
  {
    name: 'reconnecting',
    view: session({ phase: 'reconnecting', participants: [person('p-dana', 'Dana Tech', { allowed: access(true, false), effective: access(true, false) })] }),
    texts: ['Connection lost. Reconnecting…', 'You can chat again once reconnected.'],
    buttons: ['Allow control', 'Remove', 'Send', ...FOOTER],
    disabled: ['#chat-send', '#chat-draft'],
  },
];

// endedBy, guest session, the reason line, whether the safety line shows, the next-step line.
const SAFE = 'Nobody can see or use your computer now.';
const AGAIN = 'If you still need help, ask your technician for a new code.';
const GUEST_AGAIN = 'To share again, open Velmarquin, choose Get help, then No code? Share my screen with someone I know.';
export const ENDED = [
  ['you', false, 'You ended the session. Nobody can see or use your computer.', false, null],
  ['reported', false, 'You ended the session and reported it. Nobody can see or use your computer. Thank you: we review every report.', false, null],
  ['technician', false, 'Your technician ended the session.', true, AGAIN],
  ['codeExpired', false, 'The code expired before the session started.', true, AGAIN],
  ['connectionLost', false, 'The connection was lost and the session ended.', true, AGAIN],
  ['revoked', false, 'The session was ended by the technician’s organization.', true, null],
  ['organizationSuspended', false, 'The technician’s organization has been suspended. The session ended.', true, null],
  ['expired', false, 'The session reached its time limit.', true, AGAIN],
  ['wrongNumber', true, 'That wasn’t the number on their screen, so the session ended. Nothing was shared. If you were told which number to pick, someone else may have had your code.', false, null],
  [null, false, 'The session is over.', true, null],
  ['revoked', true, 'The session was ended.', true, GUEST_AGAIN],
  ['technician', true, 'The person helping you left.', true, GUEST_AGAIN],
  [null, true, 'The session is over.', true, GUEST_AGAIN],
  ['you', true, 'You ended the session. Nobody can see or use your computer.', false, null],
].map(([endedBy, guest, reason, safe, next]) => ({
  endedBy, reason, safe: safe ? SAFE : null, next,
  view: baseView({ phase: 'ended', endedBy, organization: guest ? null : BUSINESS,
    guest: guest ? { code: null, choices: null, matched: false, controlAsk: null, secondsLeft: null } : null }),
}));
