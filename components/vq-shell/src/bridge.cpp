/*
 * Carries calls, answers and events between one page and the app. The page script numbers each
 * call and keeps its promise under that number; Bridge hands both on to its callbacks, and
 * answer() emits the signal that settles the promise. The script calls start() before any other
 * method, which separates one document's calls and listeners from the next one's.
 */
#include <QWebChannel>

#include "qt_parts.hpp"

namespace vq::shell {

// The callbacks in `calls` are invoked without a check, so each must be set.
Bridge::Bridge(std::string label, Calls calls, QObject* parent)
    : QObject(parent), label_(std::move(label)), calls_(std::move(calls)) {}

void Bridge::set_listening(const QString& name, bool on) {
  if (on) {
    events_.insert(name);
  } else {
    // One removal ends listening however often the name was added; the page script asks for it
    // only when its last handler for the name is gone.
    events_.remove(name);
  }
}

// Each document numbers its calls from 1, so an id alone is ambiguous after a reload. If call 7
// was made in generation 1 and start() has since moved to 2, answer(1, 7, ...) is dropped instead
// of settling the new page's call 7.
void Bridge::answer(unsigned generation, int id, bool ok, const QString& json) {
  if (generation == generation_) Q_EMIT reply(id, ok, json);
}

void Bridge::push(const QString& name, const QString& json) {
  if (events_.contains(name)) Q_EMIT event(name, json);
}

// A new document starts over: no listeners, and answers still owed to the old one go nowhere.
void Bridge::start() {
  ++generation_;
  events_.clear();
}

// Passing the bridge itself lets the callback read label() and generation() at the time of the
// call; answer() needs that generation later.
void Bridge::invoke(int id, const QString& command, const QString& payload) {
  calls_.invoke(*this, id, command, payload);
}

void Bridge::invokeRaw(int id, const QString& command, const QString& body, const QString& headers) {
  calls_.invoke_raw(*this, id, command, body, headers);
}

// events_ stays as it is here: the callback gets the request, and set_listening() changes the set.
void Bridge::listen(int id, const QString& name) { calls_.listen(*this, id, name, true); }

void Bridge::unlisten(int id, const QString& name) { calls_.listen(*this, id, name, false); }

// Needs the QWebChannel class defined in the page beforehand. Calls made before the channel is up
// wait on `ready`. Raw bytes are turned to text in pieces of 0x8000 to bound the argument count of
// apply: 70000 bytes go as 32768, 32768 and 4464.
QString bridge_script() {
  return QStringLiteral(R"js(
(() => {
  if (window.vqShell || typeof qt === 'undefined' || !qt.webChannelTransport) return;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const ready = new Promise((resolve) => {
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const bridge = channel.objects.vqBridge;
      bridge.start();
      bridge.reply.connect((id, ok, text) => {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        let value;
        try { value = JSON.parse(text); } catch (e) { call.reject('invalid answer'); return; }
        (ok ? call.resolve : call.reject)(value);
      });
      bridge.event.connect((name, text) => {
        const handlers = listeners.get(name);
        if (!handlers) return;
        let payload;
        try { payload = JSON.parse(text); } catch (e) { return; }
        for (const handler of [...handlers]) {
          try { handler({ event: name, payload }); } catch (e) { console.error(e); }
        }
      });
      resolve(bridge);
    });
  });
  const call = (method, ...args) => ready.then((bridge) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    bridge[method](id, ...args);
  }));
  const api = {
    invoke(command, args = {}, raw) {
      if (raw && raw.body instanceof Uint8Array) {
        // The channel carries text: the bytes cross in base64 and are raw bytes again on the other side.
        let text = '';
        for (let i = 0; i < raw.body.length; i += 0x8000) {
          text += String.fromCharCode.apply(null, raw.body.subarray(i, i + 0x8000));
        }
        const headers = {};
        for (const [k, v] of Object.entries(raw.headers || {})) headers[String(k)] = String(v);
        return call('invokeRaw', String(command), btoa(text), JSON.stringify(headers));
      }
      return call('invoke', String(command), JSON.stringify(args));
    },
    async listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) {
        await call('listen', name);
        if (!listeners.has(name)) listeners.set(name, new Set());
      }
      listeners.get(name).add(handler);
      return () => api.unlisten(name, handler);
    },
    async unlisten(event, handler) {
      const name = String(event);
      const handlers = listeners.get(name);
      if (!handlers) return;
      handlers.delete(handler);
      if (handlers.size === 0) {
        listeners.delete(name);
        await call('unlisten', name);
      }
    },
  };
  Object.defineProperty(window, 'vqShell', { value: Object.freeze(api), enumerable: true });
})();
)js");
}

}  // namespace vq::shell
