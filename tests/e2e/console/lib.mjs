// Pieces of the console's browser tests: the fake organization server serving the built
// console, a certificate for its stand-in identity provider, the console's text catalog
// (the texts the pages must show), and headless chromium.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import * as esbuild from 'esbuild';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS } from '../rtc/lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..', '..');
const orgServerDir = path.join(repoRoot, 'tests', 'org-server');
export const consoleDir = path.join(repoRoot, 'web', 'console');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

// A self-signed certificate for 127.0.0.1 (the stand-in identity provider's HTTPS).
export function makeCertificate() {
  const dir = mkdtempSync(path.join(tmpdir(), 'vq-console-idp-'));
  const cert = path.join(dir, 'idp.pem');
  const key = path.join(dir, 'idp.key');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
  { stdio: 'ignore' });
  return { cert, key, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export async function startOrgServer({ idpCert, idpKey }) {
  if (!existsSync(path.join(orgServerDir, 'node_modules', 'tsx'))) {
    throw new Error(`the fake organization server is not installed: run npm ci in ${orgServerDir}`);
  }
  // a step may serve another build of the console (one with other build-time switches)
  const dist = process.env.VQ_CONSOLE_DIST ?? path.join(consoleDir, 'dist');
  if (!existsSync(path.join(dist, 'index.html'))) throw new Error(`the console is not built: run npm run build in ${consoleDir}`);
  const proc = spawn(process.execPath, ['--import', 'tsx', 'src/main.ts', '--port', '0', '--console-dir', dist,
    '--idp-tls-cert', idpCert, '--idp-tls-key', idpKey], { cwd: orgServerDir, stdio: ['pipe', 'pipe', 'pipe'] });
  const errors = [];
  proc.stderr.on('data', (d) => errors.push(String(d)));
  const first = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: proc.stdout });
    lines.once('line', (line) => resolve(JSON.parse(line)));
    proc.once('exit', (code) => reject(new Error(`the organization server ended (${code}): ${errors.join('')}`)));
  });
  const control = async (command, body = {}) => {
    const res = await fetch(`${first.baseUrl}/_control/${command}`, { method: 'POST', body: JSON.stringify(body) });
    const answer = await res.json().catch(() => null);
    if (!res.ok) throw new Error(`control ${command} answered ${res.status}: ${JSON.stringify(answer)}`);
    return answer;
  };
  return {
    ...first,
    // the console's origin: a name, so that passkeys have a relying party
    origin: `http://localhost:${first.port}`,
    control,
    stop: async () => {
      proc.stdin.end();
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)));
    },
  };
}

// The console's catalog functions, straight from its sources.
export async function loadCatalog() {
  const built = await esbuild.build({
    entryPoints: [path.join(consoleDir, 'src', 'catalog', 'index.ts')],
    bundle: true, write: false, format: 'esm', platform: 'node', logLevel: 'silent',
  });
  const code = built.outputFiles[0].text;
  return import('data:text/javascript;base64,' + Buffer.from(code).toString('base64'));
}

// A script for a test page: bundles an entry of this folder with the console's sources.
export async function bundle(entry) {
  const built = await esbuild.build({
    entryPoints: [path.join(here, entry)], bundle: true, write: false, format: 'iife', platform: 'browser',
    target: 'chrome110', logLevel: 'silent',
  });
  return built.outputFiles[0].text;
}

function disabledFeatures() {
  const flag = CHROMIUM_ARGS.find((a) => a.startsWith('--disable-features='));
  return flag ? flag.slice('--disable-features='.length).split(',') : [];
}

// The signalling test's page is made by the test itself (playwright's routing),
// which chromium would take for a public page reaching into the loopback network.
export async function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_ARGS.filter((a) => !a.startsWith('--disable-features=')),
      `--disable-features=${[...disabledFeatures(), 'LocalNetworkAccessChecks'].join(',')}`,
      '--host-resolver-rules=MAP localhost 127.0.0.1',
      // the stand-in identity provider's certificate is made per run
      '--ignore-certificate-errors'],
    timeout: 30000,
  });
}

// A fresh page in its own context that records policy violations and page errors.
export async function newPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
  const page = await context.newPage();
  const problems = [];
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  const checkClean = async () => {
    const violations = await page.evaluate(() => window.__cspViolations ?? []).catch(() => []);
    assert(violations.length === 0, `content-security-policy violations: ${violations.join(', ')}`);
    assert(problems.length === 0, problems.join('\n'));
  };
  return { context, page, checkClean };
}

// Runs each case (VQ_CONSOLE_CASE=<part of a name> chooses the matching ones) on a fresh page,
// after `before()`; a failure is printed with a screenshot of its page. The number of cases run
// and of those that failed.
export async function runCases(browser, cases, shots, before = async () => {}) {
  let failed = 0;
  const only = process.env.VQ_CONSOLE_CASE;
  const chosen = Object.entries(cases).filter(([name]) => !only || name.includes(only));
  for (const [name, run] of chosen) {
    await before();
    const { context, page, checkClean } = await newPage(browser);
    try {
      await run(page, context);
      await checkClean();
      console.log(`ok: ${name}`);
    } catch (e) {
      failed++;
      console.log(`FAILED: ${name}\n  ${e.stack ?? e}`);
      await page.screenshot({ path: path.join(shots, `failed-${name.replace(/\W+/g, '-')}.png`) }).catch(() => undefined);
    } finally {
      await context.close();
    }
  }
  return { total: chosen.length, failed };
}
