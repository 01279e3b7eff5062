// React rendered into an element of its own on the test's page, as the app renders it; whatever a
// test mounted is unmounted and its element removed after the test.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach } from "vitest";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const mounted: { root: Root; host: HTMLElement }[] = [];
afterEach(() => {
  for (const { root, host } of mounted.splice(0)) {
    act(() => root.unmount());
    host.remove();
  }
});

function place(): { root: Root; host: HTMLElement } {
  const host = document.createElement("div");
  document.body.append(host);
  const entry = { root: createRoot(host), host };
  mounted.push(entry);
  return entry;
}

/** Renders `node` (its effects run before this returns); the element it is rendered in. */
export function mount(node: ReactNode): HTMLElement {
  const { root, host } = place();
  act(() => root.render(node));
  return host;
}

/** The same, for a part whose first render starts asynchronous work that the test awaits. */
export async function mountAsync(node: ReactNode): Promise<HTMLElement> {
  const { root, host } = place();
  await act(async () => root.render(node));
  return host;
}
