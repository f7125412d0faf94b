import { useEffect, useState } from 'react';
import { create } from 'zustand';
import { commands } from '../../platform/commands';
import { isDesktopShell } from '../../platform/index';
import { shellWindow } from '../../platform/shell';
import { isMacPlatform, useMode } from '../../stores/appStore';
import { clampTranslucency, useConfigStore } from '../../stores/configStore';

export type GlassStatus = 'opaque' | 'reduced' | 'preview' | 'native' | 'unavailable';

export const useGlassStatus = create<{ status: GlassStatus }>()(() => ({ status: 'opaque' }));

function setGlass(status: GlassStatus) {
  useGlassStatus.setState({ status });
  document.documentElement.setAttribute('data-glass', status === 'native' || status === 'preview' ? status : 'opaque');
}

const REDUCED_TRANSPARENCY = '(prefers-reduced-transparency: reduce)';

function useMediaQuery(query: string): boolean {
  const [matches, setMatches] = useState(() => typeof window.matchMedia === 'function' && window.matchMedia(query).matches);
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const list = window.matchMedia(query);
    const onChange = () => setMatches(list.matches);
    onChange();
    list.addEventListener('change', onChange);
    return () => list.removeEventListener('change', onChange);
  }, [query]);
  return matches;
}

export function glassOpacity(theme: 'dark' | 'light', translucency: number): number {
  return 1 - (translucency / 100) * (theme === 'light' ? 0.1 : 0.16);
}

// Theme and frost calls run one after another; a run whose inputs changed meanwhile stops.
let appearanceQueue: Promise<void> = Promise.resolve();
let appearanceRun = 0;

export function useWindowAppearance(): void {
  const theme = useConfigStore((state) => state.theme);
  const translucency = clampTranslucency(useConfigStore((state) => state.translucency));
  const mode = useMode();
  const reduced = useMediaQuery(REDUCED_TRANSPARENCY);
  const glassWanted = (mode === 'palette' || mode === 'settings') && translucency > 0 && !reduced;
  const shell = isDesktopShell();

  useEffect(() => {
    const root = document.documentElement;
    root.classList.toggle('light', theme === 'light');
    root.style.setProperty('--glass-opacity', String(glassOpacity(theme, translucency)));
    if (shell) root.setAttribute('data-native-window', '');
    else root.removeAttribute('data-native-window');
  }, [theme, translucency, shell]);

  useEffect(() => {
    setGlass(reduced ? 'reduced' : 'opaque');
    if (!shell) {
      setGlass(reduced ? 'reduced' : glassWanted ? 'preview' : 'opaque');
      return;
    }
    const run = ++appearanceRun;
    appearanceQueue = appearanceQueue.then(async () => {
      if (run !== appearanceRun) return;
      try {
        await shellWindow.setTheme(theme);
        if (run !== appearanceRun) return;
        const frosted = await commands.setWindowFrost(glassWanted && isMacPlatform());
        if (run !== appearanceRun) return;
        setGlass(reduced ? 'reduced' : glassWanted ? (frosted === true ? 'native' : 'unavailable') : 'opaque');
      } catch {
        if (run === appearanceRun) setGlass('unavailable');
      }
    });
  }, [theme, glassWanted, reduced, shell]);
}
