// Layer statements in the built style sheets become empty layer blocks.
//
// The window's engine (Qt WebEngine 6.4, Chromium 102) spins for ever on a document whose style
// sheet it takes from its memory cache when that sheet holds both a layer statement ("@layer a;")
// and an @media rule: every reload or navigation of the window after its first page hung there.
// An empty block "@layer a{}" gives the layer the same place in the layer order and does not
// meet that fault. The minifier writes statements for empty layers, so this runs on the output.
import type { Plugin } from "vite";

const unquotedUrl = /url\(\s*(?![\s"'])/iy;

// Skips a comment, string, escape or unquoted url() starting at `i`; returns the index after it,
// or `i` when none starts there.
function skipOpaque(css: string, i: number): number {
  if (css[i] === "\\") return Math.min(i + 2, css.length);
  unquotedUrl.lastIndex = i;
  if (unquotedUrl.test(css) && (i === 0 || !/[\w-]/.test(css[i - 1]))) {
    const end = css.indexOf(")", i);
    return end < 0 ? css.length : end + 1;
  }
  if (css.startsWith("/*", i)) {
    const end = css.indexOf("*/", i + 2);
    return end < 0 ? css.length : end + 2;
  }
  const quote = css[i];
  if (quote === '"' || quote === "'") {
    let j = i + 1;
    while (j < css.length && css[j] !== quote) j += css[j] === "\\" ? 2 : 1;
    return Math.min(j + 1, css.length);
  }
  return i;
}

const layerKeyword = /^@layer(?![\w-])/i;

// Rewrites every "@layer a, b;" of `css` (at any depth) as "@layer a{}@layer b{}".
export function expandLayerStatements(css: string): string {
  let out = "";
  let i = 0;
  while (i < css.length) {
    const skipped = skipOpaque(css, i);
    if (skipped !== i) {
      out += css.slice(i, skipped);
      i = skipped;
      continue;
    }
    if (css[i] === "@" && layerKeyword.test(css.slice(i, i + 7))) {
      // The prelude runs to the block's "{" or the statement's ";".
      let j = i + 6;
      let prelude = "";
      while (j < css.length && css[j] !== "{" && css[j] !== ";" && css[j] !== "}") {
        const past = skipOpaque(css, j);
        if (past !== j) {
          if (!css.startsWith("/*", j)) prelude += css.slice(j, past);
          j = past;
        } else {
          prelude += css[j++];
        }
      }
      if (css[j] === ";") {
        const names = prelude.split(",").map((n) => n.trim()).filter(Boolean);
        if (names.length > 0) {
          out += names.map((n) => `@layer ${n}{}`).join("");
          i = j + 1;
          continue;
        }
      }
      out += css.slice(i, j);
      i = j;
      continue;
    }
    out += css[i++];
  }
  return out;
}

export function layerStatementsAsBlocks(): Plugin {
  return {
    name: "korvo:layer-statements-as-blocks",
    enforce: "post",
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type !== "asset" || !file.fileName.endsWith(".css")) continue;
        const text = typeof file.source === "string" ? file.source : new TextDecoder().decode(file.source);
        file.source = expandLayerStatements(text);
      }
    },
  };
}
