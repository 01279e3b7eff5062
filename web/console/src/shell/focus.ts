// Where the keyboard focus goes when the page changes under it, so that it never falls to the
// page itself (no ring, and the next Tab starting over):
// - a focused control that is disabled while its action runs gets the focus back when it is
//   enabled again, or the form's field marked invalid;
// - a focused control that goes (its row ended, its layout swapped) leaves the focus on the
//   heading of the nearest part of the page still there;
// - a new route moves the focus to the page's h1, and the document's title follows that h1.
import { useEffect, useRef } from "react";
import { useLocation } from "react-router";

const FOCUSABLE_HEADING = "h1, h2, h3";

/** Shown, connected and not disabled. */
export function usable(element: Element | null): element is HTMLElement {
  if (!(element instanceof HTMLElement) || !element.isConnected) return false;
  if ((element as HTMLButtonElement).disabled) return false;
  return element.getClientRects().length > 0;
}

function focusHeading(heading: HTMLElement): void {
  if (!heading.hasAttribute("tabindex")) heading.setAttribute("tabindex", "-1");
  heading.focus();
}

/** The heading that stands for `part`: its own first one, or the nearest one before it. */
export function headingFor(part: Element): HTMLElement | undefined {
  const own = Array.from(part.querySelectorAll<HTMLElement>(FOCUSABLE_HEADING)).find(usable);
  if (own) return own;
  for (let at: Element | null = part; at && at !== document.body; at = at.parentElement) {
    for (let before = at.previousElementSibling; before; before = before.previousElementSibling) {
      if (before.matches(FOCUSABLE_HEADING) && usable(before)) return before as HTMLElement;
    }
  }
  return undefined;
}

/**
 * Watches the focus in `root` (the whole document by default) and puts it back on something
 * sensible when a render took it away. Returns the function that stops watching.
 */
export function keepFocus(root: HTMLElement = document.body): () => void {
  let last: HTMLElement | undefined;
  let parents: HTMLElement[] = [];
  let waiting = false;

  const onFocusIn = (e: FocusEvent) => {
    if (!(e.target instanceof HTMLElement)) return;
    last = e.target;
    parents = [];
    for (let at = last.parentElement; at && at !== document.body; at = at.parentElement) parents.push(at);
    waiting = false;
  };

  const lost = () => {
    const active = document.activeElement;
    return !active || active === document.body || (active === last && !usable(last));
  };

  const check = () => {
    if (!last || !lost()) return;
    if (last.isConnected && (last as HTMLButtonElement).disabled && last.getClientRects().length > 0) {
      // Busy: back when it is enabled, unless it goes meanwhile.
      waiting = true;
      return;
    }
    if (usable(last)) {
      if (!waiting) return;
      waiting = false;
      const invalid = last.closest("form")?.querySelector<HTMLElement>('[aria-invalid="true"]');
      (usable(invalid ?? null) ? invalid! : last).focus();
      return;
    }
    // Gone: the heading of the nearest part still shown.
    const part = parents.find((p) => p.isConnected && p.getClientRects().length > 0);
    const heading = part ? headingFor(part) : undefined;
    if (heading) focusHeading(heading);
    last = undefined;
  };

  const observer = new MutationObserver(check);
  observer.observe(root, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled", "hidden", "class", "style"] });
  document.addEventListener("focusin", onFocusIn);
  return () => {
    observer.disconnect();
    document.removeEventListener("focusin", onFocusIn);
  };
}

const baseTitle = typeof document === "undefined" ? "" : document.title;

/** The document's title for a page whose h1 reads `heading`. */
export function pageTitle(heading: string | undefined, base = baseTitle): string {
  const text = heading?.replace(/\s+/g, " ").trim();
  return text ? `${text} – ${base}` : base;
}

/**
 * In a layout: the title follows the h1 of `main`, and after a route change (not the first
 * page) the focus goes to that h1 once it is shown.
 */
export function useRouteFocus(): void {
  const { pathname } = useLocation();
  const first = useRef(true);

  useEffect(() => {
    const main = document.querySelector("main");
    if (!main) return;
    const update = () => {
      document.title = pageTitle(main.querySelector("h1")?.textContent ?? undefined);
    };
    update();
    const observer = new MutationObserver(update);
    observer.observe(main, { subtree: true, childList: true, characterData: true });
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const main = document.querySelector("main");
    if (!main) return;
    const place = () => {
      const heading = main.querySelector<HTMLElement>("h1");
      if (!usable(heading)) return false;
      focusHeading(heading);
      return true;
    };
    if (place()) return;
    // A page that loads first shows its heading a moment later.
    const observer = new MutationObserver(() => {
      if (place()) observer.disconnect();
    });
    observer.observe(main, { subtree: true, childList: true, attributes: true });
    const stop = setTimeout(() => observer.disconnect(), 10000);
    return () => {
      observer.disconnect();
      clearTimeout(stop);
    };
  }, [pathname]);
}
