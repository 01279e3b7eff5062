// The frame of a console end-to-end run: the parts it started (stopped last-first), a watchdog
// over the whole run, and its steps, each printed as it passes. A failure is printed with the
// run's diagnostics and a screenshot of the page; it ends the run unless the run keeps going.
import path from 'node:path';

export function startRun({ name, limitMs, shots, diagnostics, page = () => null, keepGoing = false, cleanup = () => {} }) {
  const parts = [];
  const passed = [];
  let failed = 0;
  const keep = (what, part) => { parts.push([what, part]); return part; };

  async function stopAll() {
    for (const [what, part] of parts.splice(0).reverse()) {
      try { await part.stop(); } catch (e) { console.error(`stopping ${what}: ${e.message}`); }
    }
    cleanup();
  }

  const watchdog = setTimeout(async () => {
    console.error(`FAILED ${name}: the whole run passed ${Math.round(limitMs / 1000)} s\n${await diagnostics()}`);
    process.exit(1);
  }, limitMs);

  async function failure(what, e) {
    failed++;
    const p = page();
    if (p && !p.isClosed()) {
      await p.screenshot({ path: path.join(shots, `failed-${what.replace(/\W+/g, '-')}.png`), fullPage: true }).catch(() => {});
    }
    console.error(`FAILED ${what}: ${e.stack || e.message}\n${await diagnostics()}`);
    if (!keepGoing) {
      await stopAll();
      process.exit(1);
    }
  }

  async function step(what, fn) {
    const started = Date.now();
    try {
      const note = await fn();
      passed.push(what);
      console.log(`ok ${what} (${Date.now() - started} ms)${note === undefined ? '' : `: ${note}`}`);
    } catch (e) {
      await failure(what, e);
    }
  }

  // Ends the run: everything stopped, the summary line (from the passed steps and the failure
  // count), and the exit status.
  async function finish(summary) {
    await stopAll();
    clearTimeout(watchdog);
    console.log(summary(passed, failed));
    process.exit(failed ? 1 : 0);
  }

  return { keep, step, failure, finish };
}
