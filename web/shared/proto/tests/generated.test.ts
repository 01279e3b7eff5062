import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";

const root = join(__dirname, "..");

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

describe("generated messages", () => {
  it("are what the generator makes from proto/ now", () => {
    const out = mkdtempSync(join(tmpdir(), "vq-gen-"));
    try {
      execFileSync("node", [join(root, "scripts", "generate.mjs"), out]);
      const committed = join(root, "src", "gen");
      const fresh = files(out).map((f) => relative(out, f)).sort();
      expect(fresh).toEqual(files(committed).map((f) => relative(committed, f)).sort());
      for (const f of fresh) expect(readFileSync(join(out, f), "utf8"), f).toBe(readFileSync(join(committed, f), "utf8"));
    } finally {
      rmSync(out, { recursive: true, force: true });
    }
  }, 60_000); // protoc and the plugin take a few seconds on a busy machine
});
