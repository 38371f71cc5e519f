// What every slice of the application store shares: the one state, its writer and the bridge.
import type { BackendBridge } from "../bridge/bridge";
import type { ErrorRecord } from "../bridge/contract";
import type { StoreState } from "./state";

export type StatePatch = Partial<StoreState> | ((s: StoreState) => Partial<StoreState>);

export interface StoreCore {
  readonly bridge: BackendBridge;
  get(): StoreState;
  set(patch: StatePatch): void;
}

export type Retry = () => void;

/** Moves the focus back once the element that held it is on the page again. */
export const focusLater = (el: Element | null | undefined) => {
  if (!el) return;
  setTimeout(() => {
    if (el.isConnected && typeof (el as HTMLElement).focus === "function") (el as HTMLElement).focus();
  }, 0);
};

export const activeElement = (): Element | null => (typeof document !== "undefined" ? document.activeElement : null);

export const hasCode = (value: unknown): value is ErrorRecord =>
  typeof value === "object" && value !== null && "code" in value;
