// Every text of the support window and the indicator bar, by group; the groups follow the parts
// of the View. A value is a text, or a small function of named values that returns one. The native
// side sends values (names, enumeration strings, numbers), never sentences. Lists of names are
// joined with ", ".

// The public page where the person helping types a share code. The build sets it from the
// public site setting (VQ_PUBLIC_SITE_URL), which also gives the privacy page's address.
export const connectPage = 'velmarquin.example/connect';

const list = (names) => (Array.isArray(names) ? names.join(', ') : String(names ?? ''));
const count = (names) => (Array.isArray(names) ? names.length : names ? 1 : 0);
const verb = (names) => (count(names) > 1 ? 'are' : 'is');

// "Display 2", "Displays 1 and 3 of 4": the ids once each, ascending.
function displays(ids, of) {
  const unique = [...new Set(ids)].sort((a, b) => a - b);
  let text = '';
  if (unique.length === 1) text = `Display ${unique[0]}`;
  else if (unique.length > 1) text = `Displays ${unique.slice(0, -1).join(', ')} and ${unique[unique.length - 1]}`;
  if (of !== null && of !== undefined) text += ` of ${of}`;
  return text;
}

function freeze(group) {
  for (const value of Object.values(group)) if (value && typeof value === 'object') freeze(value);
  return Object.freeze(group);
}

