// The account's devices, and the two lists that remove them.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef, useState, type Ref } from "react";
import { isErrorList } from "../api/client";
import { deleteIps, getIps, type DeviceRecord } from "../api/operations";
import { DeviceKeyNotStored, holdBackgroundRegistration, registerFreedDeviceKey } from "../keys/registration";
import { useAccountStore } from "../stores/account";
import { sessionQuery } from "../session/queries";
import { currentSession, useSessionId, type Session } from "../session/session";
import { useTunnelConfigStore } from "../stores/tunnel";
import { Divider, TextLabel, TileButton } from "./Basics";
import { BottomSheet, ErrorList, type SheetHandle } from "./BottomSheet";

export type Selection = string[] | undefined;

export function useIpList(fetchesItself: boolean) {
  // One account's devices are never another's: the key names the session they belong to.
  const session = useSessionId((s) => s.id);
  return useQuery({
    ...sessionQuery({
      queryKey: ["iplist", session],
      fetch: async (s) => (await getIps(s.signal)).data.data,
      owned: true,
    }),
    enabled: fetchesItself,
  });
}

// Adds an unselected id at the end, takes a selected one out; an empty selection is absent.
export function toggleSelection(selection: Selection, id: string): Selection {
  if (selection?.includes(id)) {
    const rest = selection.filter((s) => s !== id);
    return rest.length > 0 ? rest : undefined;
  }
  return [...(selection ?? []), id];
}

function DeviceRow({
  device,
  selected,
  protectedDevice,
  onToggle,
}: {
  device: DeviceRecord;
  selected: boolean;
  protectedDevice: boolean;
  onToggle: () => void;
}) {
  return (
    <button
      type="button"
      aria-pressed={selected}
      disabled={protectedDevice}
      onClick={onToggle}
      className={`flex flex-row items-center gap-3 w-full px-2 py-2 text-left ${
        protectedDevice ? "opacity-50 cursor-not-allowed" : "cursor-pointer"
      }`}
    >
      <span
        className="shrink-0 w-[15px] h-[15px] rounded-full border border-black"
        style={{ background: selected ? "#ef4444" : "#d8c4ff" }}
      />
      <span className="flex flex-col min-w-0">
        <TextLabel text={device.device_name || device.id} />
        <TextLabel text={device.ipv4_address} className="text-xs" />
      </span>
    </button>
  );
}

export function DevicesList({
  devices,
  selection,
  setSelection,
}: {
  devices: DeviceRecord[];
  selection: Selection;
  setSelection: (selection: Selection) => void;
}) {
  const ownAddress = useTunnelConfigStore((s) => s.state?.ipv4_address);
  return (
    <div className="flex flex-col w-full">
      {devices.map((device) => (
        <div key={device.id}>
          <Divider />
          <DeviceRow
            device={device}
            selected={selection?.includes(device.id) ?? false}
            protectedDevice={device.block_device_deletion || device.ipv4_address === ownAddress}
            onToggle={() => setSelection(toggleSelection(selection, device.id))}
          />
        </div>
      ))}
      <Divider />
    </div>
  );
}

function failureText(error: unknown): string {
  if (isErrorList(error)) return error.join(", ");
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === "string" ? message : "Unknown error, no message received";
}

function Centered({ text, red }: { text: string; red?: boolean }) {
  return (
    <div className="w-full text-center py-2">
      <TextLabel text={text} style={red ? { color: "#ef4444" } : undefined} />
    </div>
  );
}

// Runs one removal, then settles its list however it went: a failure becomes the error list, the
// selection clears, the account is fetched again and, a moment later, the device list, before
// `settle` ends the busy state. A removal whose session has ended meanwhile only settles.
async function removeThenRefresh(
  session: Session,
  removal: () => Promise<void>,
  list: {
    setErrors: (errors: string[]) => void;
    setSelection: (selection: Selection) => void;
    refetch: () => Promise<unknown>;
    settle: () => void;
  },
): Promise<void> {
  try {
    await removal();
  } catch (e) {
    if (session.current()) list.setErrors(isErrorList(e) ? e : ["Unknown error has occurred"]);
  }
  list.setSelection(undefined);
  if (!session.current()) {
    list.settle();
    return;
  }
  void useAccountStore.getState().fetch();
  session.timeout(() => {
    void list.refetch();
    list.settle();
  }, 250);
}

