// A point where the code under test waits until the test lets it on: a hook returns `enter()`,
// the test awaits `reached` and later calls `release()`.
export interface Gate {
  reached: Promise<void>;
  enter(): Promise<void>;
  release(): void;
}

export function gate(): Gate {
  let arrive!: () => void;
  let release!: () => void;
  const reached = new Promise<void>((r) => (arrive = r));
  const opened = new Promise<void>((r) => (release = r));
  return {
    reached,
    enter() {
      arrive();
      return opened;
    },
    release,
  };
}
