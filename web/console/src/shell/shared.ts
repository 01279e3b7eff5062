// Small helpers every page uses.
import { useCallback, useContext, useEffect, useRef, useState } from "react";

import { api } from "../api/client";
import { apiErrorText, PersonalContext } from "../catalog/index";

// "123456789" -> "123 456 789"
export function formatSessionCode(code: string): string {
  return `${code.slice(0, 3)} ${code.slice(3, 6)} ${code.slice(6)}`;
}

export function joinLink(origin: string, code: string): string {
  return `${origin}/join#code=${code}`;
}

interface DeviceLike {
  name: string;
  online?: boolean;
  status?: string;
}

// Online devices first, then pending ones, then the rest; ties by name.
export function deviceOrder(a: DeviceLike, b: DeviceLike): number {
  const rank = (d: DeviceLike) => (d.status === "pending" ? 1 : d.online ? 0 : 2);
  return rank(a) - rank(b) || a.name.localeCompare(b.name);
}

// The URL fragment as query parameters. When there was a fragment it is taken
// out of the address bar (path and query kept), so that one-time tokens do not
// stay visible or in the history.
export function readHashParams(): URLSearchParams {
  const hash = window.location.hash;
  const params = new URLSearchParams(hash.startsWith("#") ? hash.slice(1) : hash);
  if (hash !== "") {
    window.history.replaceState(window.history.state, "", window.location.pathname + window.location.search);
  }
  return params;
}

// Runs the callback once per mount with the fragment's parameters.
export function useHashParamsOnce(callback: (params: URLSearchParams) => void): void {
  const done = useRef(false);
  const latest = useRef(callback);
  latest.current = callback;
  useEffect(() => {
    if (done.current) return;
    done.current = true;
    latest.current(readHashParams());
  }, []);
}

export type GetState<T> = { status: "loading" } | { status: "ok"; data: T } | { status: "error"; error: unknown };

// GET through the API client; nothing while the path is undefined; the answer
// of a request that a newer one replaced is ignored.
export function useGet<T = unknown>(path: string | undefined): [GetState<T>, () => void] {
  const [state, setState] = useState<GetState<T>>({ status: "loading" });
  const [generation, setGeneration] = useState(0);
  useEffect(() => {
    if (path === undefined) return;
    let current = true;
    setState({ status: "loading" });
    api.request<T>("GET", path).then(
      (data) => {
        if (current) setState({ status: "ok", data });
      },
      (error: unknown) => {
        if (current) setState({ status: "error", error });
      },
    );
    return () => {
      current = false;
    };
  }, [path, generation]);
  const reload = useCallback(() => setGeneration((g) => g + 1), []);
  return [state, reload];
}

export interface Action {
  busy: boolean;
  error: string;
  run(fn: () => Promise<unknown>): Promise<boolean>;
  setError(error: string): void;
}

// Runs one request at a time for a form; a failure becomes the catalog's
// sentence for it (the personal wording inside a personal workspace).
export function useAction(): Action {
  const personal = useContext(PersonalContext);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const run = useCallback(
    async (fn: () => Promise<unknown>) => {
      setError("");
      setBusy(true);
      try {
        await fn();
        return true;
      } catch (e) {
        setError(apiErrorText(e, personal));
        return false;
      } finally {
        setBusy(false);
      }
    },
    [personal],
  );
  return { busy, error, run, setError };
}
