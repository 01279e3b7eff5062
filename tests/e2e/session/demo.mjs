// Shows a session end to end and keeps a picture of the technician's view.
// Usage (from tests/e2e): node session/demo.mjs <vq-share> <vq-xpaint> [picture.png]
// Without DISPLAY it starts its own virtual display and paints the test pattern on it (with
// <vq-xpaint>); with DISPLAY it shares that display as it is and the painter is not used.
// The picture goes to build/demo/viewer.png under the repository unless named.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { PATTERN, diagnostics, repoRoot, startStack, waitForColour } from './lib.mjs';

const [share, painter, out] = process.argv.slice(2);
if (!share || !painter) {
  console.error('usage: node session/demo.mjs <vq-share> <vq-xpaint> [picture.png]');
  process.exit(2);
}
const picture = path.resolve(out || path.join(repoRoot, 'build', 'demo', 'viewer.png'));
const display = process.env.DISPLAY || null;

let stack = null;
let status = 0;
try {
  stack = await startStack({ share, painter: display ? null : painter, display });
  const viewer = await stack.technician('Demo technician', 'right');
  const id = viewer.participantId;
  const frame = await viewer.inbox.wait((m) => m.type === 'frame', 'the first frame of the picture', 30000);
  if (!display) for (const q of PATTERN) await waitForColour(viewer, q.at, q.rgb, 10000);
  else await new Promise((r) => setTimeout(r, 1500)); // a real desktop: let the picture settle
  const theirs = await viewer.inbox.wait((m) => m.type === 'check', 'the page\'s check code', 10000).catch(() => null);
  const ours = stack.share.inbox.log.filter((m) => m.type === 'checkCode' && m.participant === id).pop();
  mkdirSync(path.dirname(picture), { recursive: true });
  await viewer.page.screenshot({ path: picture });
  console.log(`picture of the technician's view (${frame.width}x${frame.height} video): ${picture}`);
  console.log(`check code on the computer: ${ours ? `${ours.code ?? 'none'}${ours.committed ? '' : ' (unchecked)'}` : 'not reported'}`);
  console.log(`check code on the technician's page: ${theirs ? theirs.code ?? 'none' : 'not reported'}`);
  const exit = await stack.share.quit(5000);
  if (!exit || exit.code !== 0) {
    console.error(`the sharing program did not end cleanly: ${exit ? JSON.stringify(exit) : 'still running after 5 s'}`);
    status = 1;
  }
} catch (e) {
  console.error(`demo failed: ${e.message}\n${diagnostics(stack)}`);
  status = 1;
} finally {
  if (stack) await stack.stop();
}
process.exit(status);
