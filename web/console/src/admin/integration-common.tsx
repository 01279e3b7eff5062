// What the identity and integration pages share: a secret shown once, a removal
// that asks first, and an entitlement notice.
import { api } from "../api/client";
import { catalogText } from "../catalog/index";
import { type Action, useAction } from "../shell/shared";
import { CopyField } from "./devices-enroll";

// A secret the server answered once: shown with a copy button until the member
// dismisses it; the value lives only in the caller's state and is dropped then.
export function OnceSecret({ title, help, value, copy, onDismiss }: { title: string; help: string; value: string; copy: string; onDismiss(): void }) {
  return (
    <section className="once-secret" aria-label={title}>
      <h3>{title}</h3>
      <CopyField label={title} value={value} button={copy} />
      <p>{help}</p>
      <button type="button" onClick={onDismiss}>
        {catalogText("security.codesSaved")}
      </button>
    </section>
  );
}

// Asks with the named text, then calls and reloads; nothing is sent when the member says no.
export function useConfirmed(reload: () => void): Action & { confirmed(question: string, method: string, path: string, body?: unknown): void } {
  const action = useAction();
  return {
    ...action,
    confirmed(question, method, path, body) {
      if (!window.confirm(question)) return;
      void action.run(() => api.request(method, path, body)).then(() => reload());
    },
  };
}

export function Entitlement({ entitled, keyName }: { entitled: boolean | undefined; keyName: string }) {
  if (entitled !== false) return null;
  return <p className="notice">{catalogText(keyName)}</p>;
}

export const enc = encodeURIComponent;
