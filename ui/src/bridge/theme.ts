// The window's theme, which the shell places in the page before any of our code runs: "dark",
// "light", or null while the window follows the system. The style sheet takes a fixed theme from
// the root element's data-theme attribute and otherwise follows "prefers-color-scheme".

export type WindowTheme = "dark" | "light" | null;

export interface KorvoTheme {
  readonly theme: WindowTheme;
  addEventListener(type: "change", listener: () => void): void;
  removeEventListener(type: "change", listener: () => void): void;
}

declare global {
  interface Window {
    __KORVO_THEME__?: KorvoTheme;
  }
}

export function windowTheme(): WindowTheme {
  const theme = window.__KORVO_THEME__?.theme;
  return theme === "dark" || theme === "light" ? theme : null;
}

// Calls `listener` after each change of the window's theme; returns the function that stops it.
export function onWindowThemeChange(listener: () => void): () => void {
  const source = window.__KORVO_THEME__;
  if (!source) return () => undefined;
  source.addEventListener("change", listener);
  return () => source.removeEventListener("change", listener);
}

// Keeps the root element's data-theme on the window's theme (absent while it follows the system).
export function followWindowTheme(root: HTMLElement = document.documentElement): () => void {
  const apply = () => {
    const theme = windowTheme();
    if (theme) root.dataset.theme = theme;
    else delete root.dataset.theme;
  };
  apply();
  return onWindowThemeChange(apply);
}
