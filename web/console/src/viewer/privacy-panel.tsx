// The privacy screen panel.
import { useId } from "react";

import { catalogText } from "../catalog/index";
import { PRIVACY_NOTICE_KEYS, privacyMine, type PrivacyView } from "./privacy";
import { PanelHeading } from "./heading";

export interface PrivacyPanelProps {
  view: PrivacyView;
  me: string | undefined;
  nameOf(id: string): string;
  onHide(): void;
  onShow(): void;
}

export function PrivacyPanel({ view, me, nameOf, onHide, onShow }: PrivacyPanelProps) {
  const s = view.state;
  const mine = privacyMine(s, me);
  const why = useId();
  return (
    <section className="privacy" aria-label={catalogText("privacy.heading")}>
      <PanelHeading>{catalogText("privacy.heading")}</PanelHeading>
      {s.on ? (
        <p>
          {mine ? catalogText("privacy.hidden") : catalogText("privacy.hiddenBy", { name: nameOf(s.by) })}{" "}
          {s.available && (
            <button type="button" onClick={onShow}>
              {catalogText("privacy.show")}
            </button>
          )}
        </p>
      ) : s.asking ? (
        <p>
          {mine ? catalogText("privacy.asking") : catalogText("privacy.askingFor", { name: nameOf(s.by) })}{" "}
          {mine && s.available && (
            <button type="button" onClick={onShow}>
              {catalogText("privacy.cancel")}
            </button>
          )}
        </p>
      ) : (
        <>
          {view.notice && <p role="status">{catalogText(PRIVACY_NOTICE_KEYS[view.notice])}</p>}
          {s.available && (
            <p>
              <button type="button" onClick={onHide}>
                {catalogText("privacy.hide")}
              </button>{" "}
              <span className="hint">{catalogText("privacy.about")}</span>
            </p>
          )}
          {!s.available && s.notSupported && (
            <p>
              <button type="button" className="unavailable" disabled aria-describedby={why}>
                {catalogText("privacy.hide")}
              </button>{" "}
              <span className="hint" id={why}>
                {catalogText("privacy.unavailable")}
              </span>
            </p>
          )}
        </>
      )}
    </section>
  );
}
