// The chat: its log of lines (each read out once by a screen reader), the draft and sending.
import { strings } from '../strings.js';
import { $, show, shell, call, memory, clockTime, technicianName } from './common.js';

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

export function renderChat(view) {
  updateChatLog(view.chat);
  renderChatFrame(view);
}

// The box as tall as its whole text (none hidden above or below its rows), or back to its rows.
function fitDraft(draft, whole) {
  draft.style.height = '';
  if (whole && draft.scrollHeight > draft.clientHeight) draft.style.height = `${draft.scrollHeight + draft.offsetHeight - draft.clientHeight}px`;
}

export function attachChat() {
  const draft = $('chat-draft');
  // When the line in the box began (by the page's clock): since the box was last empty, or last
  // shown whole after a refusal. The app refuses a line the technician's input was used while it
  // was written: some of it may be theirs, typed into the box or pushed out of its two rows.
  let begun = null;
  const note = () => {
    if (draft.value === '') {
      begun = null;
      draft.classList.remove('chat-draft-review');
      fitDraft(draft, false);
    } else if (begun === null) {
      begun = performance.now();
    }
  };
  draft.addEventListener('input', note);
  const sendChat = () => {
    if (draft.disabled || draft.value.trim() === '') return;
    const text = draft.value;
    const typedForMs = begun === null ? 0 : Math.max(0, Math.round(performance.now() - begun));
    // A refused line goes back whole, in front of whatever was written since, the box as tall as
    // all of it and marked, for the person to read and send or delete: the line counts as begun
    // now that they were shown it.
    call('send_chat', { text, typedForMs }, () => {
      draft.value = draft.value === '' ? text : `${text}\n${draft.value}`;
      begun = performance.now();
      draft.classList.add('chat-draft-review');
      fitDraft(draft, true);
      draft.scrollTop = 0;
      // In sight: the note below the box, and the box from its first line.
      $('input-refused')?.scrollIntoView({ block: 'nearest' });
      if (draft.getBoundingClientRect().top < 0) draft.scrollIntoView({ block: 'start' });
    });
    draft.value = '';
    note();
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
}
