// The session chat panel.
import { useState } from "react";

import { catalogText, personalText } from "../catalog/index";
import { CHAT_TEXT_LIMIT, type ChatAccess, type ChatEntry } from "./chat";
import { PanelHeading } from "./heading";

export interface ChatPanelProps {
  entries: ChatEntry[];
  access: ChatAccess;
  error: string | undefined;
  /** Who a line of the person's is from when the server gave it no name: their name, else the word for them. */
  customerName: string;
  onSend(text: string): void;
}

/** Who wrote a line, as the chat shows and reads it. */
export function chatSender(entry: ChatEntry, customerName: string): string {
  if (entry.mine) return catalogText("chat.you");
  if (entry.senderName) return entry.senderName;
  return entry.fromCustomer ? customerName : catalogText("view.someone");
}

// A line keeps its element from "sending…" to sent (its client id), so that the live log reads
// it once; lines without one go by the server's id.
function lineKeys(entries: readonly ChatEntry[]): string[] {
  const seen = new Set<string>();
  return entries.map((entry) => {
    let key = entry.clientId ? `c:${entry.clientId}` : `k:${entry.key}`;
    if (seen.has(key)) key = `k:${entry.key}`;
    seen.add(key);
    return key;
  });
}

const two = (n: number) => String(n).padStart(2, "0");

function timeText(entry: ChatEntry): string {
  if (entry.pending || !entry.sentAt) return catalogText("chat.sending");
  return entry.sentAt.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" }) || `${two(entry.sentAt.getHours())}:${two(entry.sentAt.getMinutes())}`;
}

export function ChatPanel({ entries, access, error, customerName, onSend }: ChatPanelProps) {
  const [text, setText] = useState("");
  const keys = lineKeys(entries);
  const send = () => {
    if (text.trim() === "") return;
    onSend(text);
    setText("");
  };
  return (
    <section className="chat" aria-label={catalogText("chat.title")}>
      <PanelHeading>{catalogText("chat.title")}</PanelHeading>
      {entries.length === 0 && <p className="hint">{catalogText("chat.empty")}</p>}
      {/* The log is there from the start, so that its first line is read out as well; a line's
          time changing from "sending…" is not read again. */}
      <div role="log" aria-live="polite" aria-relevant="additions" aria-label={catalogText("chat.title")}>
        <ol className="chat-lines" hidden={entries.length === 0}>
          {entries.map((entry, n) => (
            <li key={keys[n]} className={`chat-line${entry.mine ? " mine" : ""}${entry.fromCustomer ? " customer" : ""}${entry.pending ? " pending" : ""}`}>
              <span className="chat-sender">{chatSender(entry, customerName)}</span>{" "}
              <span className="chat-time">{timeText(entry)}</span>
              <p className="chat-text">{entry.text}</p>
            </li>
          ))}
        </ol>
      </div>
      {error !== undefined && (
        <p className="error" role="alert">
          {catalogText(error)}
        </p>
      )}
      {access === "yes" ? (
        <form
          className="chat-form"
          onSubmit={(event) => {
            event.preventDefault();
            send();
          }}
        >
          <label className="visually-hidden" htmlFor="chat-text">
            {catalogText("chat.placeholder")}
          </label>
          <textarea
            id="chat-text"
            rows={2}
            maxLength={CHAT_TEXT_LIMIT}
            placeholder={catalogText("chat.placeholder")}
            value={text}
            onChange={(event) => setText(event.currentTarget.value)}
            onKeyDown={(event) => {
              if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
                event.preventDefault();
                send();
              }
            }}
          />
          <button type="submit" disabled={text.trim() === ""}>
            {catalogText("chat.send")}
          </button>
        </form>
      ) : access === "waiting_approval" ? (
        <p className="hint">{personalText("chat.waitApproval")}</p>
      ) : (
        <p className="hint">{catalogText("chat.unavailable")}</p>
      )}
    </section>
  );
}
