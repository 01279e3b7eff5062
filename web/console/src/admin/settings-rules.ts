// The rules behind the settings, billing, usage and audit pages, apart from React.

export const ORG_NAME_MAX = 120;
export const RETENTION_MIN = 7;
export const RETENTION_MAX = 3650;
export const RETENTION_DEFAULT = 90;
export const SEATS_MAX = 10_000;
export const EXPORT_MAX_DAYS = 31;
export const AUDIT_PAGE = 50;
const DAY_MS = 86_400_000;

// A chat retention typed by the member: a whole number of days in range, else undefined.
export function retentionDays(text: string): number | undefined {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return undefined;
  const n = Number(t);
  return n >= RETENTION_MIN && n <= RETENTION_MAX ? n : undefined;
}

export interface Organization {
  name?: string;
  status?: string;
  region?: string;
  planId?: string;
  requireMfa?: boolean;
  clipboardSync?: boolean;
  fileTransfer?: boolean;
  sessionRecording?: boolean;
  recordingWatermark?: boolean;
  recordEverySession?: boolean;
  computerSound?: boolean;
  chatRetentionDays?: number;
  memberComputers?: string;
  memberComputersGroupId?: string | null;
  memberComputersConsentMode?: string;
  memberComputersAllowControl?: boolean;
  memberComputersAllowFileTransfer?: boolean;
}

// The switches as they show: absent file transfer means on, absent recording off, sound only when offered.
export function featureSwitches(org: Organization): Array<{ key: keyof Organization; on: boolean; sub?: boolean }> {
  const recording = org.sessionRecording === true;
  return [
    { key: "clipboardSync", on: org.clipboardSync === true },
    { key: "fileTransfer", on: org.fileTransfer !== false },
    { key: "sessionRecording", on: recording },
    ...(recording
      ? [
          { key: "recordingWatermark" as const, on: org.recordingWatermark === true, sub: true },
          { key: "recordEverySession" as const, on: org.recordEverySession === true, sub: true },
        ]
      : []),
    ...(org.computerSound !== undefined ? [{ key: "computerSound" as const, on: org.computerSound }] : []),
  ];
}

// ---- billing ----

export const PLANS = ["standard", "professional", "business"] as const;
export type Plan = (typeof PLANS)[number];
export type Interval = "year" | "month";
export const PRICES: Readonly<Record<Plan, { year: number; month: number }>> = {
  standard: { year: 12, month: 14 },
  professional: { year: 20, month: 24 },
  business: { year: 32, month: 38 },
};
const PLAN_TEXTS = ["standard", "professional", "business", "trial", "personal_free", "personal_plus"];

export const planKey = (plan: unknown): string => (typeof plan === "string" && PLAN_TEXTS.includes(plan) ? `billing.plan.${plan}` : "billing.plan.default");

export interface BillingAnswer {
  billing?: string;
  status?: string;
  trialEndsAt?: string | null;
  graceEndsAt?: string | null;
  deletionDueAt?: string | null;
  plan?: string;
  seats?: number | null;
  seatsUsed?: number;
  devices?: number;
  devicesMax?: number | null;
  interval?: string | null;
}

// The plan form's first choices from the current billing.
export function planDefaults(b: BillingAnswer): { plan: Plan; interval: Interval; seats: string } {
  const plan: Plan = b.plan === "standard" || b.plan === "business" ? b.plan : "professional";
  const interval: Interval = b.interval === "month" ? "month" : "year";
  const seats = Math.max(typeof b.seats === "number" && b.seats > 0 ? b.seats : 1, b.seatsUsed ?? 0, 1);
  return { plan, interval, seats: String(seats) };
}

export function seatsValue(text: string): number | undefined {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return undefined;
  const n = Number(t);
  return n >= 1 && n <= SEATS_MAX ? n : undefined;
}

// The total shown beside the plan form: {key, total} or undefined when the seats are not valid.
export function planTotal(plan: Plan, interval: Interval, seats: number | undefined): { key: string; total: number } | undefined {
  if (seats === undefined) return undefined;
  return interval === "year" ? { key: "billing.totalYear", total: PRICES[plan].year * seats * 12 } : { key: "billing.totalMonth", total: PRICES[plan].month * seats };
}

// The payment page's address, resolved against the page's origin: accepted on that
// origin, or on the provider's checkout host over https; undefined otherwise.
export function checkoutAddress(url: unknown, pageOrigin: string, providerHost: string): string | undefined {
  if (typeof url !== "string") return undefined;
  let u: URL;
  try {
    u = new URL(url, pageOrigin);
  } catch {
    return undefined;
  }
  if (u.origin === pageOrigin) return u.href;
  if (u.protocol === "https:" && u.host === providerHost && u.username === "" && u.password === "") return u.href;
  return undefined;
}

