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

// A point where the flow under test waits until the test lets it on: a hook returns `enter()`,
// the test awaits `reached` and later calls `release()`.
export interface Gate {
  reached: Promise<void>;
  enter(): Promise<void>;
  release(): void;
}

export function gate(): Gate {
  let arrive!: () => void;
  let release!: () => void;
  const reached = new Promise<void>((r) => (arrive = r));
  const opened = new Promise<void>((r) => (release = r));
  return {
    reached,
    enter() {
      arrive();
      return opened;
    },
    release,
  };
}
