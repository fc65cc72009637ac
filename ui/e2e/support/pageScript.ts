// The double of the shell's channel inside the page: every command goes to the test process
// through one exposed binding; events come back through __korvoDeliver.
export function installPageDouble(os: { platform: string }): void {
  type Settled = { ok: boolean; value: unknown; binary?: string };
  const w = window as unknown as Record<string, any>;
  const callbacks = new Map<number, (event: unknown) => void>();
  let nextId = 1;
  const decode = (base64: string) => {
    const raw = atob(base64);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes.buffer;
  };
  w.__KORVO_IPC__ = {
    metadata: { currentWindow: { label: "main" } },
    transformCallback(fn: (event: unknown) => void) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id: number) {
      callbacks.delete(id);
    },
    async invoke(cmd: string, args: Record<string, unknown> = {}) {
      // With the page's clock: a timer's command carries the time the timer ran at.
      const settled: Settled = await w.__korvoBridge(cmd, JSON.parse(JSON.stringify(args)), Date.now());
      if (!settled.ok) throw settled.value;
      return settled.binary !== undefined ? decode(settled.binary) : settled.value;
    },
  };
  w.__korvoDeliver = (handler: number, event: unknown) => {
    const fn = callbacks.get(handler);
    if (fn) fn(event);
    return Boolean(fn);
  };
  w.__KORVO_OS__ = {
    platform: os.platform,
    family: "unix",
    arch: "x86_64",
    version: "13.0.0",
    os_type: os.platform,
    exe_extension: "",
    eol: "\n",
  };
}
