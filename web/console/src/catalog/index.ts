// The console's text catalog. Every word the console shows is looked up here by
// key: the namespace, a dot and a name ("devices.title", "error.plan_limit:billing.seats").
// A text is plain Unicode; "{name}" marks a value filled in at run time and
// nothing else in a text is markup. Pages always set texts as text.
//
// Personal workspaces get their own wording where the catalog has it: either a
// key with "Personal" appended (billing.titlePersonal) or a namespace with
// "Personal" appended (endReasonPersonal.technician_ended).

import { createContext, use } from "react";
import { accountTexts } from "./texts/account";
import { deviceTexts } from "./texts/devices";
import { errorTexts } from "./texts/errors";
import { integrationTexts } from "./texts/integrations";
import { organizationTexts } from "./texts/organization";
import { sessionTexts } from "./texts/sessions";
import { shellTexts } from "./texts/shell";
import { viewerTexts } from "./texts/viewer";

/** Values for a text's placeholders, by name. Null or undefined leaves the placeholder as written. */
export type CatalogVariables = Readonly<Record<string, string | number | boolean | null | undefined>>;

/** The whole catalog: one flat, read-only map from key to text. */
export const catalog: Readonly<Record<string, string>> = Object.freeze({
  ...shellTexts,
  ...accountTexts,
  ...organizationTexts,
  ...integrationTexts,
  ...deviceTexts,
  ...sessionTexts,
  ...viewerTexts,
  ...errorTexts,
});

const UNKNOWN_ERROR = "error.unknown_error";
const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;
const ANY_PLACEHOLDER = /\{[A-Za-z0-9_]+\}/;

function has(object: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(object, key);
}

function lookup(key: string): string | undefined {
  return has(catalog, key) ? catalog[key] : undefined;
}

// One left-to-right pass: a filled-in value is never scanned for placeholders again.
function fill(text: string, variables: CatalogVariables | undefined): string {
  if (variables === undefined) return text;
  return text.replace(PLACEHOLDER, (placeholder: string, name: string) => {
    if (!has(variables, name)) return placeholder;
    const value = variables[name];
    return value === null || value === undefined ? placeholder : String(value);
  });
}

/**
 * The text of `key` with its placeholders filled from `variables`. A placeholder
 * whose variable is absent or null stays as written. A key the catalog does not
 * hold yields the key itself, so a slip shows up on the page instead of a blank.
 */
export function catalogText(key: string, variables?: CatalogVariables): string {
  const text = lookup(key);
  return text === undefined ? key : fill(text, variables);
}

/** True inside the signed-in layout of a personal workspace; the layout provides it. */
export const PersonalContext = createContext(false);

/** `personalText` for callers that know the personal flag themselves (event handlers, effects). */
export function personalTextFor(personal: boolean, key: string, variables?: CatalogVariables): string {
  const variant = `${key}Personal`;
  return catalogText(personal && lookup(variant) !== undefined ? variant : key, variables);
}

/**
 * The text of `key`, or of its personal variant (`key` + "Personal") when the
 * workspace is personal and the variant exists. Reads `PersonalContext`, so it
 * is called while a component renders.
 */
export function personalText(key: string, variables?: CatalogVariables): string {
  return personalTextFor(use(PersonalContext), key, variables);
}

/** Session states and end reasons: <namespace>Personal.<name> when personal and present, else <namespace>.<name>. */
export function variantText(namespace: string, name: string, personal: boolean): string {
  const variant = `${namespace}Personal.${name}`;
  return catalogText(personal && lookup(variant) !== undefined ? variant : `${namespace}.${name}`);
}

/**
 * The raw text (placeholders not filled) for an error code: for the code and
 * then the fallback code, skipping absent or empty ones, error.personal.<code>
 * (personal workspaces only) and then error.<code>; the general error text when
 * none of these exists.
 */
export function errorText(code: string | null | undefined, fallback?: string | null, personal = false): string {
  for (const candidate of [code, fallback]) {
    if (typeof candidate !== "string" || candidate === "") continue;
    if (personal) {
      const text = lookup(`error.personal.${candidate}`);
      if (text !== undefined) return text;
    }
    const text = lookup(`error.${candidate}`);
    if (text !== undefined) return text;
  }
  return catalog[UNKNOWN_ERROR];
}

/** What this module reads of the API client's `ApiRequestError`. */
interface ApiRequestErrorShape {
  readonly code: string;
  readonly details?: unknown;
}

function isApiRequestError(error: unknown): error is Error & ApiRequestErrorShape {
  return (
    error instanceof Error &&
    error.name === "ApiRequestError" &&
    typeof (error as Partial<ApiRequestErrorShape>).code === "string"
  );
}

function detailsOf(error: ApiRequestErrorShape): Readonly<Record<string, unknown>> {
  const details = error.details;
  return typeof details === "object" && details !== null ? (details as Record<string, unknown>) : {};
}

/**
 * The sentence shown for a failed call. A plan limit names its limit's own text
 * (filled with max and with hours = max / 60 to one decimal), falling back to the
 * plain plan-limit text when that leaves a placeholder; a missing feature names
 * the feature's text or the general one; otherwise the reason's text, or the
 * code's. Anything that is not an API error (a network failure, a thrown
 * exception) gives the general error text.
 */
export function apiErrorText(error: unknown, personal = false): string {
  if (!isApiRequestError(error)) return catalog[UNKNOWN_ERROR];
  const details = detailsOf(error);

  if (error.code === "plan_limit" && typeof details.limit === "string") {
    const max = details.max;
    const variables =
      typeof max === "number" && Number.isFinite(max) ? { max, hours: Math.round(max / 6) / 10 } : undefined;
    const text = fill(errorText(`plan_limit:${details.limit}`, "plan_limit", personal), variables);
    return ANY_PLACEHOLDER.test(text) ? errorText("plan_limit", null, personal) : text;
  }

  if (error.code === "not_entitled" && typeof details.feature === "string") {
    return errorText(`not_entitled:${details.feature}`, "not_entitled", personal);
  }

  const reason = typeof details.reason === "string" && details.reason !== "" ? details.reason : undefined;
  return errorText(reason ?? error.code, null, personal);
}
