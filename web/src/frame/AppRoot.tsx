import { useStore } from "../store/StoreProvider";
import { SettingsScreen } from "../views/SettingsScreen";
import { StudioView } from "../views/StudioView";
import { DialogHost } from "./DialogHost";
import { ForcedUpdateScreen } from "./ForcedUpdateScreen";
import { MainMenu } from "./MainMenu";
import { ShortcutHandler } from "./ShortcutHandler";
import { StudioHome } from "./StudioHome";
import { ToastDock } from "./ToastDock";

/** The page: menu, the active screen, dialogs, notices and the forced-update screen. */
export function AppRoot({ dropHandler }: { dropHandler?: React.ReactNode }) {
  const { state } = useStore();
  if (!state.ready) {
    return (
      <>
        <ShortcutHandler />
        <div className="ty-loading ty-label">Loading…</div>
      </>
    );
  }
  const studio = state.activeStudio;
  const ws = state.workspaces[studio];
  const body =
    state.screen === "settings" ? (
      <SettingsScreen />
    ) : state.studioView[studio] === "workspace" && ws.file ? (
      <StudioView studio={studio} />
    ) : (
      <StudioHome studio={studio} />
    );
  return (
    <div className="ty-app">
      <ShortcutHandler />
      {dropHandler}
      <MainMenu />
      <main className="ty-body">
        {body}
        {!state.updateRequired && <DialogHost />}
        <ToastDock />
      </main>
      {state.updateRequired && <ForcedUpdateScreen />}
    </div>
  );
}
