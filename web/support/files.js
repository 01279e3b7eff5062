// Files: a file offered to the person (save or decline), sending one, and the transfers.
import { strings } from '../strings.js';
import { $, show, call, memory, fillTexts, formatSize, enableLater, personName, SAVE_AFTER_MS } from './common.js';

// How a file ended, said once when its row comes to it (read out with the window's other news):
// the rows the window found when it opened are not.
const OUTCOMES = new Set(['saved', 'sent', 'declined', 'cancelled', 'failed']);
let rowStates = null;
let outcomes = [];

/** The outcomes of files since the last call, as sentences to read out. */
export function takeFileOutcomes() {
  const said = outcomes;
  outcomes = [];
  return said;
}

export function renderFiles(view, offline) {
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
    if (rowStates && OUTCOMES.has(line.state) && rowStates.get(line.key) !== line.state) {
      outcomes.push(`${line.name} · ${line.incoming ? f.from(who) : f.to(who)} · ${state}.`);
    }
    const cancel = row.querySelector('.transfer-cancel');
    show(cancel, line.state === 'moving' || (!line.incoming && line.state === 'waiting'));
    cancel.setAttribute('aria-label', f.cancelLabel(line.name));
    cancel.addEventListener('click', () => call('file_cancel', { key: line.key }));
    return row;
  }));
  show($('file-open-folder'), files.transfers.some((line) => line.incoming && line.state === 'saved'));
  rowStates = new Map(files.transfers.map((line) => [line.key, line.state]));
}

export function attachFiles() {
  const click = (id, handler) => $(id).addEventListener('click', handler);
  click('file-save', () => call('file_answer', { key: memory.fileKey, save: true }));
  click('file-decline', () => call('file_answer', { key: memory.fileKey, save: false }));
  click('file-choose', () => {
    const to = $('file-target').value;
    if (to) call('file_send', { to });
  });
  click('file-open-folder', () => call('file_open_folder', {}));
}
