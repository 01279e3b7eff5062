// The support window: texts from strings.js, commands through the shell's bridge.
'use strict';
(function () {
  const strings = window.VQ_STRINGS || {};
  for (const element of document.querySelectorAll('[data-text]')) {
    element.textContent = strings[element.dataset.text] ?? '';
  }
  const invoke = (command, args) => {
    const shell = window.vqShell;
    return shell ? shell.invoke(command, args || {}) : Promise.reject(new Error('no shell'));
  };
  const on = (id, command) => {
    document.getElementById(id).addEventListener('click', () => {
      invoke(command).catch(() => {});
    });
  };
  on('give-help', 'give_help');
  on('privacy', 'open_privacy');
  on('notices', 'open_notices');
})();
