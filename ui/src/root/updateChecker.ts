// UpdateChecker: compares the application's version with the provider's latest.
import { create } from "zustand";
import { osPlatform } from "../bridge/ipc";
import { describeError } from "../bridge/log";
import { appVersion } from "../bridge/plugins";
import { getApps, type AppInfo } from "../api/operations";
import { compareVersions } from "./utils";

export const CHECK_PERIOD_MS = 86_400_000;

interface UpdateChecker {
  currentVersion: string;
  isUpdateAvailable: boolean;
  latestVersion?: string;
  platformInfo?: AppInfo;
  lastChecked?: number;
  isChecking: boolean;
  checkForUpdates(): Promise<void>;
  startPeriodicCheck(): void;
  stopPeriodicCheck(): void;
  dismissUpdate(): void;
}

let periodic: ReturnType<typeof setInterval> | undefined;

export const useUpdateChecker = create<UpdateChecker>()((set, get) => ({
  currentVersion: "0.0.0",
  isUpdateAvailable: false,
  latestVersion: undefined,
  platformInfo: undefined,
  lastChecked: undefined,
  isChecking: false,

  async checkForUpdates() {
    const platform = osPlatform();
    if (platform !== "macos" && platform !== "windows") return;
    set({ isChecking: true });
    try {
      const currentVersion = await appVersion();
      const reply = await getApps();
      const latest = reply.data.data[platform];
      const isUpdateAvailable = compareVersions(currentVersion, latest.version) === -1;
      set({
        currentVersion,
        isUpdateAvailable,
        latestVersion: latest.version,
        platformInfo: isUpdateAvailable ? latest : undefined,
        lastChecked: Date.now(),
        isChecking: false,
      });
    } catch (e) {
      console.error("Failed to check for updates:", describeError(e));
      set({ isChecking: false });
    }
  },

  startPeriodicCheck() {
    get().stopPeriodicCheck();
    void get().checkForUpdates();
    periodic = setInterval(() => void get().checkForUpdates(), CHECK_PERIOD_MS);
  },

  stopPeriodicCheck() {
    if (periodic !== undefined) clearInterval(periodic);
    periodic = undefined;
  },

  dismissUpdate() {
    set({ isUpdateAvailable: false, platformInfo: undefined });
  },
}));
