// The technician console's files as the desktop app embeds them: every file its build wrote
// (whatever its chunks are called, however many there are), listed for vq-shell-embed, and a
// check that every file the console's pages load is among them.
//
//   node console_files.mjs <built console folder> <list file> <console sources folder>
//
// The list holds one absolute path a line: every file under the built folder but the build's
// own records (.vite/). What the pages load is read from the built files themselves (index.html's
// scripts and style sheets, each module's static and dynamic imports, each style sheet's url()
// and @import) and from the build's manifest (.vite/manifest.json: each chunk's file, imports,
// style sheets and assets). A reference that is not a file of the list (a chunk missing, an
// absolute path, which would leave the app's /console/ folder, a bare module name or another
// site) is named and the tool exits 1 without writing the list, so the app's build stops there.
// The JavaScript is read by es-module-lexer from the console's own packages.
import { existsSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [built, listFile, sources] = process.argv.slice(2);
if (!built || !listFile || !sources) {
  console.error('usage: node console_files.mjs <built console folder> <list file> <console sources folder>');
  process.exit(2);
}
const root = path.resolve(built);
const { init, parse } = createRequire(path.join(path.resolve(sources), 'package.json'))('es-module-lexer');
await init;

const RECORDS = '.vite';
function walk(folder) {
  const found = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) {
      if (folder === root && entry.name === RECORDS) continue;
      found.push(...walk(full));
    } else {
      found.push(full);
    }
  }
  return found;
}

const files = walk(root).sort();
const listed = new Set(files);
const faults = [];
const name = (file) => path.relative(root, file);

// A reference made by `from` (a built file), resolved against it; null when it is no file
// (a fragment, data). `kind` says what the reference must be.
function check(from, reference, kind) {
  if (reference.startsWith('data:') || reference.startsWith('#')) return;
  const plain = reference.split(/[?#]/)[0];
  let problem = null;
  if (/^[a-z][a-z0-9+.-]*:/i.test(reference) || reference.startsWith('//')) {
    problem = 'which is on another site';
  } else if (reference.startsWith('/')) {
    problem = 'by an absolute path, outside the console\'s folder';
  } else if (!reference.startsWith('./') && !reference.startsWith('../') && kind === 'module') {
    problem = 'by a bare name, which no file of the build answers';
  } else {
    const target = path.resolve(path.dirname(from), decodeURIComponent(plain));
    if (!target.startsWith(root + path.sep)) problem = 'outside the console\'s folder';
    else if (!listed.has(target)) problem = 'which the app does not embed';
    else if (kind === 'module' && !/\.m?js$/.test(target)) problem = 'which is not served as a script';
  }
  if (problem) faults.push(`${name(from)} loads ${reference}, ${problem}`);
}

const attribute = (tag, attr) => new RegExp(`\\s${attr}\\s*=\\s*("([^"]*)"|'([^']*)'|([^\\s>]+))`, 'i').exec(tag);
for (const file of files) {
  const text = /\.(html|m?js|css)$/.test(file) ? readFileSync(file, 'utf8') : '';
  if (file.endsWith('.html')) {
    for (const [tag, element] of text.matchAll(/<(script|link|img|source)\b[^>]*>/gi)) {
      const found = attribute(tag, element.toLowerCase() === 'link' ? 'href' : 'src');
      if (!found) continue;
      const module = element.toLowerCase() === 'script' || /rel\s*=\s*["']?modulepreload/i.test(tag);
      check(file, found[2] ?? found[3] ?? found[4], module ? 'module' : 'file');
    }
  } else if (/\.m?js$/.test(file)) {
    const [imports] = parse(text, name(file));
    // A dynamic import of a computed name (n unset) cannot be known before it runs.
    for (const i of imports) if (i.n !== undefined && i.d !== -2) check(file, i.n, 'module');
    for (const [, , reference] of text.matchAll(/new URL\(\s*(["'`])([^"'`$]+)\1\s*,\s*import\.meta\.url\s*\)/g)) {
      check(file, reference, 'file');
    }
  } else if (file.endsWith('.css')) {
    const css = text.replace(/\/\*[\s\S]*?\*\//g, '');
    for (const [, , reference] of css.matchAll(/url\(\s*(["']?)([^"')]+)\1\s*\)/g)) check(file, reference.trim(), 'file');
    for (const [, , reference] of css.matchAll(/@import\s+(["'])([^"']+)\1/g)) check(file, reference, 'file');
  }
}

// The build's own account of each chunk: its file and what it brings with it.
const manifestFile = path.join(root, RECORDS, 'manifest.json');
if (!existsSync(manifestFile)) {
  faults.push(`the build wrote no manifest (${RECORDS}/manifest.json): build it with --manifest`);
} else {
  const manifest = JSON.parse(readFileSync(manifestFile, 'utf8'));
  const index = path.join(root, 'index.html');
  for (const [key, chunk] of Object.entries(manifest)) {
    const wanted = [chunk.file, ...(chunk.css ?? []), ...(chunk.assets ?? []),
      ...[...(chunk.imports ?? []), ...(chunk.dynamicImports ?? [])].map((k) => manifest[k]?.file ?? `(${k}, unknown to the manifest)`)];
    for (const file of wanted) {
      if (!listed.has(path.resolve(root, file))) faults.push(`the build's manifest names ${file} for ${key}, which the app does not embed`);
    }
  }
  if (!listed.has(index)) faults.push('the build wrote no index.html');
}

if (faults.length > 0) {
  rmSync(listFile, { force: true });
  for (const fault of [...new Set(faults)]) console.error(`console files: ${fault}`);
  process.exit(1);
}
writeFileSync(listFile, files.map((f) => `${f}\n`).join(''));
