import { type RefObject, useEffect } from 'react';
import { commands } from '../../platform/commands';
import { isDesktopShell } from '../../platform/index';
import { useWindowAppearance } from '../window/appearance';
import { hasEscapeLayer } from '../window/layers';
import { useUpdaterStore } from '../window/updater';
import { useWindowShell } from '../window/useWindowShell';
import { useAppStore } from '../../stores/appStore';
import { hydrateModelApiKeys, rehydrateConfigFromBackend, useConfigStore } from '../../stores/configStore';
import { showConfigWarnings } from './validateConfig';

export const CONFIG_WARNING_DELAY_MS = 2000;

// Escape backs out of a view (or hides the palette); Ctrl+, (or ⌘,) opens the settings.
export function onRootKeyDown(event: KeyboardEvent): void {
  if (event.defaultPrevented || hasEscapeLayer()) return;
  const app = useAppStore.getState();
  if (event.key === 'Escape') {
    if (app.mode === 'palette') app.setVisible(false);
    else app.setMode('palette');
  } else if (event.key === ',' && (event.ctrlKey || event.metaKey)) {
    event.preventDefault();
    app.openSettings();
  }
}

// What the root view runs once when it mounts.
export function useStartup(paletteRef: RefObject<HTMLElement | null>): void {
  const onboardingComplete = useConfigStore((state) => state.onboardingComplete);
  useWindowAppearance();
  useWindowShell({ paletteRef, needsFullScreen: !onboardingComplete });

  useEffect(() => {
    const timer = setTimeout(showConfigWarnings, CONFIG_WARNING_DELAY_MS);
    const shell = isDesktopShell();
    void (async () => {
      if (shell) await rehydrateConfigFromBackend();
      await hydrateModelApiKeys();
    })();
    if (shell) {
      commands
        .hotkeyStartupError()
        .then((message) => {
          if (typeof message === 'string' && message) useAppStore.getState().showToast(message, 'error');
        })
        .catch(() => {});
    }
    window.addEventListener('keydown', onRootKeyDown);
    if (shell) void useUpdaterStore.getState().checkNow();
    return () => {
      clearTimeout(timer);
      window.removeEventListener('keydown', onRootKeyDown);
    };
  }, []);
}
