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

// The focused control's coverage, as an expression to evaluate in a page.
export const FOCUSED_COVERAGE = `(${focusedCoverage.toString()})()`;

// Runs in the page: scrolls the focused control's scroll area so that the control's bottom is
// at the area's bottom edge, then focuses it again as a Tab would (true when there was such an
// area to scroll).
export const EDGE_FOCUS = `(() => {
  const e = document.activeElement;
  let area = e.parentElement;
  while (area && !(area.scrollHeight > area.clientHeight && /auto|scroll/.test(getComputedStyle(area).overflowY))) area = area.parentElement;
  if (!area) return false;
  const edge = area.getBoundingClientRect().top + area.clientTop + area.clientHeight;
  area.scrollTop += e.getBoundingClientRect().bottom - edge + 1;
  e.blur();
  e.focus();
  return true;
})()`;

// A page to walk: a playwright page, or { press(key), run(expression) } for another engine (the
// desktop app's web view over its DevTools port).
function driverOf(page) {
  if (!page.keyboard) return page;
  return { press: (key) => page.keyboard.press(key), run: (expression) => page.evaluate(expression) };
}

// Walks the page by Tab from where the focus is (at most `most` presses, stopping when the focus
// comes back to a control seen already) and returns a line for every focused control that is
// partly or wholly covered; `state` names the page state in those lines. The other choices of a
// radio group are reached by the arrow keys, as a person reaches them, and measured too.
export async function tabWalkCovered(page, state, most = 40) {
  const d = driverOf(page);
  const seen = new Set();
  const found = [];
  const measure = async (prefix = '') => {
    const at = await d.run(FOCUSED_COVERAGE);
    if (at && at.covered > 0) found.push(`${state}: ${prefix}${at.what} is ${Math.round(at.covered * 100)} % covered by ${at.by.join(', ')}`);
  };
  for (let n = 0; n < most; n += 1) {
    await d.press('Tab');
    const { key, radios } = await d.run(`(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return { key: 'body', radios: 0 };
      if (!e.dataset.walkKey) e.dataset.walkKey = String(Math.random()).slice(2);
      const radios = e.type === 'radio' && e.name ? document.querySelectorAll('input[type=radio][name="' + CSS.escape(e.name) + '"]').length : 0;
      return { key: e.dataset.walkKey, radios };
    })()`);
    if (key !== 'body' && seen.has(key)) break;
    seen.add(key);
    await measure();
    // The same control when the page was scrolled so that it sat at the bottom edge of its
    // scroll area (where a sticky row lies over it) before it got the focus: an engine may scroll
    // a control only when it is out of the area, so a row over the area's edge must be kept clear
    // of by the page itself.
    if (key !== 'body' && await d.run(EDGE_FOCUS)) await measure('focused at its scroll area\'s bottom edge, ');
    for (let r = 1; r < radios; r += 1) {
      await d.press('ArrowDown');
      await measure('after ArrowDown ');
    }
    for (let r = 1; r < radios; r += 1) await d.press('ArrowUp');
  }
  await d.run(`(() => { for (const e of document.querySelectorAll('[data-walk-key]')) delete e.dataset.walkKey; return true; })()`);
  return { found, stops: seen.size };
}
