import { describe, expect, it } from "vitest";
import { catalog } from "../../src/catalog";
import { accountTexts } from "../../src/catalog/texts/account";
import { deviceTexts } from "../../src/catalog/texts/devices";
import { errorTexts } from "../../src/catalog/texts/errors";
import { integrationTexts } from "../../src/catalog/texts/integrations";
import { organizationTexts } from "../../src/catalog/texts/organization";
import { sessionTexts } from "../../src/catalog/texts/sessions";
import { shellTexts } from "../../src/catalog/texts/shell";
import { viewerTexts } from "../../src/catalog/texts/viewer";
import { EXPECTED_NAMESPACES } from "./expected-keys";
import { FIXED_TEXTS } from "./fixed-texts";

// "emailNow (email), lastConnection (time, name), scope.sessions:read" ->
// [["emailNow", ["email"]], ["lastConnection", ["time", "name"]], ["scope.sessions:read", []]]
function parseKeyList(list: string): Array<[name: string, placeholders: string[]]> {
  const entries: string[] = [];
  let depth = 0;
  let current = "";
  for (const ch of list) {
    if (ch === "(") depth += 1;
    if (ch === ")") depth -= 1;
    if (ch === "," && depth === 0) {
      entries.push(current.trim());
      current = "";
    } else {
      current += ch;
    }
  }
  entries.push(current.trim());
  return entries.map((entry) => {
    const match = /^(\S+)(?: \(([^)]*)\))?$/.exec(entry);
    if (!match) throw new Error(`unreadable key list entry: ${entry}`);
    const placeholders = match[2] ? match[2].split(",").map((name) => name.trim()) : [];
    return [match[1], placeholders];
  });
}

// key -> placeholders its text takes
const expected = new Map<string, string[]>();
for (const [namespace, , list] of EXPECTED_NAMESPACES) {
  for (const [name, placeholders] of parseKeyList(list)) expected.set(`${namespace}.${name}`, placeholders);
}

const catalogKeys = Object.keys(catalog);
const namespaceOf = (key: string) => key.slice(0, key.indexOf("."));
const placeholdersOf = (text: string) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]);

describe("the catalog's keys", () => {
  it("number 1,453 in 61 namespaces, each namespace with its own count", () => {
    expect(EXPECTED_NAMESPACES).toHaveLength(61);
    for (const [namespace, count, list] of EXPECTED_NAMESPACES) {
      expect(parseKeyList(list), namespace).toHaveLength(count);
    }
    expect(expected.size).toBe(1453);

    expect(catalogKeys).toHaveLength(1453);
    const perNamespace = new Map<string, number>();
    for (const key of catalogKeys) perNamespace.set(namespaceOf(key), (perNamespace.get(namespaceOf(key)) ?? 0) + 1);
    expect(Object.fromEntries(perNamespace)).toEqual(
      Object.fromEntries(EXPECTED_NAMESPACES.map(([namespace, count]) => [namespace, count])),
    );
  });

  it("are exactly the expected ones: none missing, none extra", () => {
    const missing = [...expected.keys()].filter((key) => !Object.prototype.hasOwnProperty.call(catalog, key));
    const extra = catalogKeys.filter((key) => !expected.has(key));
    expect(missing).toEqual([]);
    expect(extra).toEqual([]);
  });

  it("come from files that share no key, and form a read-only map", () => {
    const parts = [
      shellTexts,
      accountTexts,
      organizationTexts,
      integrationTexts,
      deviceTexts,
      sessionTexts,
      viewerTexts,
      errorTexts,
    ];
    const total = parts.reduce((sum, part) => sum + Object.keys(part).length, 0);
    expect(total).toBe(catalogKeys.length);
    expect(Object.isFrozen(catalog)).toBe(true);
  });
});

describe("the catalog's texts", () => {
  it("use only {name} placeholders with balanced braces", () => {
    const malformed = catalogKeys.filter((key) => /[{}]/.test(catalog[key].replace(/\{[A-Za-z0-9_]+\}/g, "")));
    expect(malformed).toEqual([]);
  });

  it("take exactly the placeholders their key takes", () => {
    const wrong = catalogKeys.flatMap((key) => {
      const want = [...(expected.get(key) ?? [])].sort();
      const have = [...new Set(placeholdersOf(catalog[key]))].sort();
      return JSON.stringify(want) === JSON.stringify(have) ? [] : [{ key, want, have }];
    });
    expect(wrong).toEqual([]);
  });

  it("keep the fixed wordings character for character", () => {
    expect(FIXED_TEXTS.length).toBeGreaterThan(300);
    const differing = FIXED_TEXTS.filter(([key, text]) => catalog[key] !== text).map(([key]) => key);
    expect(differing).toEqual([]);
  });

  it("are plain typographic text: no markup, straight quotes, three dots or stray spaces", () => {
    const faulty = catalogKeys.filter((key) => {
      const text = catalog[key];
      return (
        text === "" ||
        text !== text.trim() ||
        /\s{2}/.test(text) ||
        /<\/?[A-Za-z!]/.test(text) ||
        /&[A-Za-z#]\w*;/.test(text) ||
        /['"`]/.test(text) ||
        text.includes("...")
      );
    });
    expect(faulty).toEqual([]);
  });
});
