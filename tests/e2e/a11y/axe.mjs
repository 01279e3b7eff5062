// axe-core for the page tests: its source, the rule set every page is held to (WCAG 2.0, 2.1 and 2.2,
// levels A and AA, and the best practices), and a check that lists what a page breaks.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
export const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
export const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'];
// What fails a page; the rest is printed.
export const FAILING = new Set(['serious', 'critical']);

// The script that runs axe in a page where it is loaded (AXE_SOURCE evaluated there first) and
// returns its violations as [{ id, impact, help, nodes: [target] }].
export const AXE_RUN = `(async () => {
  const result = await window.axe.run(document, {
    runOnly: { type: 'tag', values: ${JSON.stringify(AXE_TAGS)} },
    resultTypes: ['violations'],
  });
  return result.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
    nodes: v.nodes.slice(0, 4).map((n) => n.target.join(' ') + (n.failureSummary ? ': ' + n.failureSummary.split('\\n').slice(1, 2).join('') : '')) }));
})()`;

// Splits violations into those that fail (serious, critical) and the others, each as a line
// naming the state it was found in.
export function sortViolations(state, violations) {
  const line = (v) => `${state}: ${v.impact} ${v.id} (${v.help}) at ${v.nodes.join('; ')}`;
  return {
    failing: violations.filter((v) => FAILING.has(v.impact)).map(line),
    other: violations.filter((v) => !FAILING.has(v.impact)).map(line),
  };
}

// Runs axe in a playwright page (loading it once per document).
export async function axeViolations(page, state) {
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(AXE_SOURCE);
  return sortViolations(state, await page.evaluate(AXE_RUN));
}
