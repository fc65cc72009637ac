// The window shows the UI in Chromium 102 (Qt WebEngine 6.4). The build lowers what it can for
// that engine; this check fails the build when a style sheet still needs something the engine
// lacks outside an @supports condition the engine does not meet. Support data: MDN's tables.
import bcd from "@mdn/browser-compat-data";
import postcss, { type AtRule, type Container, type Declaration, type Rule } from "postcss";
import { parseAst, type Plugin } from "vite";

export const WINDOW_ENGINE = { chrome: 102, target: "chrome102" } as const;

export interface Finding {
  feature: string;
  where: string;
}

interface Compat {
  support: Record<string, Statement | Statement[] | undefined>;
}
interface Statement {
  version_added: string | boolean | null;
  version_removed?: string | boolean | null;
  prefix?: string;
  alternative_name?: string;
  flags?: unknown[];
}
type Node = { __compat?: Compat; [key: string]: unknown };

const css = bcd.css as unknown as Record<string, Record<string, Node>>;

function version(v: string | boolean | null | undefined): number | undefined {
  if (typeof v !== "string") return undefined;
  const n = parseFloat(v.replace("≤", ""));
  return Number.isNaN(n) ? undefined : n;
}

const vendor = /^-(webkit|moz|ms|o)-/;

// Whether Chromium `engine` has the feature under the name `used` (which may carry a vendor
// prefix of the entry `name`); undefined when the tables do not know it under that name.
function supportedAt(node: Node | undefined, name: string, used: string, engine: number): boolean | undefined {
  const compat = node?.__compat;
  if (!compat) return undefined;
  const raw = compat.support.chrome;
  const statements = raw === undefined ? [] : Array.isArray(raw) ? raw : [raw];
  const matching = statements.filter((s) => {
    if (s.alternative_name) return s.alternative_name === used;
    return (s.prefix ?? "") + name === used;
  });
  if (matching.length === 0) return used === name ? false : undefined;
  return matching.some((s) => {
    const added = version(s.version_added);
    const removed = version(s.version_removed);
    return !s.flags && added !== undefined && added <= engine && (removed === undefined || removed > engine);
  });
}

// Looks `used` up in `table`, also without its vendor prefix.
function lookup(table: Record<string, Node> | undefined, used: string, engine: number): boolean | undefined {
  if (!table) return undefined;
  if (table[used]) return supportedAt(table[used], used, used, engine);
  const bare = used.replace(vendor, "");
  if (bare !== used && table[bare]) return supportedAt(table[bare], bare, used, engine);
  return undefined;
}

const functionTables = ["", "color", "transform-function", "gradient", "image", "filter-function", "easing-function", "basic-shape"];

function functionSupport(name: string, engine: number): boolean | undefined {
  for (const t of functionTables) {
    const table = (t ? css.types[t] : css.types) as Record<string, Node> | undefined;
    const found = lookup(table, name, engine);
    if (found !== undefined) return found;
  }
  return undefined;
}

function unitSupport(unit: string, engine: number): boolean | undefined {
  const length = css.types.length as Record<string, Node>;
  const group = /^(dv|sv|lv)(h|w|i|b|min|max)$/.exec(unit);
  if (group) {
    const kind = { dv: "dynamic", sv: "small", lv: "large" }[group[1]];
    return supportedAt(length[`viewport_percentage_units_${kind}`], unit, unit, engine);
  }
  if (/^cq(h|w|i|b|min|max)$/.test(unit)) return supportedAt(length.container_query_length_units, unit, unit, engine);
  return length[unit] ? supportedAt(length[unit], unit, unit, engine) : undefined;
}

