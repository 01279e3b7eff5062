// Every catalog key that the shell, sign-in and viewer sources name exists: a slip
// would show the key itself on the page.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

import { catalog } from "../src/catalog/index";
import { ADMIN_AREA_PERMISSIONS, TECHNICIAN_PERMISSIONS, VIEWER_PERMISSIONS } from "../src/shell/roles";

// Permission names look like keys ("audit.read") but are not texts.
const PERMISSIONS = new Set([...ADMIN_AREA_PERMISSIONS, ...TECHNICIAN_PERMISSIONS, ...VIEWER_PERMISSIONS, "usage.read", "session.end_any"]);

const src = join(__dirname, "..", "src");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return name === "catalog" ? [] : sources(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

describe("catalog keys named in the sources", () => {
  it("all exist", () => {
    const namespaces = new Set(Object.keys(catalog).map((k) => k.split(".")[0]));
    const missing: string[] = [];
    let seen = 0;
    for (const file of sources(src)) {
      for (const m of readFileSync(file, "utf8").matchAll(/"([a-zA-Z]+)\.([\w.:]+)"/g)) {
        if (!namespaces.has(m[1])) continue;
        seen++;
        const key = `${m[1]}.${m[2]}`;
        if (PERMISSIONS.has(key)) continue;
        if (!(key in catalog)) missing.push(`${file.slice(src.length + 1)}: ${key}`);
      }
    }
    expect(seen).toBeGreaterThan(100);
    expect(missing).toEqual([]);
  });
});
