import { defineConfig, mergeConfig } from "vitest/config";
import viteConfig from "./vite.config.ts";

export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      include: ["src/**/*.test.ts", "scripts/**/*.test.ts"],
      environment: "node",
      setupFiles: ["src/test/setup.ts"],
      env: { TZ: "UTC" },
      silent: "passed-only",
      // Only ends a case or hook that hangs, so that it fails under its own name well before the
      // ctest entry's time-out (900 s) ends the whole run unnamed. The slowest cases, the first of
      // a file, which load its module graph, took up to 13 s on a loaded machine: vitest's default
      // of 5 s is too tight, minutes are not.
      testTimeout: 120_000,
      hookTimeout: 120_000,
    },
  }),
);
