import { Button } from "./Button";

export interface BannerItem {
  id: string;
  tag: string;
  message: string;
  /** The error code. */
  detail: string;
  actions: { label: string; primary?: boolean; run: () => void }[];
  dismissible: boolean;
}

export interface UpdateOffer {
  version: string | null;
  downloadUrl?: string | null;
}

/** The update offer and the error banners above a screen. */
export function BannerStack({
  offer,
  banners,
  onDownload,
  onDismissOffer,
  onDismiss,
}: {
  offer: UpdateOffer | null;
  banners: BannerItem[];
  onDownload: (url: string) => void;
  onDismissOffer: () => void;
  onDismiss: (id: string) => void;
}) {
  if (!offer && banners.length === 0) return null;
  return (
    <div className="ty-banners">
      {offer && (
        <div className="ty-banner" data-kind="update">
          <span className="ty-banner-tag ty-banner-tag--info">UPDATE</span>
          <span className="ty-banner__text">Corvel Studio {offer.version} is available.</span>
          {offer.downloadUrl && (
            <Button size="sm" variant="primary" onClick={() => onDownload(offer.downloadUrl!)}>
              Download
            </Button>
          )}
          <Button size="sm" className="ty-icon" aria-label="Dismiss update notice" onClick={onDismissOffer}>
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
            <Button size="sm" className="ty-icon" aria-label="Dismiss" onClick={() => onDismiss(b.id)}>
              ×
            </Button>
          )}
        </div>
      ))}
    </div>
  );
}
