// The computer's displays in the session page: the display picker, the previews of the other
// displays with their monitor windows, and the notice of a switch someone else made.
import { memo } from "react";

import { catalogText } from "../catalog/index";
import { useSession, useViewer } from "./session-context";
import { lockText, nameIn } from "./session-derived";

/** The text of the last display switch someone else made, while it is shown. */
export function useNoticeText(): string | undefined {
  return useViewer((m) =>
    m.notice
      ? m.notice.by
        ? catalogText("view.displaySwitchedBy", { name: nameIn(m, m.notice.by), id: m.notice.id })
        : catalogText("view.displaySwitched", { id: m.notice.id })
      : undefined,
  );
}

function displayLabel(d: { id: number; primary: boolean }): string {
  return catalogText(d.primary ? "view.displayMain" : "view.display", { id: d.id });
}

export const DisplayPicker = memo(function DisplayPicker() {
  const { commands } = useSession();
  const p = useViewer((m, d) => ({ shown: d.pickerShown, displays: m.displays, allowed: d.switchingAllowed, lock: lockText(m, d) }));
  if (!p.shown) return null;
  return (
    <div className="display-bar">
      <div className="display-picker" role="group" aria-label={catalogText("view.displays")}>
        {p.displays.list.map((d, i) => (
          <button
            key={d.id}
            type="button"
            aria-pressed={d.id === p.displays.current}
            aria-keyshortcuts={`Control+Alt+${i + 1}`}
            title={p.lock ?? `Ctrl+Alt+${i + 1}`}
            disabled={!p.allowed}
            onClick={() => commands.selectDisplay(d.id)}
          >
            {displayLabel(d)}
          </button>
        ))}
      </div>
      <span className="display-hint">{p.lock ?? catalogText("view.displayShortcut", { last: p.displays.list.length })}</span>
    </div>
  );
});

export const DisplayPreviews = memo(function DisplayPreviews() {
  const { store, commands, t } = useSession();
  const p = useViewer((m, d) => ({
    shown: d.previewsShown,
    on: m.previewsOn,
    displays: m.displays,
    previews: m.previews,
    allowed: d.switchingAllowed,
    lock: lockText(m, d),
    windowsOffered: d.windowsOffered,
    openWindows: m.openWindows,
    windowsAvailable: m.windows.available,
    windowsSlow: m.windows.slow,
    everySession: d.everySession,
    windowNote: t(m.windowNote),
  }));
  if (!p.shown) return null;
  return (
    <section className="display-previews" aria-label={catalogText("view.previews")}>
      <button type="button" onClick={() => store.dispatch({ type: "previewsToggled" })}>
        {catalogText(p.on ? "view.previewsHide" : "view.previewsShow")}
      </button>
      {p.on && (
        <ul>
          {p.displays.list
            .filter((d) => d.id !== p.displays.current)
            .slice(0, 4)
            .map((d) => {
              const picture = p.previews.get(d.id);
              return (
                <li key={d.id}>
                  <button
                    type="button"
                    aria-label={catalogText(d.primary ? "view.previewOfMain" : "view.previewOf", { id: d.id })}
                    title={p.lock ?? undefined}
                    disabled={!p.allowed}
                    onClick={() => commands.selectDisplay(d.id)}
                  >
                    {picture ? (
                      <img src={picture.url} width={picture.width} height={picture.height} alt="" />
                    ) : (
                      <span className="preview-waiting">{catalogText("view.previewWaiting")}</span>
                    )}
                  </button>
                  <span>{displayLabel(d)}</span>
                  {p.windowsOffered && (
                    <button
                      type="button"
                      aria-label={catalogText("view.openWindowOf", { id: d.id })}
                      aria-pressed={p.openWindows.includes(d.id)}
                      onClick={() => commands.openWindow(d.id)}
                    >
                      {catalogText("view.openWindow")}
                    </button>
                  )}
                </li>
              );
            })}
        </ul>
      )}
      {p.windowsAvailable && p.everySession === true && <p>{catalogText("view.windowsRecorded")}</p>}
      {p.windowsAvailable && p.everySession !== true && p.windowsSlow && <p>{catalogText("view.windowsSlow")}</p>}
      {p.windowNote && <p role="status">{p.windowNote}</p>}
    </section>
  );
});
