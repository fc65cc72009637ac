// Menu screen: tunnel, account and application settings, the log view and logout.
import { createLazyRoute, useNavigate } from "@tanstack/react-router";
import { useRef, useState, type Ref } from "react";
import {
  IoChevronForward,
  IoColorPalette,
  IoExpand,
  IoGlobeOutline,
  IoInformationCircle,
  IoLaptop,
  IoLockClosed,
  IoPerson,
  IoRefresh,
  IoShield,
} from "react-icons/io5";
import { reveal_item_dir_macos } from "../bridge/commands";
import { osPlatform } from "../bridge/ipc";
import { describeError, error } from "../bridge/log";
import { BaseDirectory, openUrl, readTextFileLines, resolveDirectory, revealItemInDir } from "../bridge/plugins";
import { isErrorList } from "../api/client";
import { putUsername } from "../api/operations";
import { provider } from "../api/settings";
import { AppHeader } from "../components/AppHeader";
import { Divider, ScreenContainer, Switch, TextLabel, TileButton } from "../components/Basics";
import { BottomSheet, useSheet, type SheetHandle } from "../components/BottomSheet";
import { DevicesSheet } from "../components/DevicesList";
import { CategoryMenu, SegmentedControl, type Category } from "../components/Menu";
import { TextField } from "../components/TextField";
import { useUpdateChecker } from "../root/updateChecker";
import { useAccountStore } from "../stores/account";
import { useFloatingWindowStore } from "../stores/floatingWindow";
import { useServiceStateStore } from "../stores/serviceState";
import { logout } from "../session/logout";
import { currentSession } from "../session/session";
import { SettingsFile, type ThemeName } from "../stores/settingsFile";

export const Route = createLazyRoute("/_authenticated/menu_settings")({ component: MenuScreen });

const LOG_FILE = "KorvoVPN.log";
const themes: ThemeName[] = ["light", "system", "dark"];

const leading = (Icon: typeof IoGlobeOutline) => (
  <Icon size={23} style={{ color: "var(--primary)" }} className="shrink-0" />
);
type Row = Category["children"][number];

const chevron = <IoChevronForward size={23} style={{ color: "var(--text)" }} className="shrink-0" />;

function storedThemeIndex(): Promise<number> {
  return SettingsFile.getTheme()
    .then((entry) => {
      const index = themes.indexOf(entry?.value as ThemeName);
      return index === -1 ? 1 : index;
    })
    .catch(() => 1);
}

function VersionLine() {
  const { currentVersion, isUpdateAvailable, latestVersion } = useUpdateChecker();
  return (
    <div className="flex flex-col items-center">
      <TextLabel text={`Version ${currentVersion === "0.0.0" ? "3.1.0" : currentVersion}`} />
      {isUpdateAvailable && latestVersion && (
        <span className="text-xs" style={{ color: "var(--primary)" }}>
          Update available: v{latestVersion}
        </span>
      )}
    </div>
  );
}

function UsernameSheet({ sheetRef, initial }: { sheetRef: Ref<SheetHandle>; initial: string }) {
  const [text, setText] = useState(initial);
  const [errors, setErrors] = useState<string[] | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const change = async () => {
    setErrors(undefined);
    setBusy(true);
    const session = currentSession();
    try {
      await putUsername(text, session.signal);
      session.check();
      useAccountStore.getState().changeUserName(text);
      (sheetRef as { current: SheetHandle | null }).current?.close();
    } catch (e) {
      setErrors(isErrorList(e) ? e : ["Unknown error has occurred"]);
    }
    setBusy(false);
  };
  return (
    <BottomSheet
      sheetRef={sheetRef}
      errors={errors}
      onDismiss={() => setErrors(undefined)}
      textInfo={{ title: "Username", subtitle: "You can change your username once a week" }}
    >
      <TextField title="Username" text={text} onChangeText={setText} leadingAccessory={<IoPerson size={18} />} />
      <TileButton text="Change" parentStyle="w-full" className="w-full" disabled={busy} onClick={() => void change()} />
    </BottomSheet>
  );
}

function DebugSheet({ sheetRef }: { sheetRef: Ref<SheetHandle> }) {
  const [errors, setErrors] = useState<string[] | undefined>(undefined);
  const [loading, setLoading] = useState(true);
  const [, setOpened] = useState(false);
  const [lines, setLines] = useState<string[]>([]);

  const readLog = async () => {
    try {
      const read = await readTextFileLines(LOG_FILE, BaseDirectory.AppLog);
      setLines(read.reverse());
    } catch (e) {
      error(`DebugModal: ${describeError(e)}`);
      // The lines of an earlier reading are not this reading's.
      setLines([]);
      if (typeof e === "string" && e.includes("No such file or directory")) {
        setErrors([`${LOG_FILE}: No such file or directory`]);
      }
    }
    setLoading(false);
  };

  const showFile = async () => {
    const folder = await resolveDirectory(BaseDirectory.AppLog);
    const path = `${folder}/${LOG_FILE}`;
    if (osPlatform() === "macos") await reveal_item_dir_macos(path);
    else revealItemInDir(path).catch((e) => console.error(e));
  };

  let content;
  if (loading) content = <Centered text="Loading..." />;
  else if (lines.length > 0)
    content = (
      <div className="flex flex-col w-full" aria-label="Log lines">
        {lines.map((line, i) => (
          <div key={i}>
            <Divider />
            <div className="py-1 break-all">
              <TextLabel text={line} className="text-xs" />
            </div>
          </div>
        ))}
        <Divider />
      </div>
    );
  else content = <Centered text="Unknown error, no message received" />;

  return (
    <BottomSheet
      sheetRef={sheetRef}
      errors={errors}
      textInfo={{ title: "Debug", subtitle: "See and save logged information" }}
      onOpened={() => {
        setOpened(true);
        void readLog();
      }}
      onClosed={() => setOpened(false)}
      onDismiss={() => {
        setErrors(undefined);
        setLoading(true);
      }}
    >
      {content}
      <TileButton
        text="Show file"
        parentStyle="w-full"
        className="w-full"
        loading={loading}
        disabled={loading || (errors !== undefined && errors.length > 0)}
        onClick={() => void showFile().catch((e) => console.error(e))}
      />
    </BottomSheet>
  );
}

