// What each unattended bench starts from: its arguments (the painter, the input probe and how
// many samples), the person's display with both on it, and the technician in headless chromium.
import path from 'node:path';
import { fromEnvironment, personDisplay, technician } from '../../tests/e2e/unattended/console.mjs';

export async function benchSetup(script, countName, countDefault) {
  const [xpaintArg, probeArg, countText] = process.argv.slice(2);
  const count = countText === undefined ? countDefault : Number(countText);
  if (!xpaintArg || !probeArg || !Number.isInteger(count) || count < 1) {
    console.error(`usage: node ${script} <vq-xpaint> <vq-input-probe> [${countName}]`);
    process.exit(2);
  }
  // inside.sh runs the bench from tests/e2e; the paths given are the repository's.
  const root = path.resolve(process.cwd(), '..', '..');
  const [xpaint, probe] = [xpaintArg, probeArg].map((p) => path.resolve(root, p));
  const ua = fromEnvironment();
  const person = await personDisplay(ua, { xpaint, probe });
  const tech = await technician(ua);
  return { count, ua, person, tech };
}
