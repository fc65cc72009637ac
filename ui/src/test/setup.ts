// Unit tests run in Node: the page's global object is Node's own.
(globalThis as { window?: unknown }).window = globalThis;

// The page's local storage, kept in memory (Node has none).
if (!("localStorage" in globalThis)) {
  const items = new Map<string, string>();
  (globalThis as { localStorage?: unknown }).localStorage = {
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, String(value)),
    removeItem: (key: string) => void items.delete(key),
    clear: () => items.clear(),
    key: (i: number) => [...items.keys()][i] ?? null,
    get length() {
      return items.size;
    },
  };
}
