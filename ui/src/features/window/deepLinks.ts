import { useEffect } from 'react';
import { listenTo } from '../../platform/events';
import { shellDeepLink, shellWindow } from '../../platform/shell';
import { useAppStore } from '../../stores/appStore';

// Links of the program's own scheme: "orvik://search?q=<query>".

export function parseSearchDeepLink(text: string): string | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== 'orvik:' || url.hostname !== 'search') return null;
  if (url.pathname !== '' && url.pathname !== '/') return null;
  if (url.username || url.password || url.port) return null;
  return url.searchParams.get('q');
}

type SearchRunner = (query: string) => Promise<void> | void;

// The palette's search registers itself here; until then a link only fills the palette.
let searchRunner: SearchRunner | null = null;

export function setDeepLinkSearchRunner(runner: SearchRunner | null): void {
  searchRunner = runner;
}

const LINK_FAILED = 'Could not open the search link in Orvik.';

export function useDeepLinks(enabled: boolean): void {
  useEffect(() => {
    if (!enabled) return;
    let mounted = true;
    let eventCame = false;
    let unlisten: (() => void) | null = null;
    const fail = () => useAppStore.getState().showToast(LINK_FAILED, 'error');

    const handle = async (urls: unknown) => {
      if (!Array.isArray(urls)) return;
      for (const url of urls) {
        if (!mounted) return;
        const query = typeof url === 'string' ? parseSearchDeepLink(url) : null;
        if (query === null) continue;
        const app = useAppStore.getState();
        app.setMode('palette');
        app.setQuery(query);
        app.setVisible(true);
        const trimmed = query.trim();
        if (trimmed && !trimmed.startsWith('/') && searchRunner) await searchRunner(trimmed);
        await shellWindow.show();
        await shellWindow.setFocus();
      }
    };
    const handleSafely = (urls: unknown) => handle(urls).catch(fail);

    void (async () => {
      try {
        const stop = await listenTo('deep-link://new-url', (urls) => {
          eventCame = true;
          if (mounted) void handleSafely(urls);
        });
        if (mounted) unlisten = stop;
        else stop();
      } catch {
        fail();
      }
      try {
        const current = await shellDeepLink.getCurrent();
        // A link that also arrived as an event was handled already.
        if (!eventCame && mounted && Array.isArray(current) && current.length > 0) await handleSafely(current);
      } catch {
        if (mounted) fail();
      }
    })();

    return () => {
      mounted = false;
      unlisten?.();
    };
  }, [enabled]);
}
