// The small pieces the administration lists and forms repeat: a list's loading
// line and failure, the group choices, and a form's submit and cancel buttons.
import type { ReactNode } from "react";

import { catalogText } from "../catalog/index";
import { ErrorMessage, SubmitButton } from "../shell/forms";
import { type KeptList, useErrorText } from "./common";

// "Loading" until the first answer; a failed read's sentence above the rows kept from before.
export function ListStatus({ list }: { list: KeptList<unknown> }) {
  const errorText = useErrorText();
  return (
    <>
      {list.error !== undefined && <ErrorMessage>{errorText(list.error)}</ErrorMessage>}
      {list.data === undefined && list.loading && (
        <p className="loading" role="status">
          {catalogText("app.loading")}
        </p>
      )}
    </>
  );
}

// No group (or all, for a filter, with "ungrouped" after it), then the groups, as a selector's options.
export function GroupOptions({ groups, none = "groups.none", ungrouped = false }: { groups: ReadonlyArray<{ id: string; name: string }>; none?: string; ungrouped?: boolean }) {
  return (
    <>
      <option value="">{catalogText(none)}</option>
      {ungrouped && <option value="ungrouped">{catalogText("groups.none")}</option>}
      {groups.map((g) => (
        <option key={g.id} value={g.id}>
          {g.name}
        </option>
      ))}
    </>
  );
}

export function FormButtons({ busy, children, onCancel, cancel = "security.cancel", disabled }: { busy: boolean; children: ReactNode; onCancel(): void; cancel?: string; disabled?: boolean }) {
  return (
    <p className="actions">
      <SubmitButton busy={busy} disabled={disabled}>
        {children}
      </SubmitButton>
      <button type="button" className="link" onClick={onCancel}>
        {catalogText(cancel)}
      </button>
    </p>
  );
}