export const strings = freeze({
  title: 'Velmarquin Ready Help',
  connecting: 'Connecting…',
  privacy: 'Privacy policy',
  notices: 'Open-source notices',
  brandDomain: (domain) => `${domain}: Velmarquin has checked that this organization owns this web address.`,
  brandSays: (name, text) => `${name} says: “${text}”`,
  waiting: (name) => `Connected. Waiting for ${name} to join…`,
  waitingNoName: 'Connected. Waiting for your technician to join…',
  reconnecting: 'Connection lost. Reconnecting…',
  hotkey: (keys) => `Press ${keys} together at any time to end everything.`,
  noHotkey: 'No shortcut is available on this computer to end the session. Use the End session button.',
  end: 'End session',
  closeApp: 'Close',
  // What the person sent in their own name (an answer, a chat line, a file picked) that the app
  // refused because the technician's mouse or keys were in use just then.
  inputRefused: 'That didn’t count: your technician was using your mouse or keyboard just then, so it may not have been you. If it was you, try again.',
  unnamed: {
    technician: 'Unnamed technician',
    organization: 'Unnamed organization',
  },
  start: {
    title: 'Velmarquin',
    heading: 'What would you like to do?',
    getHelp: 'Get help',
    getHelpText: 'Let someone see or use this computer: a technician who gave you a code, or someone you know.',
    giveHelp: 'Give help',
    giveHelpText: 'Sign in as a technician to help someone else.',
    thisComputer: 'Set up remote access to this computer',
  },
  enterCode: {
    heading: 'Enter your session code',
    help: 'Your technician gave you a 10-digit code. It is valid for 10 minutes.',
    label: 'Session code',
    submit: 'Connect',
    share: 'No code? Share my screen with someone I know',
    shareHelp: 'For family and friends helping you. A business supporting you gives you a code.',
  },
  share: {
    questionHeading: 'Before you share your screen',
    question: 'Did someone phone you, send you a message, or did a pop-up ask you to do this?',
    someoneAsked: 'Yes, someone asked me to',
    nobodyAsked: 'No, I’m sharing with someone I know',
    stoppedHeading: 'Don’t share your screen',
    stopped: 'This is how scams start. Real support teams, banks and companies like Microsoft never call, message or pop up asking you to share your screen.',
    stoppedCall: 'If you’re on a call, hang up. If a pop-up won’t close, restart your computer. Nothing has been shared. You can close this window.',
    stoppedFamily: 'If it’s someone you know, hang up and call them back on the number you always use. Then start again.',
    codeHeading: 'Your code',
    advice: 'Give this code only to someone you know and contacted yourself. Never to someone who called you, messaged you, or a pop-up.',
    wait: `Waiting for them to type it at ${connectPage}. It works for 10 minutes.`,
  },
  guest: {
    name: 'Someone without an account',
    heading: 'Someone without a Velmarquin account wants to see your screen',
    unverified: 'Nobody has checked who this is. Velmarquin doesn’t know them.',
    scam: 'Only go on if this is the person you contacted yourself. If someone called you, end this now.',
    numberQuestion: 'Ask them which number their screen shows, then pick that one. A wrong number ends the session.',
    view: 'Let them see my screen',
    deny: 'Don’t allow',
    askHeading: 'They’re asking to use your mouse and keyboard',
    askText: 'They could then open anything on this computer, including your email and bank, and install programs. Only allow this for someone you know and trust.',
    askAllow: 'Allow',
    askDeny: 'Don’t allow',
    askWait: (s) => (Number(s) === 1 ? 'You can answer in 1 second.' : `You can answer in ${s} seconds.`),
    timeLeft: (minutes) => (minutes <= 1 ? 'Ends in less than a minute' : `Ends in ${minutes} minutes`),
  },
  notice: {
    invalidCode: 'That code doesn’t work. It may be mistyped, already used, or more than 10 minutes old. Check it with your technician, or ask for a new one.',
    rateLimited: 'Too many attempts from this network. Wait a few minutes, then try again.',
    cannotReach: 'Can’t reach Velmarquin. Check your internet connection and try again.',
    refused: 'This session isn’t available any more. Ask your technician for a new code.',
    updateNeeded: 'This copy of Velmarquin is out of date. Download it again from your technician’s link.',
    notConfigured: 'This copy of Velmarquin isn’t set up correctly. Download it again from your technician’s link.',
    unavailable: 'Sharing without a code isn’t available right now. Try again later.',
    shareRefused: 'Sharing didn’t start. Try again with “No code? Share my screen with someone I know”.',
    shareUpdateNeeded: `This copy of Velmarquin is out of date. Download it again from ${connectPage}.`,
    shareNotConfigured: `This copy of Velmarquin isn’t set up correctly. Download it again from ${connectPage}.`,
  },
  verification: {
    business: 'Verified business',
    domain: 'Verified domain',
    email: 'Not verified',
    personal: 'Personal account: not a business',
    unknown: 'Not verified',
  },
  verificationHelp: {
    business: 'Velmarquin has verified this business.',
    domain: 'Velmarquin has verified that this organization owns its web domain.',
    email: 'Velmarquin only knows this organization’s email address. Anyone can create one.',
    personal: 'One person’s own account. Velmarquin has only checked their email address. Continue only if you know them and you contacted them.',
    unknown: 'Velmarquin hasn’t verified who this organization is.',
  },
  controlAsk: {
    seeFirst: 'They can only see your screen for now. If they need your mouse and keyboard, you’ll be asked separately.',
    heading: (name) => `Let ${name} use your mouse and keyboard?`,
  },
  request: {
    heading: (name) => `${name} wants to connect to your computer`,
    from: 'From',
    scam: 'Did someone call, text or email you out of the blue, or say your computer has a problem? Then don’t allow this. Real support teams don’t contact you first, and Velmarquin never will.',
    view: 'See my screen',
    control: 'See my screen and use my mouse and keyboard',
    viewScreens: (count) => `See my screens (${count})`,
    controlScreens: (count) => `See my screens (${count}) and use my mouse and keyboard`,
    legend: 'What may they do?',
    allow: 'Allow',
    deny: 'Don’t allow',
  },
  // The screen cannot be shared (the View's shareFailure): why, in the system's own words, and
  // what the person can do about it.
  shareFailure: {
    heading: 'Your screen isn’t being shared',
    unsupportedDesktop: (desktop) => `Velmarquin can’t share your screen on ${desktop} yet.`,
    captureRefused: (desktop) => `${desktop || 'Your desktop'} didn’t let Velmarquin share your screen.`,
    noDisplay: 'Velmarquin couldn’t find a screen to share.',
    notStarted: 'Velmarquin couldn’t start sharing your screen.',
    detail: (text) => `Your computer said: “${text}”`,
    todo: {
      unsupportedDesktop: 'To share it: end this session, log out, and at the login screen pick “GNOME” or “GNOME on Xorg” (the gear button under your name). Then log in and start Velmarquin again.',
      captureRefused: 'End this session, log out and log in again, then try again. If it happens again, pick “GNOME on Xorg” at the login screen.',
      noDisplay: 'End this session and start Velmarquin again from your desktop.',
      notStarted: 'End this session, close Velmarquin and start it again.',
    },
    safe: 'Nobody can see or use your computer in this session.',
    connected: 'connected · your screen isn’t shared',
    // The capture stopped during the session (the View's captureStopped): the technicians stay
    // connected and can still use the computer; the picture comes back by itself.
    stopped: {
      heading: 'Your screen isn’t being shared right now',
      reason: (desktop) => `${desktop || 'Your desktop'} stopped sending your screen to Velmarquin.`,
      todo: 'Velmarquin keeps trying and shares it again as soon as it can. If it doesn’t come back, end this session and start it again.',
    },
  },
  participants: {
    heading: 'Connected',
    canView: 'can see your screen',
    canControl: 'can see your screen and use your mouse and keyboard',
    canViewScreens: 'can see your screens',
    canControlScreens: 'can see your screens and use your mouse and keyboard',
    pending: 'waiting for Velmarquin to confirm',
    offline: 'disconnected',
    stopControl: 'Take back control',
    allowControl: 'Allow control',
    onlyThem: 'Only this person controls',
    everyone: 'Let others control too',
    onlyOne: 'only they may control',
    remove: 'Remove',
    checkCode: (code) => `Check code ${code}`,
    noCheckCode: 'No check code: this connection can’t be checked. If your technician sees a check code, end the session.',
    checkRenewed: 'New connection: compare the codes again.',
    checkHelp: 'To be sure it’s really them, ask them to read you their check code. If it’s different, end the session.',
  },
  recording: {
    heading: 'Recording',
    asks: (who, withSound) => (withSound
      ? `${who} wants to record this session, with the sound they hear from your computer`
      : `${who} wants to record this session`),
    detail: 'The recording is a video of what they see of your screen, saved on their computer. You can stop it at any time.',
    allow: 'Allow',
    deny: 'Don’t allow',
    now: (names, withSound) => `${list(names)} ${verb(names)} recording this session`
      + (count(withSound) ? `, ${list(withSound)} with its sound` : ''),
    stop: 'Stop recording',
  },
  sound: {
    heading: 'Sound',
    asks: (who, recorded) => (recorded
      ? `${who} wants to hear your computer's sound, and is recording this session: the sound will be in the recording`
      : `${who} wants to hear your computer's sound`),
    detail: 'They will hear everything your computer plays: calls, videos and anything else. Not your microphone. You can stop it at any time.',
    allow: 'Allow',
    deny: 'Don’t allow',
    now: (names, recorded) => `${list(names)} can hear your computer's sound`
      + (count(recorded) ? `, ${list(recorded)} also recording it` : ''),
    stop: 'Stop sound',
  },
  files: {
    heading: 'Files',
    asks: (who) => `${who} wants to send you a file`,
    detail: (name, size) => `${name} (${size})`,
    program: 'This is a program. Only save it if you asked for it, and never run a program because a caller told you to.',
    save: 'Save to Downloads',
    decline: 'Decline',
    sendTo: 'Send a file to',
    send: 'Choose a file…',
    pickRefused: 'That file wasn’t sent: your technician was using your keyboard or mouse while the Open dialog was open, so the file picked may not be the one you chose. Choose it again.',
    openFolder: 'Open the folder',
    cancel: 'Cancel',
    cancelLabel: (name) => `Cancel ${name}`,
    from: (who) => `From ${who}`,
    to: (who) => `To ${who}`,
    someone: 'a technician',
    state: {
      waiting: 'Waiting for an answer',
      // The folder is the app's own: where this computer saves received files.
      saved: (folder) => (folder ? `Saved in ${folder}` : 'Saved'),
      sent: 'Sent',
      declined: 'Declined',
      cancelled: 'Cancelled',
      failed: 'Didn’t arrive',
    },
    moving: (done, size) => `${done} of ${size}`,
  },
  clipboard: {
    label: 'Share clipboard with the technician in control',
    help: 'On unless you turn it off. What you copy from now on goes to the technician who is using your mouse and keyboard, and they can paste to you. What you copied before the session is never sent.',
    notAllowed: 'The technician\'s organization has turned clipboard sharing off.',
  },
  chat: {
    heading: 'Chat',
    empty: 'Messages with your technician show here.',
    label: 'Message',
    placeholder: 'Write a message…',
    send: 'Send',
    you: 'You',
    sending: 'sending…',
    offline: 'You can chat again once reconnected.',
    review: 'That message wasn’t sent: your technician was using your keyboard or mouse while it was written, so parts of it may not be yours. It’s all shown in the box now: read it, then send it or change it.',
    dropped: (count) => (count === 1
      ? '1 message wasn’t shown: messages came in too fast.'
      : `${count} messages weren’t shown: they came in too fast.`),
    notice: {
      tooFast: 'You’re sending messages too fast. Wait a few seconds, then try again.',
      notAllowed: 'This message wasn’t sent: chat isn’t available in this session any more.',
      notSent: 'This message wasn’t sent. Check your connection and try again.',
    },
  },
  report: {
    open: 'Report & end',
    heading: 'Report this session',
    help: 'This ends the session and tells Velmarquin. We review every report.',
    reason: 'What happened?',
    reasons: {
      payment: 'They asked me to pay (gift cards, a transfer, crypto…)',
      credentials: 'They asked for a password, a code or bank details',
      unexpected: 'I didn’t expect this session',
      other: 'Something else',
    },
    noteLabel: 'Anything else we should know? (optional)',
    privacy: 'We receive only your answer and the session details, never what was on your screen.',
    cancel: 'Back',
    next: 'Next',
    shareQuestion: 'Share the reason with the technician?',
    shareHelp: 'If you say yes, they see the reason you picked, never your note. If you say no, they only see that you ended the session.',
    shareNo: 'No, report and end',
    shareYes: 'Yes, report and end',
    back: 'Back',
  },
  ended: {
    heading: 'Session ended',
    you: 'You ended the session. Nobody can see or use your computer.',
    reported: 'You ended the session and reported it. Nobody can see or use your computer. Thank you: we review every report.',
    technician: 'Your technician ended the session.',
    codeExpired: 'The code expired before the session started.',
    connectionLost: 'The connection was lost and the session ended.',
    revoked: 'The session was ended by the technician’s organization.',
    organizationSuspended: 'The technician’s organization has been suspended. The session ended.',
    expired: 'The session reached its time limit.',
    wrongNumber: 'That wasn’t the number on their screen, so the session ended. Nothing was shared. If you were told which number to pick, someone else may have had your code.',
    unknown: 'The session is over.',
    safe: 'Nobody can see or use your computer now.',
    again: 'If you still need help, ask your technician for a new code.',
    guestRevoked: 'The session was ended.',
    guestLeft: 'The person helping you left.',
    guestAgain: 'To share again, open Velmarquin, choose Get help, then No code? Share my screen with someone I know.',
    close: 'Close',
  },
  indicator: {
    sharing: 'Velmarquin session',
    viewers: (names) => `${list(names)} can see your screen`,
    viewersScreens: (names) => `${list(names)} can see your screens`,
    previews: ' + small views',
    previewsHelp: 'They see these displays in full, and small pictures of your other displays so they can pick one.',
    display: displays,
    controller: (names) => `${list(names)} can control`,
    controlling: (name) => `${name} is controlling now`,
    recording: (names, withSound) => `${list(names)} ${verb(names)} recording`
      + (count(withSound) ? ` (${list(withSound)} with sound)` : ''),
    sound: (names) => `${list(names)} can hear your computer`,
    end: 'End',
    hide: 'Hide bar',
    show: '▾',
    showLabel: 'Velmarquin: someone can see your screen. Show the bar',
    showLabelScreens: (display) => `Velmarquin: someone can see your screens (${display}). Show the bar`,
  },
});
