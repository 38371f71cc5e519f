import { createContext, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import type { BackendBridge } from "../bridge/bridge";
import type { StoreState } from "./state";
import { AppStore } from "./store";

const StoreContext = createContext<AppStore | null>(null);

export function StoreProvider({ bridge, store: given, children }: { bridge?: BackendBridge; store?: AppStore; children: ReactNode }) {
  const [store] = useState(() => given ?? new AppStore(bridge!));
  useEffect(() => {
    void store.start();
    return () => store.teardown();
  }, [store]);
  return <StoreContext.Provider value={store}>{children}</StoreContext.Provider>;
}

/** The store and its current state; fails outside the provider. */
export function useStore(): { store: AppStore; state: StoreState } {
  const store = useContext(StoreContext);
  if (!store) throw new Error("Store is not available");
  const state = useSyncExternalStore(store.subscribe, store.getState);
  return { store, state };
}
