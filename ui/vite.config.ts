import { defineConfig } from "vite";
import tailwindcss from "@tailwindcss/vite";
import { providerSettings } from "./provider.settings.ts";
import { layerStatementsAsBlocks } from "./scripts/css-layers.ts";
import { WINDOW_ENGINE, engineCompat } from "./scripts/engine-compat.ts";

const provider = providerSettings();

export default defineConfig({
  // The layer rewrite runs before the check, so the check sees the style sheets as shipped.
  plugins: [tailwindcss(), layerStatementsAsBlocks(), engineCompat()],
  define: {
    __KORVO_PROVIDER__: JSON.stringify(provider),
  },
  oxc: { jsx: { runtime: "automatic" } },
  build: {
    // The window's engine: scripts and styles are lowered for it where the tools can.
    target: WINDOW_ENGINE.target,
    cssTarget: WINDOW_ENGINE.target,
    sourcemap: false,
    // Small flags go into the style sheet as data addresses, larger ones stay files.
    assetsInlineLimit: 4096,
  },
});
