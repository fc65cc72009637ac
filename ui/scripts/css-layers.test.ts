import { describe, expect, it } from "vitest";
import { build } from "vite";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expandLayerStatements, layerStatementsAsBlocks } from "./css-layers";

describe("expandLayerStatements", () => {
  it.each([
    ["one name", "@layer base{a{b:c}}@layer components;@media (x){.y{z:0}}", "@layer base{a{b:c}}@layer components{}@media (x){.y{z:0}}"],
    ["a list, in order", "@layer theme, base ,components,utilities;", "@layer theme{}@layer base{}@layer components{}@layer utilities{}"],
    ["dotted names and space", "@layer  a.b ,\n c ;x{}", "@layer a.b{}@layer c{}x{}"],
    ["nested in a block", "@media (x){@layer a;.y{z:0}}", "@media (x){@layer a{}.y{z:0}}"],
    ["inside a layer block", "@layer a{@layer b, c;}", "@layer a{@layer b{}@layer c{}}"],
    ["a comment in the prelude", "@layer /* first */ a;", "@layer a{}"],
    ["upper case", "@LAYER a;", "@layer a{}"],
  ])("%s", (_name, input, expected) => {
    expect(expandLayerStatements(input)).toBe(expected);
  });

  it.each([
    ["layer blocks", "@layer a{.x{y:z}}@layer b.c{}"],
    ["a string", '.x{content:"@layer a;"}'],
    ["a single-quoted data address", ".x{background:url('data:image/svg+xml,@layer a;')}"],
    ["an escaped quote in a string", '.x{content:"\\"@layer a;"}'],
    ["an unquoted data address", ".x{background:url(data:image/svg+xml,@layer%20a;)}"],
    ["an escaped at sign in a selector", ".x\\@layer a;{y:z}"],
    ["a comment", "/* @layer a; */.x{}"],
    ["another at-rule", "@layers a;@layer-x b;"],
    ["a statement without names", "@layer;"],
    ["text without a layer", "@media (prefers-color-scheme:dark){:root{--x:#000}}"],
  ])("leaves %s alone", (_name, input) => {
    expect(expandLayerStatements(input)).toBe(input);
  });
});

describe("layerStatementsAsBlocks", () => {
  it("leaves no layer statement in a build's style sheet, where the minifier writes one", async () => {
    const dir = mkdtempSync(join(tmpdir(), "css-layers-"));
    try {
      writeFileSync(join(dir, "index.html"), '<!doctype html><link rel="stylesheet" href="./main.css">');
      writeFileSync(join(dir, "main.css"), "@layer base, components;@layer base{a{color:red}}@media (min-width:1px){b{color:blue}}");
      const run = async (plugins: ReturnType<typeof layerStatementsAsBlocks>[]) => {
        const out = (await build({ root: dir, configFile: false, logLevel: "silent", plugins, build: { write: false } })) as {
          output: { fileName: string; type: string; source?: string | Uint8Array }[];
        };
        const sheet = out.output.find((f) => f.fileName.endsWith(".css"));
        return String(sheet?.source);
      };
      expect(await run([])).toMatch(/@layer components;/);
      const css = await run([layerStatementsAsBlocks()]);
      expect(css).not.toMatch(/@layer[^{;]*;/);
      expect(css).toMatch(/@layer components\{\}/);
      expect(css).toMatch(/@media/);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
