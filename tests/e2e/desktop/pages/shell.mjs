// The stand-in for the support window's bridge, shared by the page tests in the desktop app and
// in chromium.
import { baseView } from './views.mjs';

// The stand-in for the app's bridge. It must be in place before the shell's own bridge script,
// which then leaves window.vqShell alone.
export const FAKE_SHELL = `(() => {
  if (window.vqShell) { window.__vqTest = { failed: 'the bridge came first' }; return; }
  const calls = [];
  const handlers = new Set();
  const copy = (v) => JSON.parse(JSON.stringify(v));
  const test = {
    calls,
    view: ${JSON.stringify(baseView())},
    offered: true,
    // Whether the app refuses a move of a request's choice (the technician's input in play).
    refusing: false,
    // Commands the app refuses, with the error it gives (command -> error).
    refuse: {},
    listening: () => handlers.size > 0,
    emit(view) { test.view = view; for (const h of [...handlers]) h({ event: 'view', payload: copy(view) }); },
    // An event only: get_view keeps answering the whole View set before.
    push(view) { for (const h of [...handlers]) h({ event: 'view', payload: copy(view) }); },
  };
  const fake = {
    invoke(command, args = {}) {
      calls.push({ command, args: copy(args) });
      if (command === 'get_view') return Promise.resolve(copy(test.view));
      if (command === 'this_computer_offered') return Promise.resolve(test.offered);
      if (command === 'end_session') return Promise.reject(null);
      if (command === 'request_choice' && test.refusing) return Promise.reject('refused');
      if (Object.hasOwn(test.refuse, command)) return Promise.reject(test.refuse[command]);
      return Promise.resolve(null);
    },
    async listen(event, handler) {
      calls.push({ command: 'listen', args: { event } });
      if (event === 'view') handlers.add(handler);
      return () => handlers.delete(handler);
    },
    async unlisten(event, handler) { handlers.delete(handler); },
  };
  Object.defineProperty(window, 'vqShell', { value: Object.freeze(fake), enumerable: true });
  window.__vqTest = test;
})();`;