export function DevicesSheet({ sheetRef }: { sheetRef: Ref<SheetHandle> }) {
  const [loading, setLoading] = useState(true);
  const [errors, setErrors] = useState<string[] | undefined>(undefined);
  const [selection, setSelection] = useState<Selection>(undefined);
  const atLimit = useAccountStore((s) => s.getIfMaxDevices());
  const query = useIpList(false);

  const refresh = () => {
    query.refetch().finally(() => setLoading(false));
  };

  const remove = async () => {
    setErrors(undefined);
    setLoading(true);
    const session = currentSession();
    await removeThenRefresh(
      session,
      async () => {
        if (selection) await deleteIps(selection, undefined, session.signal);
      },
      { setErrors, setSelection, refetch: () => query.refetch(), settle: () => setLoading(false) },
    );
  };

  let content;
  if (loading) content = <Centered text="Loading..." />;
  else if (query.data) content = <DevicesList devices={query.data} selection={selection} setSelection={setSelection} />;
  else if (query.isError) content = <Centered text={failureText(query.error)} />;
  else content = <Centered text="Unknown error, no message received" />;

  return (
    <BottomSheet
      sheetRef={sheetRef}
      errors={errors}
      textInfo={{
        title: "Devices",
        subtitle: atLimit
          ? "Your account is currently at its device limit. To add a new device, please remove an existing one from the list below."
          : "Manage devices associated with the account.",
      }}
      onOpened={refresh}
      onClosed={() => setLoading(true)}
      onDismiss={() => {
        setErrors(undefined);
        setSelection(undefined);
        setTimeout(() => setLoading(true), 100);
      }}
    >
      {content}
      <TileButton
        text="Remove"
        parentStyle="w-full"
        className="w-full"
        loading={loading || query.isLoading || query.data === undefined}
        disabled={selection === undefined}
        onClick={() => void remove()}
      />
    </BottomSheet>
  );
}

// `onRemoval` tells the home screen when a removal starts and how it ended: a tunnel record that
// the registration stores must not take this list away before the last step has been shown.
export function DeviceLimitList({ onRemoval }: { onRemoval?: (running: boolean, failed?: boolean) => void }) {
  const [busy, setBusy] = useState(false);
  const [selection, setSelection] = useState<Selection>(undefined);
  const [errors, setErrors] = useState<string[] | undefined>(undefined);
  const query = useIpList(true);
  // A refused key's give-back stays on the screen until the list goes; meanwhile no other key.
  const registrationHeld = useRef<() => void>(undefined);
  useEffect(() => () => registrationHeld.current?.(), []);

  const remove = async () => {
    setBusy(true);
    onRemoval?.(true);
    let failed = false;
    const session = currentSession();
    await removeThenRefresh(
      session,
      async () => {
        try {
          if (!selection) return;
          await deleteIps(selection, undefined, session.signal);
          session.check();
          await registerFreedDeviceKey(useAccountStore.getState().state.bearer_token, session);
        } catch (e) {
          failed = true;
          if (e instanceof DeviceKeyNotStored) registrationHeld.current ??= holdBackgroundRegistration();
          throw e;
        }
      },
      { setErrors, setSelection, refetch: () => query.refetch(), settle: () => setBusy(false) },
    );
    onRemoval?.(false, failed);
  };

  if (errors) return <ErrorList errors={errors} light />;
  if (busy || query.isPending) return <Centered text="Loading..." />;
  if (query.data)
    return (
      <div className="flex flex-col gap-3 w-full">
        <DevicesList devices={query.data} selection={selection} setSelection={setSelection} />
        <TileButton
          text="Remove"
          parentStyle="w-full"
          className="w-full"
          loading={busy || query.isFetching}
          disabled={selection === undefined}
          onClick={() => void remove()}
        />
      </div>
    );
  if (query.isError) return <Centered text={failureText(query.error)} />;
  return <Centered text="Unknown error, no message received" />;
}
