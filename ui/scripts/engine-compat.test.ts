import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { describe, expect, it } from "vitest";
import { engineCompat, supportsCondition, unsupportedCss, unsupportedJs } from "./engine-compat";

const features = (css: string) => unsupportedCss(css, 102).map((f) => f.feature);

describe("style sheets for the window's engine", () => {
  it.each([
    [".k{translate:var(--x) 0}", ["property translate"]],
    [".k{scale:2;rotate:3deg}", ["property scale", "property rotate"]],
    [".k{text-wrap:balance}", ["property text-wrap"]],
    [".a:has(.b){color:red}", [":has"]],
    ["@container (min-width:1px){.d{color:red}}", ["@container"]],
    ["@starting-style{.f{opacity:0}}", ["@starting-style"]],
    [".e{height:100dvh;width:50svw;min-height:10lvh}", ["unit dvh", "unit svw", "unit lvh"]],
    [".e{width:10cqw}", ["unit cqw"]],
    [".c{color:oklch(50% .1 20)}", ["oklch()"]],
    [".c{color:lab(50% 1 2)}", ["lab()"]],
    [".c{color:color-mix(in oklab, red 30%, transparent)}", ["color-mix()"]],
    [".c{--accent:oklch(50% .1 20)}", ["oklch()"]],
    [".n{color:red;&:hover{color:blue}}", ["nesting"]],
    ["@media (width>=40rem){.c{color:red}}", ["media range syntax"]],
    ["@layer theme, base;@media (x){.m{color:red}}", ["layer statement"]],
  ])("flags %s", (css, expected) => {
    expect(features(css)).toEqual(expected);
  });

  it.each([
    // What the window's engine has.
    ".k{transform:translateX(1.25rem);transition-property:transform,translate,scale,rotate}",
    ".i{inset:0;inset-inline:0;padding-inline:4px;clip-path:inset(50%)}",
    "@layer base{*,:after,:before,::backdrop{box-sizing:border-box}}",
    "@layer theme{}@layer base{}@media (x){.m{color:red}}",
    "@property --tw-x{syntax:\"*\";inherits:false;initial-value:0}",
    ":where(select:is([multiple],[size])) optgroup{font-weight:bolder}",
    ".b{background-color:#5ecc7d;border-color:#3641534d;width:1e3px}",
    "@keyframes s{0%{transform:translateY(-100%)}to{transform:none}}",
    "@font-face{font-family:L;font-display:swap;src:url(/a.woff)format(\"woff\")}",
    "@media (hover:hover){.h:hover{color:red}}@media (prefers-color-scheme:dark){:root{--c:#000}}",
    ".u{-webkit-user-select:none;user-select:none;-webkit-text-size-adjust:100%}",
    ".s::-webkit-scrollbar{width:8px}",
    ".img{background:url(data:image/svg+xml;x=translate:1px)}",
    // Guarded by conditions the engine does not meet, or written for another engine.
    "@supports (color:lab(0% 0 0)){:root{--red:lab(55% 75 48)}}",
    "@supports (color:color-mix(in lab, red, red)){.b{background:color-mix(in oklab, red 30%, transparent)}}",
    "@supports (translate:0){.k{translate:1px}}",
    ":-moz-focusring:where(:not(iframe)){outline:auto}",
  ])("accepts %s", (css) => {
    expect(unsupportedCss(css, 102)).toEqual([]);
  });

  it("reads newer engines as having what they have", () => {
    expect(features(".k{translate:1px}.a:has(.b){color:red}")).toHaveLength(2);
    expect(unsupportedCss(".k{translate:1px}.a:has(.b){color:red}", 130)).toEqual([]);
  });

  it("names where each finding is", () => {
    expect(unsupportedCss(".a{color:red}\n.knob{translate:1px}", 102)).toEqual([{ feature: "property translate", where: ".knob" }]);
  });

  it.each([
    ["(display:flex)", true],
    ["(translate:0)", false],
    ["not (translate:0)", true],
    ["(color:lab(0% 0 0))", false],
    ["selector(:has(a))", false],
    ["selector(:is(a))", true],
    ["(display:flex) and (translate:0)", false],
    ["(display:flex) or (translate:0)", true],
    ["(not ((-webkit-appearance:-apple-pay-button))) or (contain-intrinsic-size:1px)", true],
    ["(((-webkit-hyphens:none)) and (not (margin-trim:block))) or ((-moz-orient:inline) and (not (color:rgb(from red r g b))))", true],
    ["(--x:1)", true],
    ["font-tech(color-COLRv1)", false],
  ])("@supports %s is %s in Chromium 102", (condition, expected) => {
    expect(supportsCondition(condition, 102)).toBe(expected);
  });
});

