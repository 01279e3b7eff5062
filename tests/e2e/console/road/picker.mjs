// A stand-in for the browser's save picker: headless chromium cannot show one. The file the page
// "picks" is written to a file of the test, through a function the test exposes on the page.
import { closeSync, openSync, writeSync } from 'node:fs';

// Installs the picker on every page of `context`; `where()` names the file of the next pick.
// Returns {picked(): [{name, file, bytes, closed, aborted}]}.
export async function installSavePicker(context, where) {
  const picks = [];
  await context.exposeFunction('__vqPick', (suggestedName) => {
    const file = where(suggestedName);
    picks.push({ name: suggestedName, file, fd: openSync(file, 'w'), bytes: 0, closed: false, aborted: false });
    return picks.length - 1;
  });
  await context.exposeFunction('__vqWrite', (index, b64) => {
    const pick = picks[index];
    const bytes = Buffer.from(b64, 'base64');
    writeSync(pick.fd, bytes);
    pick.bytes += bytes.length;
  });
  await context.exposeFunction('__vqClose', (index, aborted) => {
    const pick = picks[index];
    if (pick.fd !== null) closeSync(pick.fd);
    pick.fd = null;
    pick.closed = true;
    pick.aborted = aborted;
  });
  await context.addInitScript(() => {
    const base64 = (bytes) => {
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(text);
    };
    const asBytes = async (data) => {
      if (data instanceof Blob) return new Uint8Array(await data.arrayBuffer());
      if (data instanceof ArrayBuffer) return new Uint8Array(data);
      if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
      if (data && typeof data === 'object' && 'data' in data) return asBytes(data.data);
      return new TextEncoder().encode(String(data));
    };
    window.showSaveFilePicker = async (options = {}) => {
      const index = await window.__vqPick(options.suggestedName ?? 'unnamed');
      return {
        kind: 'file',
        name: options.suggestedName ?? 'unnamed',
        getFile: async () => new File([], options.suggestedName ?? 'unnamed'),
        createWritable: async () => ({
          write: async (data) => { await window.__vqWrite(index, base64(await asBytes(data))); },
          close: async () => { await window.__vqClose(index, false); },
          abort: async () => { await window.__vqClose(index, true); },
        }),
        remove: async () => {},
      };
    };
  });
  return { picked: () => picks };
}
