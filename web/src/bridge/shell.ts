import type { Transport } from "./bridge";

/**
 * The script interface the desktop program injects into the page before any script runs. Its `inShell`
 * flag is how the page knows it runs inside the program; without it the browser preview mode answers.
 */
export interface CorvelShell {
  inShell: true;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a back-end event; gives the function that ends the subscription. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void> | (() => void);
  /** The asset-protocol address of a local file. */
  assetUrl(path: string): string;
}

declare global {
  interface Window {
    __corvelShell?: CorvelShell;
    __corvelAppReady?: boolean;
    __corvelTestPlatform?: "windows" | "macos";
  }
}

export function runsInShell(): boolean {
  return typeof window !== "undefined" && window.__corvelShell?.inShell === true;
}

export function shellTransport(shell: CorvelShell): Transport {
  return {
    invoke: (command, args) => shell.invoke(command, args),
    listen: async (event, handler) => shell.listen(event, handler),
    assetUrl: (path) => shell.assetUrl(path),
  };
}
