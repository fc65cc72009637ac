// Waiting on what the page shows: Playwright's own waits for elements, expect.poll for values.
import type { Locator } from "playwright-core";
import { expect } from "vitest";

export async function visible(locator: Locator): Promise<void> {
  await locator.first().waitFor({ state: "visible" });
}

export async function gone(locator: Locator): Promise<void> {
  await locator.first().waitFor({ state: "hidden" });
}

export function eventually<T>(fn: () => T | Promise<T>, timeout = 15_000) {
  return expect.poll(fn, { timeout, interval: 50 });
}

export { gate, type Gate } from "../../src/test/gate";
