import type { Studio } from "../bridge/contract";
import { BannerStack, cx } from "../kit";
import { useStore } from "../store/StoreProvider";

/** The update offer (unless an update is required) and the studio's error banner. */
export function StudioBanners({ studio }: { studio: Studio }) {
  const { store, state } = useStore();
  const offer = state.update && state.update.available && !state.updateDismissed && !state.updateRequired ? state.update : null;
  return (
    <BannerStack
      offer={offer}
      banners={store.bannersFor(studio)}
      onDownload={(url) => void store.openUrl(url)}
      onDismissOffer={store.dismissUpdate}
      onDismiss={store.dismissBanner}
    />
  );
}

/** A hint in a toolbar row: one line that gives way (cut with its full text as tooltip) before the keys do. */
export function ToolbarNote({ text, muted }: { text: string; muted?: boolean }) {
  return (
    <span className={cx("ty-note ty-toolbar-note", muted && "ty-muted")} title={text}>
      {text}
    </span>
  );
}
