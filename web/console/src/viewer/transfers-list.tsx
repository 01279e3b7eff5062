// The list of file transfers with its buttons.
import { useEffect, useRef, useState } from "react";

import { catalogText, personalText } from "../catalog/index";
import { formatSize, type FileTransferState, type TransferRow } from "./transfers";
import { PanelHeading } from "./heading";

export interface FileTransfersListProps {
  state: FileTransferState;
  /** A session with an enrolled computer: the computer saves files by its own settings, often without asking anyone. */
  device?: boolean;
  onSend(file: File): void;
  onSave(key: string): void;
  onDecline(key: string): void;
  onCancel(key: string): void;
}

const ROW_KEYS: Record<TransferRow["state"], readonly [incoming: string, outgoing: string]> = {
  asking: ["files.row.inAsking", "files.row.outWaiting"],
  waiting: ["files.row.inAsking", "files.row.outWaiting"],
  moving: ["files.row.inMoving", "files.row.outMoving"],
  done: ["files.row.inDone", "files.row.outDone"],
  declined: ["files.row.inDeclined", "files.row.outDeclined"],
  cancelled: ["files.row.inCancelled", "files.row.outCancelled"],
  failed: ["files.row.inFailed", "files.row.outFailed"],
};

/** What happened to a file, as one sentence: which way it went, to or from whom, and how it ended. */
export function rowText(row: TransferRow, who: string): string {
  const [incoming, outgoing] = ROW_KEYS[row.state];
  return catalogText(row.incoming ? incoming : outgoing, { who, done: formatSize(row.done), size: formatSize(row.size) });
}

// How a file ended: each is said once, when a row comes to it.
const OUTCOMES: ReadonlySet<TransferRow["state"]> = new Set(["done", "declined", "cancelled", "failed"]);

/** The rows that came to an outcome since `before` (a row's key and state), as sentences to read out. */
export function outcomes(before: ReadonlyMap<string, TransferRow["state"]>, rows: readonly TransferRow[], who: string): string[] {
  return rows.filter((row) => OUTCOMES.has(row.state) && before.get(row.key) !== row.state).map((row) => `${row.name}: ${rowText(row, who)}`);
}

export function FileTransfersList({ state, device = false, onSend, onSave, onDecline, onCancel }: FileTransfersListProps) {
  const chooser = useRef<HTMLInputElement>(null);
  const who = device ? catalogText("files.whoDevice") : personalText("files.who");
  // A file sent, saved, declined or lost is read out once, from a status region that is in the
  // page before it is said; the rows as they were when the list came are not.
  const seen = useRef<Map<string, TransferRow["state"]> | null>(null);
  const [news, setNews] = useState("");
  useEffect(() => {
    const before = seen.current;
    seen.current = new Map(state.transfers.map((row) => [row.key, row.state]));
    if (!before) return;
    const said = outcomes(before, state.transfers, who);
    if (said.length > 0) setNews(said.join(" "));
  }, [state.transfers, who]);
  if (!state.allowed && state.transfers.length === 0) return null;
  const firstAsking = state.transfers.find((row) => row.state === "asking")?.key;
  return (
    <section className="files" aria-label={catalogText("files.heading")}>
      <PanelHeading>{catalogText("files.heading")}</PanelHeading>
      <p className="visually-hidden" role="status">
        {news}
      </p>
      {state.allowed ? (
        <p>
          <button type="button" onClick={() => chooser.current?.click()}>
            {catalogText("files.send")}
          </button>
          <input
            ref={chooser}
            type="file"
            multiple
            hidden
            onChange={(event) => {
              const input = event.currentTarget;
              for (const file of Array.from(input.files ?? [])) onSend(file);
              input.value = "";
            }}
          />{" "}
          <span className="hint">{device ? catalogText("files.sendHelpDevice") : personalText("files.sendHelp")}</span>
        </p>
      ) : (
        <p className="hint">{device ? catalogText("files.notAllowedDevice") : personalText("files.notAllowed")}</p>
      )}
      {state.transfers.length > 0 && (
        <ul className="file-rows">
          {state.transfers.map((row) => (
            <li key={row.key} className={`file-row ${row.state}`}>
              <strong>{row.name}</strong> ({formatSize(row.size)}) <span className="file-state">{rowText(row, who)}</span>
              {row.incoming && row.program && (
                <>
                  {" "}
                  <span className="badge">{catalogText("files.program")}</span>
                </>
              )}
              {row.state === "moving" && (
                <progress max={row.size || 1} value={row.done} aria-label={catalogText("files.progress", { name: row.name })} />
              )}
              {row.state === "asking" && row.key === firstAsking && (
                <button type="button" onClick={() => onSave(row.key)}>
                  {catalogText("files.save")}
                </button>
              )}
              {row.state === "asking" && (
                <button type="button" onClick={() => onDecline(row.key)}>
                  {catalogText("files.decline")}
                </button>
              )}
              {(row.state === "moving" || (row.state === "waiting" && !row.incoming)) && (
                <button type="button" aria-label={catalogText("files.cancelLabel", { name: row.name })} onClick={() => onCancel(row.key)}>
                  {catalogText("files.cancel")}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
