// What the administration pages share: a list that keeps its rows while it reloads,
// dates in the user's locale, and saving a file the server handed over.
import { useCallback, useContext, useEffect, useRef, useState } from "react";

import { api } from "../api/client";
import { apiErrorText, PersonalContext } from "../catalog/index";

// A failed call's sentence in this workspace's wording.
export function useErrorText(): (error: unknown) => string {
  const personal = useContext(PersonalContext);
  return useCallback((error: unknown) => apiErrorText(error, personal), [personal]);
}

export interface KeptList<T> {
  data: T | undefined; // the last answer read, kept while a reload is in flight or after it failed
  error: unknown; // the last reload's failure, cleared by the next answer
  loading: boolean;
  reload(): void;
}

// GET through the API client, keeping the last answer on the page while a reload
// runs or fails, so that a refreshed list neither blanks nor loses the person's
// place; nothing while the path is undefined.
export function useKeptGet<T>(path: string | undefined): KeptList<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<unknown>(undefined);
  const [loading, setLoading] = useState(path !== undefined);
  const [generation, setGeneration] = useState(0);
  const lastPath = useRef(path);
  useEffect(() => {
    if (path === undefined) return;
    if (lastPath.current !== path) {
      lastPath.current = path;
      setData(undefined);
    }
    let current = true;
    setLoading(true);
    api.request<T>("GET", path).then(
      (answer) => {
        if (!current) return;
        setData(answer);
        setError(undefined);
        setLoading(false);
      },
      (e: unknown) => {
        if (!current) return;
        setError(e);
        setLoading(false);
      },
    );
    return () => {
      current = false;
    };
  }, [path, generation]);
  const reload = useCallback(() => setGeneration((g) => g + 1), []);
  return { data, error, loading, reload };
}

const dateTime = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

// A medium date with a short time in the user's locale; "" for what is not a time.
export function formatDateTime(iso: string | undefined): string {
  if (!iso) return "";
  const at = new Date(iso);
  return Number.isNaN(at.getTime()) ? "" : dateTime.format(at);
}

// Saves a file through a temporary object address on a download link.
export function saveBlob(blob: Blob, filename: string, releaseAfterMs = 0): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = filename;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), releaseAfterMs);
}

export function listOf<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

// A server-given address as a link target: https only (never javascript:, data: or plain
// http), without credentials in it; otherwise nothing, and the page shows it as text alone.
export function httpsLink(address: string | undefined): string | undefined {
  if (!address) return undefined;
  try {
    const u = new URL(address);
    return u.protocol === "https:" && u.username === "" && u.password === "" ? u.href : undefined;
  } catch {
    return undefined;
  }
}
