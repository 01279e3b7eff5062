// Reads the envelope cases that the native codec's tests read too.
import { readFileSync } from "node:fs";
import { join } from "node:path";

export const CASES_FILE = join(__dirname, "..", "..", "..", "..", "components", "vq-proto", "tests", "envelope_cases.txt");

export type Outcome =
  | { kind: "ok"; bytes: Uint8Array }
  | { kind: "refused"; reason: string; context: string[] }
  | { kind: "too_large"; length: number };

export interface Case {
  line: number;
  name: string;
  input: Uint8Array;
  outcome: Outcome;
}

export function parseHex(text: string): Uint8Array {
  const out: number[] = [];
  if (text.trim() === "-") return new Uint8Array();
  for (const token of text.trim().split(/\s+/)) {
    const m = /^([0-9A-Fa-f]{2})(?:\*(\d+))?$/.exec(token);
    if (!m) throw new Error(`bad hex token "${token}"`);
    const count = m[2] === undefined ? 1 : Number(m[2]);
    for (let i = 0; i < count; i++) out.push(parseInt(m[1], 16));
  }
  return new Uint8Array(out);
}

export function readCases(): Case[] {
  const cases: Case[] = [];
  readFileSync(CASES_FILE, "utf8")
    .split("\n")
    .forEach((raw, i) => {
      const text = raw.trim();
      if (text === "" || text.startsWith("#")) return;
      const parts = text.split(" | ");
      if (parts.length !== 3) throw new Error(`line ${i + 1}: expected three parts`);
      const [name, input, outcome] = parts;
      const words = outcome.trim().split(/\s+/);
      let parsed: Outcome;
      if (words[0] === "ok") {
        const rest = outcome.trim().slice(2).trim();
        parsed = { kind: "ok", bytes: rest === "=" ? parseHex(input) : parseHex(rest) };
      } else if (words[0] === "refused") {
        parsed = { kind: "refused", reason: words[1], context: words.slice(2) };
      } else if (words[0] === "too_large") {
        parsed = { kind: "too_large", length: Number(words[1]) };
      } else {
        throw new Error(`line ${i + 1}: unknown outcome "${outcome}"`);
      }
      cases.push({ line: i + 1, name, input: parseHex(input), outcome: parsed });
    });
  return cases;
}

export function toHex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).toUpperCase().padStart(2, "0")).join(" ");
}
