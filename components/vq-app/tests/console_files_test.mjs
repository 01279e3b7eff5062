// The list of the console's files the desktop app embeds, and the check that refuses a build whose
// pages load a file the app would not embed (tools/console_files.mjs): on the console as built for
// this app, on that build with a lazily loaded chunk taken away, and on small built folders, each
// with one kind of reference.
//
//   node console_files_test.mjs <console_files.mjs> <built console folder> <console sources folder>
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

const [tool, built, sources] = process.argv.slice(2);
const work = mkdtempSync(path.join(tmpdir(), 'vq-console-files-'));
after(() => rmSync(work, { recursive: true, force: true }));

// Runs the tool on `folder`: its status, what it said and the list it wrote (null: none).
function run(folder) {
  const list = path.join(work, `${path.basename(folder)}.files`);
  const r = spawnSync(process.execPath, [tool, folder, list, sources], { encoding: 'utf8' });
  return { status: r.status, said: r.stderr, list: existsSync(list) ? readFileSync(list, 'utf8').split('\n').filter(Boolean) : null };
}

const everyFile = (folder) => readdirSync(folder, { recursive: true, withFileTypes: true })
  .filter((e) => e.isFile()).map((e) => path.join(e.parentPath ?? e.path, e.name))
  .filter((f) => !path.relative(folder, f).startsWith('.vite')).sort();

test('the console as built for the app: every file of the build is listed, the lazily loaded chunks among them', () => {
  const r = run(built);
  assert.equal(r.status, 0, r.said);
  assert.deepEqual(r.list, everyFile(built));
  const names = r.list.map((f) => path.relative(built, f));
  assert.ok(names.includes('index.html'));
  assert.ok(names.filter((n) => n.endsWith('.js')).length >= 2, names.join(' '));
});

test('the same build with a chunk its pages load taken away is refused, and no list is written', () => {
  const copy = path.join(work, 'short');
  cpSync(built, copy, { recursive: true });
  const manifest = JSON.parse(readFileSync(path.join(copy, '.vite', 'manifest.json'), 'utf8'));
  const lazy = Object.values(manifest).find((c) => c.isDynamicEntry).file;
  rmSync(path.join(copy, lazy));
  const r = run(copy);
  assert.equal(r.status, 1);
  assert.equal(r.list, null);
  assert.match(r.said, new RegExp(`loads \\./${path.basename(lazy).replace('.', '\\.')}, which the app does not embed`));
  assert.match(r.said, new RegExp(`manifest names ${lazy.replace('.', '\\.')}`));
});

// A small build: index.html loading assets/main.js, and what each case adds or changes.
function fixture(name, files, manifest = { 'index.html': { file: 'assets/main.js', isEntry: true } }) {
  const folder = path.join(work, name);
  const all = {
    'index.html': '<!doctype html><script type="module" src="./assets/main.js"></script><link rel="stylesheet" href="./assets/main.css">',
    'assets/main.js': 'console.log(1);',
    'assets/main.css': 'body { color: black; }',
    ...files,
  };
  for (const [file, text] of Object.entries(all)) {
    if (text === null) continue;
    mkdirSync(path.dirname(path.join(folder, file)), { recursive: true });
    writeFileSync(path.join(folder, file), text);
  }
  if (manifest) {
    mkdirSync(path.join(folder, '.vite'));
    writeFileSync(path.join(folder, '.vite', 'manifest.json'), JSON.stringify(manifest));
  }
  return folder;
}

test('each kind of reference: taken when it names a file of the build, refused otherwise', () => {
  const cases = [
    ['plain', {}, null],
    ['chunks of any name, in any folder', {
      'assets/main.js': 'import { a } from "./b-3f9a.js"; const p = () => import(`./deep/page.js`); const q = () => import("./deep/page.js");',
      'assets/b-3f9a.js': 'export const a = 1;',
      'assets/deep/page.js': 'import { a } from "../b-3f9a.js"; export default a;',
    }, null],
    ['a computed import, which cannot be known before it runs', { 'assets/main.js': 'const load = (m) => import(m);' }, null],
    ['an asset by URL and a font in the style sheet', {
      'assets/main.js': 'const u = new URL("./logo.svg", import.meta.url);',
      'assets/logo.svg': '<svg/>',
      'assets/main.css': '/* url(./gone.woff2) */ @font-face { src: url("./f.woff2") format("woff2"); } .x { background: url(data:image/png;base64,AAAA); }',
      'assets/f.woff2': 'font',
    }, null],
    ['a missing chunk, imported dynamically', { 'assets/main.js': 'const p = () => import("./admin-pages.js");' },
      /assets\/main\.js loads \.\/admin-pages\.js, which the app does not embed/],
    ['a missing chunk, imported by a template literal', { 'assets/main.js': 'const p = () => import(`./settings-pages.js`);' },
      /loads \.\/settings-pages\.js, which the app does not embed/],
    ['a missing chunk, imported statically', { 'assets/main.js': 'import "./shared.js";' }, /loads \.\/shared\.js, which the app does not embed/],
    ['a bare module name', { 'assets/main.js': 'import React from "react";' }, /loads react, by a bare name/],
    ['an absolute path', { 'index.html': '<script type="module" src="/assets/main.js"></script>' }, /index\.html loads \/assets\/main\.js, by an absolute path/],
    ['another site', { 'index.html': '<script type="module" src="https://cdn.example/x.js"></script>' }, /loads https:\/\/cdn\.example\/x\.js, which is on another site/],
    ['a file outside the folder', { 'assets/main.js': 'import("../../secret.js");' }, /loads \.\.\/\.\.\/secret\.js, outside the console's folder/],
    ['a script that is no script', { 'assets/main.js': 'import("./data.json");', 'assets/data.json': '{}' }, /loads \.\/data\.json, which is not served as a script/],
    ['a missing style sheet', { 'assets/main.css': null }, /index\.html loads \.\/assets\/main\.css, which the app does not embed/],
    ['a missing asset by URL', { 'assets/main.js': 'new URL(\'./engine.wasm\', import.meta.url);' }, /loads \.\/engine\.wasm, which the app does not embed/],
    ['a missing font', { 'assets/main.css': '@font-face { src: url(./f.woff2); }' }, /main\.css loads \.\/f\.woff2, which the app does not embed/],
  ];
  for (const [name, files, refused] of cases) {
    const folder = fixture(name.replace(/\W+/g, '-'), files);
    const r = run(folder);
    if (refused) {
      assert.equal(r.status, 1, `${name}: taken`);
      assert.match(r.said, refused, name);
      assert.equal(r.list, null, name);
    } else {
      assert.equal(r.status, 0, `${name}: ${r.said}`);
      assert.deepEqual(r.list, everyFile(folder), name);
    }
  }
});

test('the build\'s manifest: a file it names must be listed, and there must be one', () => {
  let r = run(fixture('manifest-names-more', {}, {
    'index.html': { file: 'assets/main.js', isEntry: true, dynamicImports: ['src/admin.ts'], css: ['assets/main.css'] },
    'src/admin.ts': { file: 'assets/admin-4d2c.js', isDynamicEntry: true },
  }));
  assert.equal(r.status, 1);
  assert.match(r.said, /manifest names assets\/admin-4d2c\.js for index\.html, which the app does not embed/);
  r = run(fixture('no-manifest', {}, null));
  assert.equal(r.status, 1);
  assert.match(r.said, /the build wrote no manifest/);
});
