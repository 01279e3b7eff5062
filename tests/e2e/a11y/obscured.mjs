// Whether the control that has the keyboard focus can be seen: measured, not assumed. The focused
// element's box is sampled at a grid of points (inset from its edges) and each point is asked
// which element is on top there (elementsFromPoint). A point outside the window, or where
// something that is not the element (a sticky answer row, a fixed bar, a clipped scroll area's
// neighbour) is on top, counts as covered.

// Runs in the page: { what, covered (0..1), by: [descriptions of what covers it] } for the focused
// element, or null when the focus is on the page itself.
export function focusedCoverage() {
  const e = document.activeElement;
  if (!e || e === document.body || e === document.documentElement) return null;
  const describe = (el) => {
    if (!el) return 'nothing (outside the window)';
    const classes = [...el.classList].join('.');
    return `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${classes ? `.${classes}` : ''}`;
  };
  const label = e.getAttribute('aria-label') || (e.type === 'radio' || e.type === 'checkbox' ? e.value : '') || e.textContent.trim().slice(0, 40);
  const what = `${describe(e)}${label ? ` "${label}"` : ''}`;
  const r = e.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return { what, covered: 1, by: ['no box'] };
  const inset = (size) => Math.min(2, size / 4);
  const xs = [0, 0.5, 1].map((f) => r.left + inset(r.width) + f * (r.width - 2 * inset(r.width)));
  const ys = [0, 0.5, 1].map((f) => r.top + inset(r.height) + f * (r.height - 2 * inset(r.height)));
  let covered = 0;
  const by = new Set();
  for (const x of xs) {
    for (const y of ys) {
      const outside = x < 0 || y < 0 || x >= window.innerWidth || y >= window.innerHeight;
      const top = outside ? null : document.elementsFromPoint(x, y)[0] ?? null;
      // Its own parts, its labels, or a box around it where it paints nothing (a rounded corner).
      if (top && (top === e || e.contains(top) || top.contains(e) || [...(e.labels ?? [])].includes(top))) continue;
      covered += 1;
      by.add(describe(top));
    }
  }
  return { what, covered: covered / (xs.length * ys.length), by: [...by] };
}

// Walks the page by Tab from where the focus is (at most `most` presses, stopping when the focus
// comes back to a control seen already) and returns a line for every focused control that is
// partly or wholly covered; `state` names the page state in those lines. `atEach`, when given,
// runs at every stop and returns more such lines (the arrows of a radio group, say).
export async function tabWalkCovered(page, state, most = 40, atEach = null) {
  const seen = new Set();
  const found = [];
  for (let n = 0; n < most; n += 1) {
    await page.keyboard.press('Tab');
    const key = await page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return 'body';
      if (!e.dataset.walkKey) e.dataset.walkKey = String(Math.random()).slice(2);
      return e.dataset.walkKey;
    });
    if (key !== 'body' && seen.has(key)) break;
    seen.add(key);
    const at = await page.evaluate(focusedCoverage);
    if (at && at.covered > 0) found.push(`${state}: ${at.what} is ${Math.round(at.covered * 100)} % covered by ${at.by.join(', ')}`);
    if (atEach) found.push(...await atEach());
  }
  await page.evaluate(() => { for (const e of document.querySelectorAll('[data-walk-key]')) delete e.dataset.walkKey; });
  return { found, stops: seen.size };
}
