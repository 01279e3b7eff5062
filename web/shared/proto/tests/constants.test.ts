import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

import { SHARED_WITH_NATIVE } from "../src/constants.js";

const header = readFileSync(
  join(__dirname, "..", "..", "..", "..", "components", "vq-proto", "include", "vq-proto", "constants.hpp"),
  "utf8",
);

// Reads `inline constexpr <type> kName = <value>;` and `kName{"text", n}` forms.
function nativeConstants(): Map<string, string | number> {
  const out = new Map<string, string | number>();
  const simple = /inline constexpr [\w:]+ (k\w+) = ("(?:[^"\\]|\\.)*"|\d+);/g;
  for (const m of header.matchAll(simple)) out.set(m[1], m[2].startsWith('"') ? JSON.parse(m[2]) : Number(m[2]));
  const sized = /inline constexpr [\w:]+ (k\w+)\{"((?:[^"\\]|\\.)*)", (\d+)\};/g;
  for (const m of header.matchAll(sized)) {
    const text = m[2].replace(/\\0/g, "\0");
    expect(text.length, m[1]).toBe(Number(m[3]));
    out.set(m[1], text);
  }
  return out;
}

describe("fixed texts", () => {
  it("equal the native programs' texts, every one of them", () => {
    const native = nativeConstants();
    expect([...native.keys()].sort()).toEqual(Object.keys(SHARED_WITH_NATIVE).sort());
    for (const [name, value] of native) expect(SHARED_WITH_NATIVE[name], name).toEqual(value);
  });
});
