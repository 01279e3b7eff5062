// Whether the control that has the keyboard focus can be seen: measured, not assumed. The focused
// element's box is sampled at a grid of points (inset from its
// edges) and each point is asked which element is on top there (elementsFromPoint). A point outside the window, or where
// something that is not the element (a sticky answer row, a fixed bar, a clipped scroll area's
// neighbour) is on top, counts as covered.

// Runs in the page: { what, covered (0..1), by: [descriptions of what covers it] } for the focused
// element, or null when the focus is on the page itself. With `choiceLabels`, a radio or check box
// inside its label is measured with that label: a page that puts the person's choice in front of
// them keeps its words in sight too.
export function focusedCoverage(choiceLabels) {
  const e = document.activeElement;
  if (!e || e === document.body || e === document.documentElement) return null;
  const describe = (el) => {
    if (!el) return 'nothing (outside the window)';
    const classes = [...el.classList].join('.');
    return `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${classes ? `.${classes}` : ''}`;
  };
  const label = e.getAttribute('aria-label') || (e.type === 'radio' || e.type === 'checkbox' ? e.value : '') || e.textContent.trim().slice(0, 40);
  const what = `${describe(e)}${label ? ` "${label}"` : ''}`;
  const box = choiceLabels && (e.type === 'radio' || e.type === 'checkbox') && e.closest('label') ? e.closest('label') : e;
  const r = box.getBoundingClientRect();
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
      if (top && (top === e || box.contains(top) || top.contains(box) || [...(e.labels ?? [])].includes(top))) continue;
      covered += 1;
      by.add(describe(top));
    }
  }
  return { what, covered: covered / (xs.length * ys.length), by: [...by] };
}

// The focused control's coverage, as an expression to evaluate in a page.
export const FOCUSED_COVERAGE = `(${focusedCoverage.toString()})(false)`;
// The same with a choice measured with its label.
export const FOCUSED_CHOICE_COVERAGE = `(${focusedCoverage.toString()})(true)`;

// Runs in the page: scrolls the focused control's scroll area so that the control's bottom is
// at the area's bottom edge, then focuses it again as a Tab would (true when there was such an
// area to scroll).
export const EDGE_FOCUS = `(() => {
  const e = document.activeElement;
  let area = e.parentElement;
  while (area && area !== document.documentElement && !(area.scrollHeight > area.clientHeight && /auto|scroll/.test(getComputedStyle(area).overflowY))) area = area.parentElement;
  // None inside the page: the page itself, when it scrolls (a short window).
  const root = document.scrollingElement;
  if (!area || area === document.documentElement) area = root && root.scrollHeight > root.clientHeight ? root : null;
  if (!area) return false;
  const edge = area === root ? window.innerHeight : area.getBoundingClientRect().top + area.clientTop + area.clientHeight;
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
export async function tabWalkCovered(page, state, most = 40, { choiceLabels = false } = {}) {
  const d = driverOf(page);
  const COVERAGE = choiceLabels ? FOCUSED_CHOICE_COVERAGE : FOCUSED_COVERAGE;
  const seen = new Set();
  const found = [];
  const note = (at, prefix = '') => {
    if (at && at.covered > 0) found.push(`${state}: ${prefix}${at.what} is ${Math.round(at.covered * 100)} % covered by ${at.by.join(', ')}`);
  };
  // One round trip a stop: which control has the focus, how much of it is covered, and the same
  // when the page was scrolled so that it sat at the bottom edge of its scroll area (where a
  // sticky row lies over it) before it got the focus: an engine may scroll a control only when it
  // is out of the area, so a row over the area's edge must be kept clear of by the page itself.
  const STOP = `(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return { key: 'body', radios: 0 };
    const known = !!e.dataset.walkKey;
    if (!known) e.dataset.walkKey = String(Math.random()).slice(2);
    const radios = e.type === 'radio' && e.name ? document.querySelectorAll('input[type=radio][name="' + CSS.escape(e.name) + '"]').length : 0;
    if (known) return { key: e.dataset.walkKey, radios, known };
    const at = ${COVERAGE};
    const edge = ${EDGE_FOCUS} ? ${COVERAGE} : null;
    return { key: e.dataset.walkKey, radios, at, edge };
  })()`;
  for (let n = 0; n < most; n += 1) {
    await d.press('Tab');
    const stop = await d.run(STOP);
    if (stop.key !== 'body' && seen.has(stop.key)) break;
    seen.add(stop.key);
    note(stop.at);
    note(stop.edge, 'focused at its scroll area\'s bottom edge, ');
    for (let r = 1; r < stop.radios; r += 1) {
      await d.press('ArrowDown');
      note(await d.run(COVERAGE), 'after ArrowDown ');
    }
    for (let r = 1; r < stop.radios; r += 1) await d.press('ArrowUp');
  }
  await d.run(`(() => { for (const e of document.querySelectorAll('[data-walk-key]')) delete e.dataset.walkKey; return true; })()`);
  return { found, stops: seen.size };
}
