import type { Studio } from "../bridge/contract";
import { Button } from "../kit";
import { useStore } from "../store/StoreProvider";

/** The update offer and the studio's error banner. */
export function BannerStack({ studio }: { studio: Studio }) {
  const { store, state } = useStore();
  const offer = state.update && state.update.available && !state.updateDismissed && !state.updateRequired ? state.update : null;
  const banners = store.bannersFor(studio);
  if (!offer && banners.length === 0) return null;
  return (
    <div className="ty-banners">
      {offer && (
        <div className="ty-banner" data-kind="update">
          <span className="ty-banner-tag ty-banner-tag--info">UPDATE</span>
          <span className="ty-banner__text">Corvel Studio {offer.version} is available.</span>
          {offer.downloadUrl && (
            <Button size="sm" variant="primary" onClick={() => void store.openUrl(offer.downloadUrl!)}>
              Download
            </Button>
          )}
          <Button size="sm" className="ty-icon" aria-label="Dismiss update notice" onClick={store.dismissUpdate}>
            ×
          </Button>
        </div>
      )}
      {banners.map((b) => (
        <div key={b.id} className="ty-banner ty-banner--err" role="alert" data-code={b.detail}>
          <span className="ty-banner-tag ty-banner-tag--err">{b.tag}</span>
          <span className="ty-banner__text">{b.message}</span>
          <span className="ty-data ty-banner__code">{b.detail}</span>
          {b.actions.map((a) => (
            <Button key={a.label} size="sm" variant={a.primary ? "primary" : "default"} onClick={a.run}>
              {a.label}
            </Button>
          ))}
          {b.dismissible && (
            <Button size="sm" className="ty-icon" aria-label="Dismiss" onClick={() => store.dismissBanner(b.id)}>
              ×
            </Button>
          )}
        </div>
      ))}
    </div>
  );
}
