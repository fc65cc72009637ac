// Home screen: the account, the connection and the locations (or the device-limit list).
import { useQuery } from "@tanstack/react-query";
import { createLazyRoute } from "@tanstack/react-router";
import { useEffect, useRef, useState } from "react";
import { IoTimeOutline } from "react-icons/io5";
import { Mark } from "../art/Artwork";
import { set_wireguard_status } from "../bridge/commands";
import { isErrorList } from "../api/client";
import { getLocations } from "../api/operations";
import { AppHeader } from "../components/AppHeader";
import { LIComponent } from "../components/Accordion";
import { ScreenContainer, Switch, TextLabel } from "../components/Basics";
import { DeviceLimitList } from "../components/DevicesList";
import { deviceShare, expiryDate, groupLocations, placeName, type CountryGroup } from "../logic/locations";
import { useAccountStore } from "../stores/account";
import { useConnectionStatus } from "../stores/connection";
import { sessionQuery } from "../session/queries";
import { useTunnelConfigStore } from "../stores/tunnel";

export const Route = createLazyRoute("/_authenticated/")({ component: Home });

function useLocationList() {
  return useQuery({
    ...sessionQuery({
      queryKey: ["locationList"],
      fetch: async (session) => groupLocations((await getLocations(session.signal)).data.locations),
      retries: 2,
    }),
    staleTime: 0,
    refetchOnMount: true,
    refetchOnWindowFocus: true,
    retryDelay: 1500,
    networkMode: "offlineFirst",
  });
}

function AccountPanel() {
  const account = useAccountStore((s) => s.state);
  const total = account.ips.allocated + account.ips.available;
  return (
    <div className="flex flex-col gap-2 w-full pt-3">
      <div className="flex flex-row items-center justify-between">
        <div className="flex flex-row items-center gap-2 min-w-0">
          <Mark size={20} />
          <TextLabel text={account.username || "KorvoVPN"} className="truncate" />
        </div>
        <div className="flex flex-row items-center gap-1" style={{ color: "var(--text)" }}>
          <IoTimeOutline size={16} />
          <TextLabel text={expiryDate(account.account_expires_at)} />
        </div>
      </div>
      <div className="w-full h-1.5 rounded-full bg-gray-200 dark:bg-gray-700 overflow-hidden" role="progressbar">
        <div
          className="h-full rounded-full bg-[#5ECC7D] transition-[width] duration-300"
          style={{ width: `${deviceShare(account.ips)}%` }}
        />
      </div>
      <div className="flex flex-row items-start justify-between">
        <div className="flex flex-col">
          <TextLabel text="Device" className="font-medium" />
          <TextLabel text={account.device_name} />
        </div>
        <div className="flex flex-col items-end text-right">
          <TextLabel text="Devices" className="font-medium" />
          <TextLabel text={`${account.ips.allocated} / ${total}`} />
        </div>
      </div>
    </div>
  );
}

type ConnectionStatus = ReturnType<typeof useConnectionStatus>;

function ConnectionPanel({ info, set_loading_wireguard }: ConnectionStatus) {
  const selected = useTunnelConfigStore((s) => s.state?.selected_location);

  const onSwitch = async (enabled: boolean) => {
    set_loading_wireguard(true);
    try {
      await set_wireguard_status({ enabled });
    } catch (e) {
      console.error(e);
    }
    setTimeout(() => set_loading_wireguard(false), 600);
  };

  const upper = !selected ? "Nothing selected" : info.status ? "Connected to" : "Disconnected from";
  const lower = !selected ? "Select a location from the list below" : placeName(selected);
  return (
    <div className="border-bottom flex flex-row items-center justify-between">
      <div className="flex flex-col">
        <TextLabel text={upper} className="font-medium" />
        <TextLabel text={lower} />
      </div>
      <Switch
        label="Connection"
        value={info.status}
        loading={info.loading}
        disabled={!selected}
        onChangeCallback={(v) => void onSwitch(v)}
      />
    </div>
  );
}

function LocationList({
  list,
  status,
  error,
  set_loading_wireguard,
}: {
  list: CountryGroup[] | undefined;
  status: "pending" | "error" | "success";
  error: unknown;
  set_loading_wireguard: (flag: boolean) => void;
}) {
  const [openIndex, setOpenIndex] = useState<number | undefined>(undefined);
  if (status === "pending") return <Centered text="Loading..." />;
  // A list already held (from this run or an earlier one) stays while a refresh fails.
  if (status === "error" && list === undefined) return <Centered text={messageOf(error)} red />;
  return (
    <>
      {(list ?? []).map((group, index) => (
        <LIComponent
          key={group.iso}
          index={index}
          item={group}
          isOpen={openIndex === index}
          onOpen={setOpenIndex}
          set_loading_wireguard={set_loading_wireguard}
        />
      ))}
    </>
  );
}

function messageOf(error: unknown): string {
  if (isErrorList(error)) return error.join(", ");
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === "string" ? message : "Unknown error, no message received";
}

function Centered({ text, red }: { text: string; red?: boolean }) {
  return (
    <div className="w-full text-center py-3">
      <TextLabel text={text} style={red ? { color: "#ef4444" } : undefined} />
    </div>
  );
}

function Home() {
  const connection = useConnectionStatus();
  // The home screen's query: it stays observed while the device-limit list is shown.
  const locations = useLocationList();
  const record = useTunnelConfigStore((s) => s.state);
  const limitNow = () => !useTunnelConfigStore.getState().state && useAccountStore.getState().getIfMaxDevices();
  const [atLimit, setAtLimit] = useState(limitNow);
  // While the device-limit list removes and registers, it stays until its last step has ended,
  // and after a failure until the screen is shown anew, so that the failure shows.
  const removing = useRef(false);
  const onRemoval = (running: boolean, failed?: boolean) => {
    removing.current = running;
    if (!running && !failed) setAtLimit(limitNow());
  };
  // Decided anew when the tunnel record changes, not when only the account does.
  useEffect(() => {
    if (!removing.current) setAtLimit(limitNow());
  }, [record]);
  const busy = connection.info.loading;

  return (
    <ScreenContainer lower_padding>
      <AppHeader />
      <AccountPanel />
      <ConnectionPanel {...connection} />
      <div className="flex flex-col flex-1 overflow-y-auto w-[100vw] self-center">
        {atLimit ? (
          <div className="flex flex-col gap-3 p-3">
            <div className="text-left">
              <TextLabel text="Your account is currently at its device limit." />
              <br />
              <TextLabel text="To add a new device, please remove and existing one from the list below." />
            </div>
            <DeviceLimitList onRemoval={onRemoval} />
          </div>
        ) : (
          <div className={`flex flex-col w-full ${busy ? "opacity-60 pointer-events-none" : ""}`} aria-busy={busy}>
            <LocationList
              list={locations.data}
              status={locations.status}
              error={locations.error}
              set_loading_wireguard={connection.set_loading_wireguard}
            />
          </div>
        )}
      </div>
    </ScreenContainer>
  );
}