const OVER_ITEMS: Readonly<Record<string, string>> = {
  "billing.seats": "billing.overItem.seats",
  // the server's limit name, written so that it is not taken for a catalog key
  [`devices.max`]: "billing.overItem.devices",
  "feature.custom_roles": "billing.overItem.customRoles",
  "feature.device_access_scoping": "billing.overItem.deviceAccess",
  "feature.sso": "billing.overItem.sso",
  "feature.scim": "billing.overItem.scim",
};
export const overItemKey = (item: unknown): string => (typeof item === "string" && item in OVER_ITEMS ? OVER_ITEMS[item] : "billing.overItem.other");

export interface StandInCheckout {
  planId: Plan;
  interval: Interval;
  seats: number;
}

// The test checkout's link: base64url JSON before the first dot, or undefined.
export function decodeStandIn(value: string | null): StandInCheckout | undefined {
  if (!value) return undefined;
  const head = value.split(".")[0];
  try {
    const b64 = head.replace(/-/g, "+").replace(/_/g, "/");
    const bytes = Uint8Array.from(atob(b64 + "=".repeat((4 - (b64.length % 4)) % 4)), (c) => c.charCodeAt(0));
    const o = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes)) as Record<string, unknown>;
    if (typeof o !== "object" || o === null) return undefined;
    if (!PLANS.includes(o.planId as Plan) || (o.interval !== "month" && o.interval !== "year")) return undefined;
    if (typeof o.seats !== "number" || !Number.isFinite(o.seats)) return undefined;
    return { planId: o.planId as Plan, interval: o.interval, seats: o.seats };
  } catch {
    return undefined;
  }
}

// ---- dates ----

export const utcDay = (t: number): string => new Date(t).toISOString().slice(0, 10);
// The day's first instant in UTC; NaN for what is not a calendar day (2026-02-30 included).
function dayStart(day: string): number {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(day)) return Number.NaN;
  const t = Date.parse(`${day}T00:00:00Z`);
  return !Number.isNaN(t) && utcDay(t) === day ? t : Number.NaN;
}

// [from, to] as UTC days ending today, n days long.
export function lastDays(n: number, now = Date.now()): { from: string; to: string } {
  return { from: utcDay(now - (n - 1) * DAY_MS), to: utcDay(now) };
}

// A usage range is valid when both days are given, neither lies after today and from <= to.
export function rangeValid(from: string, to: string, now = Date.now()): boolean {
  const a = dayStart(from);
  const b = dayStart(to);
  const today = dayStart(utcDay(now));
  return !Number.isNaN(a) && !Number.isNaN(b) && a <= b && b <= today;
}

// An export's span: from the start day at 00:00 UTC to the day after the end day.
export function exportRange(from: string, to: string, now = Date.now()): { from: string; to: string } | "badRange" | "tooLong" {
  if (!rangeValid(from, to, now)) return "badRange";
  const a = dayStart(from);
  const b = dayStart(to) + DAY_MS;
  if (b - a > EXPORT_MAX_DAYS * DAY_MS) return "tooLong";
  return { from: new Date(a).toISOString(), to: new Date(b).toISOString() };
}

// ---- figures ----

// Seconds as minutes with at most one decimal, in the locale's format.
export function minutesText(seconds: number, locale?: string): string {
  return new Intl.NumberFormat(locale, { maximumFractionDigits: 1 }).format(Math.round(seconds / 6) / 10);
}

// A byte count in bytes, KB, MB or GB (base 1024, one decimal; bytes whole).
export function sizeText(bytes: number, locale?: string): string {
  const units = ["KB", "MB", "GB"];
  if (bytes < 1024) return `${new Intl.NumberFormat(locale, { maximumFractionDigits: 0 }).format(bytes)} bytes`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(value)} ${units[unit]}`;
}

export interface AuditEvent {
  id: string;
  at: string;
  actorKind?: string;
  actorName?: string | null;
  action: string;
  resourceType?: string;
  ip?: string | null;
}

// Who did it, as the catalog key and its variables.
export function actorText(e: Pick<AuditEvent, "actorKind" | "actorName">, personal: boolean): { key?: string; vars?: Record<string, string>; text?: string } {
  const name = typeof e.actorName === "string" && e.actorName !== "" ? e.actorName : undefined;
  switch (e.actorKind) {
    case "system":
      return { key: "audit.system" };
    case "platform_staff":
      return { key: "audit.staff" };
    case "customer":
      return { key: personal ? "audit.customerPersonal" : "audit.customer" };
    case "scim":
      return { key: "audit.scim", vars: { name: name ?? "" } };
    case "api_key":
      return { key: "audit.apiKey", vars: { name: name ?? "" } };
    case "device":
      return name ? { key: "audit.computer", vars: { name } } : { key: "audit.removedComputer" };
    default:
      return name ? { text: name } : { key: "audit.deletedUser" };
  }
}