function Centered({ text }: { text: string }) {
  return (
    <div className="w-full text-center py-2">
      <TextLabel text={text} />
    </div>
  );
}

function MenuScreen() {
  const navigate = useNavigate();
  const platform = useRef(osPlatform()).current;
  const { state, loading_state, set_kill_switch, set_auto_restart } = useServiceStateStore();
  const floating = useFloatingWindowStore();
  const [initialUsername] = useState(() => useAccountStore.getState().state.username);
  const [themeIndex] = useState(storedThemeIndex);
  const [debugRef, openDebug] = useSheet();
  const [devicesRef, openDevices] = useSheet();
  const [usernameRef, openUsername] = useSheet();

  const tunnelRows: Row[] = [
    {
      item: {
        title: "WireGuard Settings",
        subtitle: "Change your tunnel settings",
        leadingAccessory: leading(IoGlobeOutline),
        trailingAccessory: chevron,
      },
      onClick: () => void navigate({ to: "/wireguard_settings" }),
    },
    {
      item: {
        title: "Kill Switch",
        subtitle: "Enforce VPN usage",
        leadingAccessory: leading(IoLockClosed),
        trailingAccessory: (
          <Switch
            label="Kill Switch"
            value={state.kill_switch}
            loading={loading_state.kill_switch}
            onChangeCallback={(v) => void set_kill_switch(v)}
          />
        ),
      },
    },
  ];
  if (platform === "windows") {
    tunnelRows.push({
      item: {
        title: "Auto Connect",
        subtitle: "Enable VPN on device reboot",
        leadingAccessory: leading(IoRefresh),
        trailingAccessory: (
          <Switch
            label="Auto Connect"
            value={state.auto_restart}
            loading={loading_state.auto_restart}
            onChangeCallback={(v) => void set_auto_restart(v)}
          />
        ),
      },
    });
  }

  const appRows: Row[] = [
    {
      item: {
        title: "Debug",
        subtitle: "Show application messages",
        leadingAccessory: leading(IoInformationCircle),
        trailingAccessory: chevron,
      },
      onClick: openDebug,
    },
    {
      item: {
        title: "Theme",
        subtitle: "Appearance",
        leadingAccessory: leading(IoColorPalette),
        trailingAccessory: (
          <SegmentedControl
            segments={[{ label: "Light" }, { label: "System" }, { label: "Dark" }]}
            initialIndex={themeIndex}
            onIndexChange={(i) => void SettingsFile.setTheme(themes[i]).catch((e) => console.error(e))}
          />
        ),
      },
    },
  ];
  if (platform === "windows") {
    appRows.push({
      item: {
        title: "Detachable Window",
        subtitle: "Enable floating window",
        leadingAccessory: leading(IoExpand),
        trailingAccessory: (
          <Switch
            label="Detachable Window"
            value={floating.floating_window}
            onChangeCallback={(v) => floating.setFloatingWindow(v)}
          />
        ),
      },
    });
  }

  return (
    <ScreenContainer lower_padding>
      <AppHeader goBack />
      <div className="flex flex-col gap-5 flex-1 overflow-y-auto py-3 pr-1">
        <CategoryMenu category={{ title: "Tunnel", subtitle: "settings", children: tunnelRows }} />
        <CategoryMenu
          category={{
            title: "Account",
            subtitle: "settings",
            children: [
              {
                item: {
                  title: "Username",
                  subtitle: "Change your username",
                  leadingAccessory: leading(IoPerson),
                  trailingAccessory: chevron,
                },
                onClick: openUsername,
              },
              {
                item: {
                  title: "Devices",
                  subtitle: "List all your devices",
                  leadingAccessory: leading(IoLaptop),
                  trailingAccessory: chevron,
                },
                onClick: openDevices,
              },
              {
                item: {
                  title: "Privacy",
                  subtitle: "Read our policy",
                  leadingAccessory: leading(IoShield),
                  trailingAccessory: chevron,
                },
                onClick: () => void openUrl(provider.pages.privacy).catch(() => undefined),
              },
            ],
          }}
        />
        <CategoryMenu category={{ title: "App", subtitle: "settings", children: appRows }} />
      </div>
      <div className="flex flex-col items-center gap-2 pt-2 pb-2">
        <TileButton text="Logout" onClick={logout} />
        <VersionLine />
      </div>
      <DebugSheet sheetRef={debugRef} />
      <DevicesSheet sheetRef={devicesRef} />
      <UsernameSheet sheetRef={usernameRef} initial={initialUsername} />
    </ScreenContainer>
  );
}