const jsFeatures = (code: string) => unsupportedJs(code, 102).map((f) => f.feature);

describe("scripts for the window's engine", () => {
  it.each([
    ["const r = /[\\p{L}--[a-z]]/v;", ["regular expression flag v"]],
    ['const r = new RegExp("[a]", "v");', ["regular expression flag v"]],
    ["const d = Promise.withResolvers();", ["Promise.withResolvers"]],
    ["const g = Object.groupBy(list, f);", ["Object.groupBy"]],
    ["const s = list.toSorted(); const r = list.toReversed();", ["Array.prototype.toSorted", "Array.prototype.toReversed"]],
    ["const u = a.union(b);", ["Set.prototype.union"]],
    ["const i = Iterator.from(x);", ["Iterator.from", "Iterator"]],
    ["const s = new DisposableStack();", ["DisposableStack"]],
  ])("flags %s", (code, expected) => {
    expect(jsFeatures(code)).toEqual(expected);
  });

  it.each([
    "const r = /[a-z]+/giu; const last = list.findLast(f); const o = Object.hasOwn(x, 'a'); const c = structuredClone(x);",
    // Feature-detected uses, as libraries write them.
    "const hex = typeof Uint8Array.fromHex === 'function' ? Uint8Array.fromHex(s) : decode(s);",
    "if (typeof a.toSorted === 'function') a.toSorted();",
    "const Iter = typeof Iterator !== 'undefined' ? Iterator : undefined;",
    // Names that only look like built-ins.
    "const o = { union: 1, Iterator: 2 }; o.union; x.Iterator;",
  ])("accepts %s", (code) => {
    expect(unsupportedJs(code, 102)).toEqual([]);
  });
});

// Style sheets that libraries insert from their scripts do not pass through the build's check.
describe("styles the libraries insert", () => {
  const require = createRequire(import.meta.url);
  const inserted = (pkg: string) => {
    const code = readFileSync(require.resolve(pkg), "utf8");
    const call = /__insertCSS\((".*?(?<!\\)")\)/s.exec(code);
    expect(call, `${pkg} inserts its styles`).not.toBeNull();
    return JSON.parse(call![1]) as string;
  };
  it.each(["sonner", "vaul"])("%s", (pkg) => {
    expect(unsupportedCss(inserted(pkg), 102)).toEqual([]);
  });
});

describe("the build step", () => {
  const run = (bundle: Record<string, unknown>) => {
    const plugin = engineCompat();
    const errors: string[] = [];
    const context = { error: (m: string) => errors.push(m) };
    (plugin.generateBundle as (this: unknown, o: unknown, b: unknown) => void).call(context, {}, bundle);
    return errors;
  };

  it("fails on a style sheet or script the engine cannot use, naming the file and the feature", () => {
    const errors = run({
      "a.css": { type: "asset", fileName: "assets/a.css", source: ".knob{translate:1px}" },
      "b.js": { type: "chunk", fileName: "assets/b.js", code: "export const d = Promise.withResolvers();" },
      "c.svg": { type: "asset", fileName: "assets/c.svg", source: "<svg/>" },
    });
    expect(errors).toHaveLength(1);
    expect(errors[0]).toContain("assets/a.css: property translate in .knob");
    expect(errors[0]).toContain("assets/b.js: Promise.withResolvers");
  });

  it("passes the base styles' known leftover and clean output", () => {
    expect(
      run({
        "a.css": { type: "asset", fileName: "assets/a.css", source: "::-webkit-date-and-time-value{min-height:1lh}.k{transform:none}" },
        "b.js": { type: "chunk", fileName: "assets/b.js", code: "export const x = [1].at(-1);" },
      }),
    ).toEqual([]);
  });
});
