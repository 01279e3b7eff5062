// The session chat panel.
import { useState } from "react";

import { catalogText, personalText } from "../catalog/index";
import { CHAT_TEXT_LIMIT, type ChatAccess, type ChatEntry } from "./chat";
import { PanelHeading } from "./heading";

export interface ChatPanelProps {
  entries: ChatEntry[];
  access: ChatAccess;
  error: string | undefined;
  onSend(text: string): void;
}

const two = (n: number) => String(n).padStart(2, "0");

function timeText(entry: ChatEntry): string {
  if (entry.pending || !entry.sentAt) return catalogText("chat.sending");
  return entry.sentAt.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" }) || `${two(entry.sentAt.getHours())}:${two(entry.sentAt.getMinutes())}`;
}

export function ChatPanel({ entries, access, error, onSend }: ChatPanelProps) {
  const [text, setText] = useState("");
  const send = () => {
    if (text.trim() === "") return;
    onSend(text);
    setText("");
  };
  return (
    <section className="chat" aria-label={catalogText("chat.title")}>
      <PanelHeading>{catalogText("chat.title")}</PanelHeading>
      {entries.length === 0 ? (
        <p className="hint">{catalogText("chat.empty")}</p>
      ) : (
        <ol className="chat-lines" aria-live="polite">
          {entries.map((entry) => (
            <li key={entry.key} className={`chat-line${entry.mine ? " mine" : ""}${entry.fromCustomer ? " customer" : ""}${entry.pending ? " pending" : ""}`}>
              <span className="chat-sender">{entry.mine ? catalogText("chat.you") : entry.senderName}</span>{" "}
              <span className="chat-time">{timeText(entry)}</span>
              <p className="chat-text">{entry.text}</p>
            </li>
          ))}
        </ol>
      )}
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
