// The console and the desktop app show names by one rule: the native tests' table of cases
// (components/vq-core/tests/display_text_test.cpp) is read here and must give the same results,
// and every page shows a name it did not write through displayName.
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

import { displayName } from "../../src/text/display-name";

const NATIVE_TESTS = path.join(__dirname, "../../../../components/vq-core/tests/display_text_test.cpp");

// The bytes of one C++ string literal's body (the escapes the table uses), as UTF-8.
function literalBytes(body: string): number[] {
  const bytes: number[] = [];
  const utf8 = (cp: number) => bytes.push(...new TextEncoder().encode(String.fromCodePoint(cp)));
  for (let i = 0; i < body.length; ) {
    const c = body[i];
    if (c !== "\\") {
      const cp = body.codePointAt(i)!;
      utf8(cp);
      i += cp > 0xffff ? 2 : 1;
      continue;
    }
    const e = body[i + 1];
    if (e === "u" || e === "U") {
      const n = e === "u" ? 4 : 8;
      utf8(parseInt(body.slice(i + 2, i + 2 + n), 16));
      i += 2 + n;
    } else if (e === "x") {
      const hex = /^[0-9a-fA-F]+/.exec(body.slice(i + 2))![0];
      bytes.push(parseInt(hex, 16) & 0xff);
      i += 2 + hex.length;
    } else {
      const simple: Record<string, number> = { n: 10, r: 13, t: 9, "\\": 92, '"': 34, "'": 39, "0": 0 };
      if (!(e in simple)) throw new Error(`escape \\${e} not read here`);
      bytes.push(simple[e]);
      i += 2;
    }
  }
  return bytes;
}

/** The rows of the native table: each field is adjacent literals joined, decoded as a browser would. */
function nativeCases(source: string): { what: string; input: string; expected: string }[] {
  const block = /const Case cases\[\] = \{([\s\S]*?)\n\s*\};/.exec(source);
  if (!block) throw new Error("the native table of cases was not found");
  const rows: { what: string; input: string; expected: string }[] = [];
  for (const line of block[1].split("\n")) {
    const row = /^\s*\{(.*)\},\s*$/.exec(line);
    if (!row) continue;
    const fields: number[][] = [[]];
    for (const token of row[1].matchAll(/"((?:[^"\\]|\\.)*)"|(,)/g)) {
      if (token[2]) fields.push([]);
      else fields[fields.length - 1].push(...literalBytes(token[1]));
    }
    if (fields.length !== 3) throw new Error(`a row of ${fields.length} fields: ${line}`);
    const [what, input, expected] = fields.map((b) => new TextDecoder("utf-8").decode(new Uint8Array(b)));
    rows.push({ what, input, expected });
  }
  return rows;
}

describe("displayName agrees with the desktop app", () => {
  const cases = nativeCases(readFileSync(NATIVE_TESTS, "utf8"));

  it("reads the whole native table", () => {
    expect(cases.length).toBeGreaterThanOrEqual(10);
    expect(cases.map((c) => c.what)).toContain("a zero-width space inside a word is marked");
    // bytes that are not UTF-8 arrive in a page as the replacement character, as natively
    expect(cases.find((c) => c.what === "not UTF-8")?.input).toBe("a\ufffdb");
  });

  it.each(cases.map((c) => [c.what, c.input, c.expected]))("%s", (_what, input, expected) => {
    expect(displayName(input)).toBe(expected);
  });
});

// Pages show names of people and organizations only through displayName. The exceptions say why.
const RAW_NAME = /[{:(]\s*[A-Za-z_?.]+\.(displayName|organizationName|createdByName|senderName)\s*(\}|\)|,|\?\?|\|\||$)/;
const ALLOWED = [
  "useState(session.user.displayName)", // the technician's own name, in the field that edits it
  "userName: session.user.displayName,", // the own name: own chat lines show "You", the recording mark cleans it
  "organizationName: m.snapshot?.organizationName }", // cleaned where the title is made
  "computer: d.customer?.displayName", // the recording mark cleans its parts itself
  "return entry.senderName;", // chat entries are cleaned when they arrive (chatEntryOf)
];

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) return sources(full);
    return /\.tsx?$/.test(name) ? [full] : [];
  });
}

describe("names on the pages", () => {
  it("are shown through displayName", () => {
    const raw: string[] = [];
    for (const file of sources(path.join(__dirname, "../../src"))) {
      readFileSync(file, "utf8")
        .split("\n")
        .forEach((line, i) => {
          if (!RAW_NAME.test(line) || /displayName\([^)]*\.(displayName|organizationName|createdByName|senderName)/.test(line)) return;
          if (ALLOWED.some((ok) => line.includes(ok))) return;
          raw.push(`${path.relative(path.join(__dirname, "../.."), file)}:${i + 1}: ${line.trim()}`);
        });
    }
    expect(raw).toEqual([]);
  });
});
