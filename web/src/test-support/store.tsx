// A store over a bridge that answers the start-up reads from a given application state.
import { act, render } from "@testing-library/react";
import type { ReactNode } from "react";
import type { BackendBridge } from "../bridge/bridge";
import type { AppState } from "../bridge/contract";
import { initialState } from "../store/state";
import { AppStore } from "../store/store";
import { StoreProvider } from "../store/StoreProvider";

/**
 * `answers` replace the answers of other bridge methods (by method name), "on" and "getAppState"
 * included; a function answers each call.
 */
export function storeWith(patch: Partial<AppState> = {}, answers: Record<string, unknown> = {}): AppStore {
  const s = initialState();
  const app: AppState = { workspaces: s.workspaces, settings: s.settings, models: [], job: null, hardwareError: null, version: "0.9.2", ...patch };
  const bridge = new Proxy(
    {},
    {
      get: (_t, method) =>
        method === "on" && !("on" in answers)
          ? async () => () => {}
          : async (...args: unknown[]) =>
              method === "getAppState" && !("getAppState" in answers)
                ? app
                : typeof method === "string" && method in answers
                  ? typeof answers[method] === "function"
                    ? (answers[method] as (...a: unknown[]) => unknown)(...args)
                    : answers[method]
                  : method === "listHistory"
                    ? { entries: [], runningExport: null }
                    : null,
    },
  ) as BackendBridge;
  return new AppStore(bridge);
}

/** Renders screens under the store's provider and lets the store finish starting. */
export async function renderWithStore(store: AppStore, ui: ReactNode): Promise<void> {
  render(<StoreProvider store={store}>{ui}</StoreProvider>);
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
}
