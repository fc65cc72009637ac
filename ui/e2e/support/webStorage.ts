// What the page keeps in web storage: every write to localStorage and sessionStorage as it
// happens (recorded by an init script), and everything held at the end, IndexedDB included.
import type { BrowserContext, Page } from "playwright-core";

export interface StorageWrite {
  area: "local" | "session";
  key: string;
  value: string;
  at: number;
}

export async function recordStorageWrites(context: BrowserContext): Promise<void> {
  await context.addInitScript(() => {
    const w = window as unknown as { __korvoWrites: StorageWrite[] };
    w.__korvoWrites = [];
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key: string, value: string) {
      const area = this === window.localStorage ? "local" : "session";
      w.__korvoWrites.push({ area, key, value: String(value), at: performance.now() });
      return setItem.call(this, key, value);
    };
  });
}

export function storageWrites(page: Page): Promise<StorageWrite[]> {
  return page.evaluate(() => (window as unknown as { __korvoWrites: StorageWrite[] }).__korvoWrites);
}

// Every value the page holds in web storage now, one text per entry.
export function storedValues(page: Page): Promise<string[]> {
  return page.evaluate(async () => {
    const values: string[] = [];
    for (const area of [localStorage, sessionStorage]) {
      for (let i = 0; i < area.length; i++) {
        const key = area.key(i)!;
        values.push(`${key}=${area.getItem(key)}`);
      }
    }
    values.push(`cookie=${document.cookie}`);
    for (const info of await indexedDB.databases()) {
      const db = await new Promise<IDBDatabase>((resolve, reject) => {
        const open = indexedDB.open(info.name!);
        open.onsuccess = () => resolve(open.result);
        open.onerror = () => reject(open.error);
      });
      for (const name of Array.from(db.objectStoreNames)) {
        const all = await new Promise<unknown[]>((resolve, reject) => {
          const request = db.transaction(name).objectStore(name).getAll();
          request.onsuccess = () => resolve(request.result);
          request.onerror = () => reject(request.error);
        });
        values.push(`indexeddb:${info.name}/${name}=${JSON.stringify(all)}`);
      }
      db.close();
    }
    return values;
  });
}
