import { listenTo } from '../../platform/events';
import { isDesktopShell } from '../../platform/index';
import { useAppStore } from '../../stores/appStore';

// The shortcut showed the hidden window: keep the clipboard text and bring the palette up,
// whatever view was shown before.
export function onClipboardContext(payload: unknown): void {
  const text = typeof payload === 'string' ? payload.trim() : '';
  const app = useAppStore.getState();
  app.setClipboardContext(text || null);
  app.setVisible(true);
  app.setMode('palette');
}

export function listenForClipboardContext(): void {
  if (!isDesktopShell()) return;
  listenTo('clipboard-context', onClipboardContext).catch((error) =>
    console.warn('[entry] clipboard listener failed:', error),
  );
}
