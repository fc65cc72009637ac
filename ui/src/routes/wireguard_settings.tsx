// WireGuard settings: this device's public key and the daemon's optional tunnel settings.
import { createLazyRoute, useNavigate, useRouteContext, useRouter } from "@tanstack/react-router";
import { useRef, useState } from "react";
import {
  IoAlertCircleOutline,
  IoChevronBack,
  IoCopyOutline,
  IoCubeOutline,
  IoGlobeOutline,
  IoLinkOutline,
} from "react-icons/io5";
import { toast } from "sonner";
import { set_wireguard_optional } from "../bridge/commands";
import type { GetWireGuardConfigurationResponse } from "../bridge/types";
import { writeClipboardText } from "../bridge/plugins";
import { ScreenContainer, Switch, TextLabel, TileButton } from "../components/Basics";
import { ConfirmDialog, type DialogHandle } from "../components/Menu";
import { TextField } from "../components/TextField";
import { checkSettings, type SettingsForm } from "../logic/wireguardSettings";
import { useTunnelConfigStore } from "../stores/tunnel";

export const Route = createLazyRoute("/_authenticated/wireguard_settings")({ component: WireguardSettings });

function TitleRow() {
  const router = useRouter();
  const navigate = useNavigate();
  return (
    <button
      type="button"
      className="flex flex-row items-center gap-2 px-3 pt-3 pb-2 cursor-pointer"
      style={{ color: "var(--text)" }}
      onClick={() => {
        if (router.history.canGoBack()) router.history.back();
        else void navigate({ to: "/menu_settings" });
      }}
    >
      <IoChevronBack size={23} />
      <span className="text-base">WireGuard Settings</span>
    </button>
  );
}

function formOf(config: GetWireGuardConfigurationResponse): SettingsForm {
  return {
    dns: (config.dns ?? []).join(","),
    listen_port: config.listen_port ?? undefined,
    mtu: config.mtu ?? undefined,
    persistent_keepalive: config.persistent_keepalive ?? undefined,
    endpoint_port: config.endpoint_port ?? undefined,
    allow_lan: config.allow_lan ?? false,
  };
}

function Heading({ text }: { text: string }) {
  return (
    <span className="text-xl pt-2" style={{ color: "var(--text)" }}>
      {text}
    </span>
  );
}

function SettingsFormView({ config }: { config: GetWireGuardConfigurationResponse }) {
  const publicKey = useTunnelConfigStore((s) => s.state?.keys?.public_key);
  const [form, setForm] = useState<SettingsForm>(() => formOf(config));
  const [busy, setBusy] = useState(false);
  const dialog = useRef<DialogHandle>(null);
  const update = (fields: Partial<SettingsForm>) => setForm((f) => ({ ...f, ...fields }));

  const copyKey = () => {
    if (!publicKey) return;
    toast.promise(writeClipboardText(publicKey), {
      success: "Copied to clipboard",
      error: "Failed to copy to clipboard",
    });
  };

  const save = async () => {
    const checked = checkSettings(form);
    if ("error" in checked) {
      toast.error(checked.error);
      return;
    }
    setBusy(true);
    const id = toast.loading("Applying request...");
    try {
      const reply = await set_wireguard_optional(checked.request);
      if (reply.status) toast.success("Applied", { id });
      else toast.error(reply.message ? `Error: ${reply.message}` : "Unknown error has occurred", { id });
    } catch {
      toast.error("Failed to apply", { id });
    }
    setBusy(false);
  };

  const reset = () => {
    const dns = useTunnelConfigStore.getState().state?.dns ?? [];
    setForm({
      dns: dns.join(", "),
      listen_port: undefined,
      mtu: undefined,
      endpoint_port: undefined,
      persistent_keepalive: 25,
      allow_lan: false,
    });
    toast.info("Reset settings!");
  };

  return (
    <ScreenContainer disable_padding>
      <TitleRow />
      <div className="flex flex-col gap-3 flex-1 overflow-y-auto px-3 pb-3">
        <Heading text="Interface" />
        <TextField
          title="Public Key"
          text={publicKey ?? ""}
          disabled
          onClick={copyKey}
          trailingAccessory={<IoCopyOutline size={18} />}
        />
        <TextField
          title="DNS"
          text={form.dns}
          onChangeText={(dns) => update({ dns })}
          leadingAccessory={<IoGlobeOutline size={18} />}
        />
        <div className="flex flex-row gap-3">
          <TextField
            title="Listen Port"
            type="number"
            placeholder="Optional"
            maxLength={5}
            numberRange={{ minNumber: 1, maxNumber: 65535 }}
            text={form.listen_port}
            onChangeNumber={(listen_port) => update({ listen_port })}
            leadingAccessory={<IoLinkOutline size={18} />}
          />
          <TextField
            title="MTU"
            type="number"
            placeholder="Auto"
            maxLength={4}
            numberRange={{ minNumber: 1, maxNumber: 1500 }}
            text={form.mtu}
            onChangeNumber={(mtu) => update({ mtu })}
            leadingAccessory={<IoCubeOutline size={18} />}
          />
        </div>
        <Heading text="Peer" />
        <div className="flex flex-row gap-3">
          <TextField
            title="Keep Alive"
            type="number"
            placeholder="25 (Seconds)"
            maxLength={2}
            text={form.persistent_keepalive}
            onChangeNumber={(persistent_keepalive) => update({ persistent_keepalive })}
            leadingAccessory={<IoLinkOutline size={18} />}
          />
          <TextField
            title="Endpoint Port"
            type="number"
            placeholder="51820"
            maxLength={5}
            numberRange={{ minNumber: 1, maxNumber: 51820 }}
            text={form.endpoint_port}
            onChangeNumber={(endpoint_port) => update({ endpoint_port })}
            leadingAccessory={<IoGlobeOutline size={18} />}
          />
        </div>
        <div className="flex flex-row items-center justify-between pt-1">
          <TextLabel text="Allow Local Network Access" />
          <Switch
            label="Allow Local Network Access"
            value={form.allow_lan}
            onChangeCallback={(allow_lan) => update({ allow_lan })}
          />
        </div>
      </div>
      <div className="flex flex-row w-full px-3 pb-3">
        <TileButton
          text="Reset"
          disabled={busy}
          className="rounded-r-none"
          style={{ background: "var(--border-button)" }}
          onClick={() => dialog.current?.show()}
        />
        <TileButton
          text="Save"
          disabled={busy}
          parentStyle="flex-1"
          className="w-full rounded-l-none border-l-0"
          onClick={() => void save()}
        />
      </div>
      <ConfirmDialog message="Reset settings?" handle={dialog} onConfirm={reset} />
    </ScreenContainer>
  );
}

function WireguardSettings() {
  const context = useRouteContext({ from: "/_authenticated/wireguard_settings" });
  const config = (context as { config?: GetWireGuardConfigurationResponse | null }).config;
  if (!config) {
    return (
      <ScreenContainer lower_padding disable_padding>
        <TitleRow />
        <div className="flex flex-col items-center justify-center flex-1 gap-3 px-6 text-center">
          <IoAlertCircleOutline size={80} style={{ color: "var(--primary)" }} />
          <TextLabel text="No configuration was found" className="text-base" />
          <TextLabel text="Please select a location before continuing" />
        </div>
      </ScreenContainer>
    );
  }
  return <SettingsFormView config={config} />;
}
