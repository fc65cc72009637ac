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
      // No per-test or per-hook clock: the first case of a file loads its module graph, which takes
      // seconds when ctest runs other suites beside this one. The ctest entry's time-out bounds a hang.
      testTimeout: 0,
      hookTimeout: 0,
    },
  }),
);
