// The small form components every page uses. Texts are catalog keys resolved by
// the caller; everything is set as text.
import { cloneElement, isValidElement, useId, type ReactElement, type ReactNode } from "react";

import { catalogText } from "../catalog/index";

export function Field({ label, hint, children }: { label: string; hint?: string; children: ReactElement<Record<string, unknown>> }) {
  const id = useId();
  const hintId = `${id}-hint`;
  const input = isValidElement(children)
    ? cloneElement(children, { id, ...(hint ? { "aria-describedby": hintId } : {}) })
    : children;
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      {input}
      {hint ? (
        <small className="hint" id={hintId}>
          {hint}
        </small>
      ) : null}
    </div>
  );
}

export function SubmitButton({ busy, disabled, className, children }: { busy: boolean; disabled?: boolean; className?: string; children: ReactNode }) {
  return (
    <button type="submit" className={className} disabled={busy || disabled} aria-busy={busy}>
      {busy ? catalogText("form.working") : children}
    </button>
  );
}

export function ErrorMessage({ children }: { children?: string }) {
  if (!children) return null;
  return (
    <p className="error" role="alert">
      {children}
    </p>
  );
}

export function StatusNotice({ children }: { children: ReactNode }) {
  return (
    <p className="notice" role="status">
      {children}
    </p>
  );
}

export function Card({ title, children }: { title: string; children: ReactNode }) {
  const id = useId();
  return (
    <section className="card" aria-labelledby={id}>
      <h1 id={id}>{title}</h1>
      {children}
    </section>
  );
}
