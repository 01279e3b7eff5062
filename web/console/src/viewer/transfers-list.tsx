// The list of file transfers with its buttons.
import { useRef } from "react";

import { catalogText, personalText } from "../catalog/index";
import { formatSize, type FileTransferState, type TransferRow } from "./transfers";
import { PanelHeading } from "./heading";

export interface FileTransfersListProps {
  state: FileTransferState;
  onSend(file: File): void;
  onSave(key: string): void;
  onDecline(key: string): void;
  onCancel(key: string): void;
}

function stateText(row: TransferRow): string {
  switch (row.state) {
    case "asking":
      return personalText("files.asking");
    case "waiting":
      return personalText("files.state.waiting");
    case "moving":
      return catalogText("files.state.moving", { done: formatSize(row.done), size: formatSize(row.size) });
    case "done":
      return row.incoming ? catalogText("files.state.saved") : personalText("files.state.delivered");
    case "declined":
      return catalogText("files.state.declined");
    case "cancelled":
      return catalogText("files.state.cancelled");
    case "failed":
      return catalogText("files.state.failed");
  }
}

export function FileTransfersList({ state, onSend, onSave, onDecline, onCancel }: FileTransfersListProps) {
  const chooser = useRef<HTMLInputElement>(null);
  if (!state.allowed && state.transfers.length === 0) return null;
  const firstAsking = state.transfers.find((row) => row.state === "asking")?.key;
  return (
    <section className="files" aria-label={catalogText("files.heading")}>
      <PanelHeading>{catalogText("files.heading")}</PanelHeading>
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
          <span className="hint">{personalText("files.sendHelp")}</span>
        </p>
      ) : (
        <p className="hint">{personalText("files.notAllowed")}</p>
      )}
      {state.transfers.length > 0 && (
        <ul className="file-rows">
          {state.transfers.map((row) => (
            <li key={row.key} className={`file-row ${row.state}`}>
              <strong>{row.name}</strong> ({formatSize(row.size)}){" "}
              {row.incoming && row.program && <span className="badge">{catalogText("files.program")}</span>}{" "}
              <span>{row.incoming ? personalText("files.fromCustomer") : personalText("files.toCustomer")}</span>{" "}
              <span className="file-state">{stateText(row)}</span>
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
