// The viewer's stored layout choice and when the filled layout is in force.

export interface ViewerLayout {
  layout: "filled" | "page";
  size: "fit" | "actual";
  bar: "shown" | "hidden";
}

export const LAYOUT_KEY = "vq-viewer";
export const DEFAULT_LAYOUT: ViewerLayout = { layout: "filled", size: "fit", bar: "shown" };

type Store = Pick<Storage, "getItem" | "setItem">;

function localStore(): Store | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

export function parseLayout(text: string | null | undefined): ViewerLayout {
  if (!text) return { ...DEFAULT_LAYOUT };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { ...DEFAULT_LAYOUT };
  }
  const v = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  return {
    layout: v.layout === "page" ? "page" : "filled",
    size: v.size === "actual" ? "actual" : "fit",
    bar: v.bar === "hidden" ? "hidden" : "shown",
  };
}

export function readLayout(store: Store | undefined = localStore()): ViewerLayout {
  try {
    return parseLayout(store?.getItem(LAYOUT_KEY));
  } catch {
    return { ...DEFAULT_LAYOUT };
  }
}

export function writeLayout(layout: ViewerLayout, store: Store | undefined = localStore()): void {
  try {
    store?.setItem(LAYOUT_KEY, JSON.stringify(layout));
  } catch {
    // a full or refused store keeps the choice for this page only
  }
}

export function filledInForce(
  layout: ViewerLayout,
  s: { live: boolean; everHadPicture: boolean; held: boolean; ended: boolean; refused: boolean },
): boolean {
  return layout.layout === "filled" && (s.live || s.everHadPicture) && !s.held && !s.ended && !s.refused;
}

// The natural size of the picture in CSS pixels.
export function actualSize(videoWidth: number, videoHeight: number, ratio: number): { width: number; height: number } {
  const r = Number.isFinite(ratio) && ratio > 0 ? ratio : 1;
  return { width: videoWidth / r, height: videoHeight / r };
}
