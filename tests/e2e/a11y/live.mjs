// What a screen reader reads out of a page's live regions, as the browsers do it: a change inside
// a live region (aria-live, or the roles log, status and alert) that is shown and was already on
// the page before the change is read; a region created together with its content says nothing.
// Per the region's aria-relevant (default "additions text"): elements added or shown are read
// ("additions", and an element un-hidden counts as added), text added or changed is read ("text"); an atomic region (aria-atomic, or the
// roles status and alert) is read whole. What one task changed is read once: an element added
// inside another element added at the same time is part of it.
//
// Used in the page tests (the function's source is evaluated in the page, see LIVE_WATCH) and
// in the console's Vitest tests (imported). watchLive(document) returns { said: [texts], stop() }.
export function watchLive(doc) {
  const REGION = '[aria-live], [role=log], [role=status], [role=alert]';
  const win = doc.defaultView;
  const regionOf = (node) => {
    for (let at = node && node.nodeType === 1 ? node : node?.parentElement; at; at = at.parentElement) {
      const live = at.getAttribute('aria-live');
      if (live === 'off') return null;
      if (live || ['log', 'status', 'alert'].includes(at.getAttribute('role'))) return at;
    }
    return null;
  };
  const shown = (element) => {
    for (let at = element; at; at = at.parentElement) {
      if (at.hidden || at.getAttribute('aria-hidden') === 'true') return false;
      const style = win.getComputedStyle ? win.getComputedStyle(at) : null;
      if (style && (style.display === 'none' || style.visibility === 'hidden')) return false;
    }
    return true;
  };
  const relevant = (region) => {
    const words = (region.getAttribute('aria-relevant') ?? 'additions text').split(/\s+/);
    return { additions: words.includes('additions') || words.includes('all'), text: words.includes('text') || words.includes('all') };
  };
  const atomic = (region) => {
    const set = region.getAttribute('aria-atomic');
    return set === null ? ['status', 'alert'].includes(region.getAttribute('role')) : set === 'true';
  };
  const clean = (text) => text.replace(/\s+/g, ' ').trim();
  let known = new Set(doc.querySelectorAll(REGION));
  const said = [];
  const observer = new win.MutationObserver((records) => {
    const heard = []; // [region, node]
    for (const r of records) {
      const region = regionOf(r.target);
      if (!region || !known.has(region) || !region.isConnected || !shown(region)) continue;
      const want = relevant(region);
      if (r.type === 'childList') {
        for (const node of r.addedNodes) {
          if (node.nodeType === 1 ? want.additions : want.text) heard.push([region, node.nodeType === 1 ? node : r.target]);
        }
      } else if (r.type === 'characterData') {
        if (want.text) heard.push([region, r.target.parentElement]);
      } else if (r.type === 'attributes' && want.additions) {
        // Shown now (it was hidden by this attribute): as if added.
        const was = r.attributeName === 'hidden' ? r.oldValue !== null : r.oldValue === 'true';
        if (was && shown(r.target)) heard.push([region, r.target]);
      }
    }
    const nodes = heard.filter(([, node]) => node && node.isConnected && shown(node));
    const spoken = new Set();
    for (const [region, node] of nodes) {
      // Part of something else read now, or of an atomic region read whole.
      if (nodes.some(([, other]) => other !== node && other.contains(node))) continue;
      const whole = atomic(region) ? region : node;
      if (spoken.has(whole)) continue;
      spoken.add(whole);
      const text = clean((typeof whole.innerText === 'string' ? whole.innerText : whole.textContent) ?? '');
      if (text) said.push(text);
    }
    known = new Set(doc.querySelectorAll(REGION));
  });
  observer.observe(doc.body, { subtree: true, childList: true, characterData: true, attributes: true, attributeOldValue: true, attributeFilter: ['hidden', 'aria-hidden'] });
  return { said, stop: () => observer.disconnect() };
}

// For a page test: evaluated in the page, it starts watching and keeps the record in
// window.__live (read it with `window.__live.said`).
export const LIVE_WATCH = `window.__live?.stop(); window.__live = (${watchLive.toString()})(document); true`;
