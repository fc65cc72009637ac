// Small helpers shared by the root view and the screens.
import { useEffect, useState } from "react";
import { onWindowThemeChange, windowTheme } from "../bridge/theme";

// Starts each step once the previous one has been started; nothing is awaited.
export function runInOrder(steps: Array<() => unknown>): void {
  for (const step of steps) {
    try {
      const result = step();
      if (result instanceof Promise) result.catch(() => undefined);
    } catch {
      // A step that fails at once is passed over.
    }
  }
}

// Runs the task every `interval` ms, each run starting `interval` ms after the previous settled.
export function startPolling(task: () => Promise<unknown>, interval: number): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const schedule = () => {
    timer = setTimeout(async () => {
      timer = undefined;
      try {
        await task();
      } catch {
        // ignored: the next run tries again
      }
      if (!stopped) schedule();
    }, interval);
  };
  schedule();
  return () => {
    stopped = true;
    if (timer !== undefined) clearTimeout(timer);
  };
}

// -1, 0 or 1; parts that are missing or not numbers count as 0.
export function compareVersions(a: string, b: string): number {
  const parse = (v: string) =>
    v.split(".").map((part) => {
      const n = Number(part);
      return Number.isNaN(n) ? 0 : n;
    });
  const pa = parse(a);
  const pb = parse(b);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] ?? 0;
    const y = pb[i] ?? 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

const darkQuery = "(prefers-color-scheme: dark)";

// Dark when the window's theme is dark, or when it follows the system and the system prefers dark.
function prefersDark(media: MediaQueryList): boolean {
  const theme = windowTheme();
  return theme ? theme === "dark" : media.matches;
}

export function useColorScheme(): { isDark: boolean } {
  const [isDark, setDark] = useState(() => prefersDark(window.matchMedia(darkQuery)));
  useEffect(() => {
    const media = window.matchMedia(darkQuery);
    const onChange = () => setDark(prefersDark(media));
    media.addEventListener("change", onChange);
    const stopTheme = onWindowThemeChange(onChange);
    onChange();
    return () => {
      media.removeEventListener("change", onChange);
      stopTheme();
    };
  }, []);
  return { isDark };
}