// Functions and units a value uses that the engine lacks.
function valueFindings(value: string, engine: number): string[] {
  const text = value
    .replace(/url\([^)]*\)/gi, "url()")
    .replace(/"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'/g, '""')
    .replace(/#[0-9a-f]+\b/gi, "#");
  const found: string[] = [];
  for (const m of text.matchAll(/([a-zA-Z-]+)\(/g)) {
    if (functionSupport(m[1].toLowerCase(), engine) === false) found.push(`${m[1]}()`);
  }
  for (const m of text.matchAll(/(?<![\w-])[+-]?(?:\d+\.?\d*|\.\d+)([a-zA-Z]+)\b/g)) {
    if (unitSupport(m[1].toLowerCase(), engine) === false) found.push(`unit ${m[1]}`);
  }
  return found;
}

// Pseudo-classes and pseudo-elements a selector uses that the engine lacks; null when the rule is
// written for another engine (its prefix), which drops the rule as intended.
function selectorFindings(selector: string, engine: number): string[] | null {
  const text = selector.replace(/\[[^\]]*\]/g, "[]").replace(/"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'/g, '""');
  const found: string[] = [];
  for (const m of text.matchAll(/(::?)(-?[a-zA-Z][\w-]*)/g)) {
    const name = m[2].toLowerCase();
    if (/^-(moz|ms|o)-/.test(name)) return null;
    if (lookup(css.selectors, name, engine) === false) found.push(`${m[1]}${name}`);
  }
  return found;
}

function propertySupport(property: string, engine: number): boolean | undefined {
  return lookup(css.properties, property.toLowerCase(), engine);
}

// Evaluates an @supports condition as the engine would.
export function supportsCondition(condition: string, engine: number): boolean {
  let at = 0;
  const s = condition;
  const ws = () => {
    while (at < s.length && /\s/.test(s[at])) at++;
  };
  // The text up to the parenthesis that closes the one just passed.
  const group = (): string => {
    const start = at;
    let depth = 1;
    while (at < s.length && depth > 0) {
      if (s[at] === "(") depth++;
      else if (s[at] === ")") depth--;
      at++;
    }
    return s.slice(start, at - 1);
  };
  const inParens = (): boolean => {
    ws();
    if (s.startsWith("selector(", at)) {
      at += "selector(".length;
      const found = selectorFindings(group(), engine);
      return found !== null && found.length === 0;
    }
    if (s[at] !== "(") {
      // Some other function of a newer level: unknown to the engine.
      while (at < s.length && s[at] !== "(") at++;
      at++;
      group();
      return false;
    }
    at++;
    ws();
    const inner = at;
    if (s[at] === "(" || /^not\s/i.test(s.slice(at))) {
      const r = conditionAt();
      ws();
      at++;
      return r;
    }
    at = inner;
    const body = group();
    const colon = body.indexOf(":");
    if (colon < 0) return false;
    const property = body.slice(0, colon).trim();
    const value = body.slice(colon + 1).trim();
    const known = property.startsWith("--") ? true : propertySupport(property, engine);
    return known === true && valueFindings(value, engine).length === 0;
  };
  const conditionAt = (): boolean => {
    ws();
    if (/^not\s/i.test(s.slice(at))) {
      at += 3;
      return !inParens();
    }
    let result = inParens();
    for (;;) {
      ws();
      const m = /^(and|or)\s/i.exec(s.slice(at));
      if (!m) return result;
      at += m[1].length;
      const next = inParens();
      result = m[1].toLowerCase() === "and" ? result && next : result || next;
    }
  };
  return conditionAt();
}

function place(node: Rule | AtRule | Declaration): string {
  const rule = node.type === "decl" ? node.parent : node;
  if (!rule) return "";
  if (rule.type === "rule") return (rule as Rule).selector;
  if (rule.type === "atrule") return `@${(rule as AtRule).name} ${(rule as AtRule).params}`.trim();
  return "";
}

// Descriptors of these at-rules are not properties.
const descriptorBlocks = new Set(["font-face", "property", "counter-style", "page", "font-palette-values"]);

// Everything in `source` that Chromium `engine` lacks, outside @supports blocks it skips.
export function unsupportedCss(source: string, engine: number = WINDOW_ENGINE.chrome): Finding[] {
  const findings: Finding[] = [];
  const add = (feature: string, where: string) => findings.push({ feature, where });
  const walk = (container: Container, inDescriptors: boolean, inKeyframes: boolean) => {
    container.each((node) => {
      if (node.type === "decl") {
        const where = place(node);
        if (!inDescriptors && !node.prop.startsWith("--") && propertySupport(node.prop, engine) === false) {
          add(`property ${node.prop}`, where);
        }
        for (const f of valueFindings(node.value, engine)) add(f, where);
      } else if (node.type === "rule") {
        if (node.parent?.type === "rule") add("nesting", node.selector);
        if (!inKeyframes) {
          const found = selectorFindings(node.selector, engine);
          if (found === null) return;
          for (const f of found) add(f, node.selector);
        }
        walk(node, inDescriptors, false);
      } else if (node.type === "atrule") {
        const name = node.name.toLowerCase();
        const where = place(node);
        if (name === "supports") {
          if (supportsCondition(node.params, engine)) walk(node, inDescriptors, false);
          return;
        }
        const bare = name.replace(vendor, "");
        if (lookup(css["at-rules"], bare, engine) === false) add(`@${name}`, where);
        // The engine spins for ever on a later document whose cached sheet has a layer statement
        // beside @media rules (see css-layers.ts, which writes them as empty blocks).
        if (name === "layer" && !node.nodes && engine <= WINDOW_ENGINE.chrome) add("layer statement", where);
        if (name === "media") {
          const media = css["at-rules"].media as Record<string, Node>;
          if (/[<>]|\(\s*[a-z-]+\s*=/.test(node.params) && supportedAt(media.range_syntax, "range_syntax", "range_syntax", engine) === false) {
            add("media range syntax", where);
          }
          for (const m of node.params.matchAll(/\(\s*([a-z-]+)\s*[:)]/g)) {
            if (lookup(media, m[1], engine) === false) add(`media feature ${m[1]}`, where);
          }
        }
        if (node.nodes) walk(node, descriptorBlocks.has(bare), /keyframes$/.test(name));
      }
    });
  };
  walk(postcss.parse(source), false, false);
  return findings;
}

// Built-in objects of the language whose members are looked at by name: static members by
// their qualified name, methods (of these prototypes only: others share names with them) by call.
const builtins = bcd.javascript.builtins as unknown as Record<string, Node>;
const prototypeOwners = new Set(["Array", "TypedArray", "Uint8Array", "String", "Set", "Map", "ArrayBuffer", "Promise", "Object"]);

function jsTables(engine: number) {
  const globals = new Set<string>();
  const statics = new Set<string>();
  const methods = new Map<string, string>();
  for (const [owner, node] of Object.entries(builtins)) {
    // The constructor's own entry where there is one.
    const own = (node[owner] as Node | undefined)?.__compat ? (node[owner] as Node) : node;
    if (supportedAt(own, owner, owner, engine) === false) globals.add(owner);
    for (const [member, sub] of Object.entries(node)) {
      const compat = (sub as Node)?.__compat;
      if (!compat || !/^[A-Za-z]\w*$/.test(member) || member === owner || member.includes("_")) continue;
      if (supportedAt(sub as Node, member, member, engine) !== false) continue;
      const specs = ([] as string[]).concat((compat as { spec_url?: string | string[] }).spec_url ?? []);
      if (specs.some((u) => u.includes(".prototype."))) {
        if (prototypeOwners.has(owner) && !methods.has(member)) methods.set(member, `${owner}.prototype.${member}`);
      } else statics.add(`${owner}.${member}`);
    }
  }
  return { globals, statics, methods };
}

type EsNode = { type: string; [key: string]: unknown };

function eachNode(node: unknown, visit: (n: EsNode, parent: EsNode | undefined) => void, parent?: EsNode): void {
  if (Array.isArray(node)) {
    for (const n of node) eachNode(n, visit, parent);
    return;
  }
  if (!node || typeof node !== "object" || typeof (node as EsNode).type !== "string") return;
  visit(node as EsNode, parent);
  for (const [key, value] of Object.entries(node)) {
    if (key !== "type" && value && typeof value === "object") eachNode(value, visit, node as EsNode);
  }
}

const memberName = (n: EsNode): string | undefined => {
  const p = n.property as EsNode;
  if (!n.computed && p.type === "Identifier") return p.name as string;
  if (p.type === "Literal" && typeof p.value === "string") return p.value;
  return undefined;
};

const qualified = (n: EsNode): string | undefined => {
  const o = n.object as EsNode;
  const name = memberName(n);
  return o.type === "Identifier" && name ? `${o.name as string}.${name}` : undefined;
};

// Language features of a script that Chromium `engine` lacks: regular expressions with the v
// flag, built-in objects and their members. A name that the script also tests with `typeof` or
// `in` counts as feature-detected.
export function unsupportedJs(code: string, engine: number = WINDOW_ENGINE.chrome): Finding[] {
  const { globals, statics, methods } = jsTables(engine);
  const program = parseAst(code);
  const detected = new Set<string>();
  eachNode(program, (n) => {
    if (n.type === "UnaryExpression" && n.operator === "typeof") {
      const arg = n.argument as EsNode;
      if (arg.type === "Identifier") detected.add(arg.name as string);
      if (arg.type === "MemberExpression") {
        const name = memberName(arg);
        if (name) detected.add(name);
        const q = qualified(arg);
        if (q) detected.add(q);
      }
    }
    if (n.type === "BinaryExpression" && n.operator === "in") {
      const left = n.left as EsNode;
      if (left.type === "Literal" && typeof left.value === "string") detected.add(left.value);
    }
  });
  const findings: Finding[] = [];
  const add = (feature: string, n: EsNode) => findings.push({ feature, where: `offset ${n.start as number}` });
  eachNode(program, (n, parent) => {
    if (n.type === "Literal" && (n.regex as { flags?: string } | undefined)?.flags?.includes("v")) {
      add("regular expression flag v", n);
    }
    if ((n.type === "NewExpression" || n.type === "CallExpression") && (n.callee as EsNode).type === "Identifier" && (n.callee as EsNode).name === "RegExp") {
      const flags = (n.arguments as EsNode[])[1];
      if (flags?.type === "Literal" && typeof flags.value === "string" && flags.value.includes("v")) add("regular expression flag v", n);
    }
    if (n.type === "Identifier" && globals.has(n.name as string) && !detected.has(n.name as string)) {
      const asKey = parent?.type === "MemberExpression" && parent.property === n && !parent.computed;
      const asProp = parent?.type === "Property" && parent.key === n && !parent.computed;
      if (!asKey && !asProp) add(`${n.name as string}`, n);
    }
    if (n.type === "MemberExpression") {
      const q = qualified(n);
      if (q && statics.has(q) && !detected.has(q) && !detected.has(memberName(n)!)) add(q, n);
    }
    if (n.type === "CallExpression" && (n.callee as EsNode).type === "MemberExpression") {
      const name = memberName(n.callee as EsNode);
      if (name && methods.has(name) && !detected.has(name)) add(methods.get(name)!, n);
    }
  });
  return findings;
}

// Findings that are known and harmless: the engine drops just that declaration and nothing here
// depends on it.
export const ALLOWED: Finding[] = [
  // The base styles size date inputs by line height; the UI has no date inputs.
  { feature: "unit lh", where: "::-webkit-date-and-time-value" },
];

const allowed = (f: Finding) => ALLOWED.some((a) => a.feature === f.feature && a.where === f.where);

// Fails the build when an emitted script or style sheet needs what the window's engine lacks.
export function engineCompat(): Plugin {
  return {
    name: "korvo-engine-compat",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      const problems: string[] = [];
      for (const file of Object.values(bundle)) {
        if (file.type === "chunk") {
          for (const f of unsupportedJs(file.code)) problems.push(`${file.fileName}: ${f.feature} at ${f.where}`);
          continue;
        }
        if (!file.fileName.endsWith(".css")) continue;
        const source = typeof file.source === "string" ? file.source : new TextDecoder().decode(file.source);
        for (const f of unsupportedCss(source)) {
          if (!allowed(f)) problems.push(`${file.fileName}: ${f.feature} in ${f.where}`);
        }
      }
      if (problems.length > 0) {
        this.error(
          `the window's engine (Chromium ${WINDOW_ENGINE.chrome}) lacks what the build uses:\n  ${problems.join("\n  ")}`,
        );
      }
    },
  };
}
