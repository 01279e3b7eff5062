// A small DevTools-protocol client for the pages of Qt WebEngine. Qt 6.4's
// Chromium (102) has no browser-context management, so playwright's
// connectOverCDP cannot attach; each page is driven through its own socket.
// Needs Node's WebSocket (node --experimental-websocket on Node 20).
import http from 'node:http';
import net from 'node:net';
import { once } from 'node:events';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` until it gives something truthy, which it returns. A check that throws
// (a page still replacing its document, say) counts as not yet; the last error is named
// when time runs out.
export async function waitFor(what, check, ms = 20000) {
  const end = Date.now() + ms;
  let lastError = null;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch (e) {
      lastError = e;
    }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}${lastError ? ` (last error: ${lastError.message})` : ''}`);
    }
    await sleep(100);
  }
}

// A port on loopback that was free a moment ago (for the host's debugging port).
export async function freePort() {
  const s = net.createServer().listen(0, '127.0.0.1');
  await once(s, 'listening');
  const { port } = s.address();
  s.close();
  return port;
}

export async function listPages(port) {
  const res = await fetch(`http://127.0.0.1:${port}/json/list`);
  return (await res.json()).filter((t) => t.type === 'page');
}

export class PageSession {
  static open(url) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url);
      ws.onopen = () => resolve(new PageSession(ws));
      ws.onerror = (e) => reject(new Error(`cannot attach to ${url}: ${e.message ?? e.type}`));
    });
  }

  constructor(ws) {
    this.ws = ws;
    this.next = 1;
    this.pending = new Map();
    this.listeners = [];
    ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if (msg.id && this.pending.has(msg.id)) {
        const { resolve, reject } = this.pending.get(msg.id);
        this.pending.delete(msg.id);
        if (msg.error) reject(new Error(`${msg.error.message}`));
        else resolve(msg.result);
      } else if (msg.method) {
        for (const l of this.listeners) l(msg);
      }
    };
  }

  send(method, params = {}) {
    const id = this.next++;
    this.ws.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }

  on(listener) {
    this.listeners.push(listener);
  }

  // Evaluates an expression in the page (awaiting a promise) and returns its value.
  async eval(expression) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(`page threw: ${JSON.stringify(r.exceptionDetails)}`);
    return r.result.value;
  }

  // Settles a promise expression into {ok, value} or {ok: false, error}.
  settle(expression) {
    return this.eval(`(async () => { try { return { ok: true, value: await (${expression}) }; }
      catch (e) { return { ok: false, error: e === undefined ? '(undefined)' : e }; } })()`);
  }

  close() {
    this.ws.close();
  }
}

// A server on loopback standing for every foreign origin: any hit is a failure.
// Gives { server, hits, origin }.
export async function foreignServer() {
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    res.end('foreign');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { server, hits, origin: `http://127.0.0.1:${server.address().port}` };
}

// Named groups of checks: each runs to its end or its first failed assertion, and
// says so; `failures` counts the failed ones.
export function checkGroups() {
  const groups = {
    failures: 0,
    async group(name, body) {
      try {
        await body();
        console.log(`ok   ${name}`);
      } catch (e) {
        groups.failures++;
        console.log(`FAIL ${name}\n     ${e.stack ?? e}`);
      }
    },
  };
  return groups;
}
