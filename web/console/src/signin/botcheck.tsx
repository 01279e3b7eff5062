// The bot check of the public forms: a frame that the organization's server
// serves ("/bot-check.html") posts a token to the page; a test mode needs none.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";

import { api } from "../api/client";
import { catalogText } from "../catalog/index";

export const TEST_BOT_TOKEN = "mock-okay";

interface BotCheckAnswer {
  provider?: unknown;
  siteKey?: unknown;
  action?: unknown;
  frameOrigin?: unknown;
}

export interface BotCheckState {
  token: string;
  widget: ReactNode;
  unavailable: boolean;
  reset(): void;
}

export function useBotCheck(): BotCheckState {
  const [token, setToken] = useState("");
  const [unavailable, setUnavailable] = useState(false);
  const [frame, setFrame] = useState<{ origin: string; src: string } | undefined>(undefined);
  const frameRef = useRef<HTMLIFrameElement | null>(null);

  useEffect(() => {
    let current = true;
    api.request<BotCheckAnswer>("GET", "/auth/bot-check").then(
      (answer) => {
        if (!current) return;
        if (answer.provider === "test") {
          setToken(TEST_BOT_TOKEN);
        } else if (answer.provider === "turnstile") {
          const origin = typeof answer.frameOrigin === "string" && answer.frameOrigin ? answer.frameOrigin : window.location.origin;
          const params = new URLSearchParams({
            sitekey: String(answer.siteKey ?? ""),
            action: String(answer.action ?? ""),
            parent: window.location.origin,
          });
          setFrame({ origin, src: `${origin}/bot-check.html#${params.toString()}` });
        }
      },
      () => {
        if (current) setUnavailable(true);
      },
    );
    return () => {
      current = false;
    };
  }, []);

  useEffect(() => {
    if (!frame) return;
    const onMessage = (event: MessageEvent) => {
      if (event.origin !== frame.origin || event.source !== frameRef.current?.contentWindow) return;
      const data = event.data as { type?: unknown; token?: unknown } | null;
      if (!data || data.type !== "vq-bot-check") return;
      setToken(typeof data.token === "string" && data.token !== "" ? data.token : "");
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, [frame]);

  const reset = useCallback(() => {
    if (!frame) return;
    setToken("");
    frameRef.current?.contentWindow?.postMessage({ type: "vq-bot-check-reset" }, frame.origin);
  }, [frame]);

  const widget = frame ? <iframe ref={frameRef} className="bot-check" title={catalogText("botCheck.title")} src={frame.src} /> : null;
  return { token, widget, unavailable, reset };
}
