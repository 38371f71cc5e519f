import { useEffect } from "react";
import { isMacPlatform } from "../format/labels";
import { isEditable } from "../kit/focus";
import { useStore } from "../store/StoreProvider";
import { runShortcut, shortcutFor } from "./shortcuts";

/** The window's keyboard shortcuts. */
export function ShortcutHandler() {
  const { store } = useStore();
  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      const action = shortcutFor(e, store.getState(), isMacPlatform(), isEditable(e.target));
      if (!action) return;
      e.preventDefault();
      runShortcut(action, store);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [store]);
  return null;
}
