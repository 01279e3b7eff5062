// The level of a panel's heading: under the page's h1 in the page layout, under a side panel's
// h2 in the filled one.
import { createContext, useContext, type ReactNode } from "react";

export const PanelLevel = createContext<2 | 3>(3);

export function PanelHeading({ children }: { children: ReactNode }) {
  return useContext(PanelLevel) === 2 ? <h2>{children}</h2> : <h3>{children}</h3>;
}
