// Generates the TypeScript messages of the schema into src/gen from the
// repository's proto/ folder, with Debian's protoc and protoc-gen-es. The
// console and the fake organization server both import them from here.
import { execFileSync } from "node:child_process";
import { readdirSync, rmSync, mkdirSync, statSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..");
const protoRoot = join(root, "..", "..", "..", "proto");
const out = process.argv[2] ?? join(root, "src", "gen");

function protoFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return protoFiles(path);
    return name.endsWith(".proto") ? [relative(protoRoot, path)] : [];
  });
}

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
execFileSync(
  "protoc",
  [
    `--plugin=protoc-gen-es=${join(root, "node_modules", ".bin", "protoc-gen-es")}`,
    `--es_out=${out}`,
    "--es_opt=target=ts,import_extension=js",
    `--proto_path=${protoRoot}`,
    ...protoFiles(protoRoot).sort(),
  ],
  { stdio: "inherit" },
);
