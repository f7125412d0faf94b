import { useState } from 'react';
import { useEscapeLayer, useFocusTrap } from '../window/layers';
import { useUpdaterStore } from '../window/updater';
import { useAppStore, useToasts } from '../../stores/appStore';

function BellIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <path d="M18 8a6 6 0 1 0-12 0c0 7-3 9-3 9h18s-3-2-3-9" />
      <path d="M13.7 21a2 2 0 0 1-3.4 0" />
    </svg>
  );
}

function WarningIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <path d="M10.3 3.9 1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z" />
      <path d="M12 9v4M12 17h.01" />
    </svg>
  );
}

export function NoticesButton() {
  const toasts = useToasts();
  const dismissToast = useAppStore((state) => state.dismissToast);
  const openSettings = useAppStore((state) => state.openSettings);
  const update = useUpdaterStore((state) => state.update);
  const noticeDismissed = useUpdaterStore((state) => state.noticeDismissed);
  const installing = useUpdaterStore((state) => state.status === 'installing');
  const [open, setOpen] = useState(false);

  const updateCounts = Boolean(update) && !noticeDismissed && !installing;
  const count = toasts.length + (updateCounts ? 1 : 0);
  const urgent = toasts.some((toast) => toast.variant === 'error' || toast.variant === 'warning');
  const showList = open && count > 0;

  useEscapeLayer(showList, () => setOpen(false));
  const trapRef = useFocusTrap(showList, { priority: 20 });

  if (count === 0) return null;

  const label = urgent ? 'need attention' : count === 1 ? 'notice' : 'notices';
  const announcement = [
    ...toasts.map((toast) => toast.message),
    ...(updateCounts ? [`Update ${update?.version} available`] : []),
  ].join('. ');

  return (
    <div className="notices">
      <button
        type="button"
        className={`notices-button${urgent ? ' notices-button--urgent' : ''}`}
        aria-expanded={showList}
        onClick={() => setOpen((value) => !value)}
      >
        {urgent ? <WarningIcon /> : <BellIcon />}
        <span>
          {count} {label}
        </span>
      </button>
      <div className="visually-hidden" aria-live="polite">
        {announcement}
      </div>
      {showList && (
        <div className="notices-list" ref={trapRef} role="dialog" aria-label="Notices">
          {updateCounts && update && (
            <div className="notices-item notices-item--update">
              <button
                type="button"
                className="notices-item-text"
                onClick={() => {
                  setOpen(false);
                  openSettings('about');
                }}
              >
                Orvik {update.version} is available. View update
              </button>
              <button
                type="button"
                className="notices-dismiss"
                aria-label="Dismiss update notice"
                onClick={() => useUpdaterStore.setState({ noticeDismissed: true })}
              >
                ×
              </button>
            </div>
          )}
          {toasts.map((toast) => (
            <div key={toast.id} className={`notices-item notices-item--${toast.variant}`}>
              <span className="notices-item-text">{toast.message}</span>
              <button
                type="button"
                className="notices-dismiss"
                aria-label="Dismiss notification"
                onClick={() => dismissToast(toast.id)}
              >
                ×
              </button>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
