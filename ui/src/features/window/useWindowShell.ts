import { type RefObject, useEffect, useRef } from 'react';
import { commands } from '../../platform/commands';
import { listenTo } from '../../platform/events';
import { isDesktopShell } from '../../platform/index';
import { type Monitor, shellWindow } from '../../platform/shell';
import { useAppStore } from '../../stores/appStore';
import { useConfigStore } from '../../stores/configStore';
import { useDeepLinks } from './deepLinks';
import {
  FIRST_RUN_SIZE,
  PALETTE_LAYOUT,
  PANEL_SIZES,
  createResizeScheduler,
  knowledgeLayout,
  monitorWorkArea,
  paletteGeometry,
  panelGeometry,
  screenSize,
} from './placement';

export async function publishWindowAnchor(x: number, y: number, w: number, h: number): Promise<void> {
  try {
    await commands.rememberWindowAnchor(x, y, w, h);
  } catch (error) {
    console.warn('[window] could not publish anchor:', error);
  }
}

// The current monitor, else the first one, else none.
export async function placementMonitor(): Promise<Monitor | null> {
  const current = await shellWindow.currentMonitor().catch(() => null);
  if (current) return current;
  const all = await shellWindow.availableMonitors().catch(() => []);
  return Array.isArray(all) && all.length > 0 ? all[0] : null;
}

// Height of the content that the window should fit: a scrolling part counts with its full height.
export function measureContent(element: HTMLElement, mode: 'palette' | 'knowledge'): number {
  const height = element.getBoundingClientRect().height;
  if (mode === 'knowledge') {
    const scroll = element.querySelector<HTMLElement>('[data-autosize-scroll]');
    if (scroll) return Math.ceil(height - scroll.clientHeight + scroll.scrollHeight) + 2;
  }
  return Math.ceil(height) + 2;
}

const nextFrames = (count: number) =>
  new Promise<void>((resolve) => {
    const step = (left: number) => (left === 0 ? resolve() : requestAnimationFrame(() => step(left - 1)));
    step(count);
  });

async function fontsReady() {
  try {
    await document.fonts?.ready;
  } catch {
    // Measuring with fallback fonts is still better than not measuring.
  }
}

export interface WindowShellOptions {
  paletteRef: RefObject<HTMLElement | null>;
  needsFullScreen: boolean;
}

export function useWindowShell({ paletteRef, needsFullScreen }: WindowShellOptions): void {
  const shell = isDesktopShell();
  const visible = useAppStore((state) => state.visible);
  const mode = useAppStore((state) => state.mode);
  const alwaysOnTop = useConfigStore((state) => state.paletteAlwaysOnTop);

  useDeepLinks(shell);

  useEffect(() => {
    if (!shell) return;
    shellWindow.setShadow(false).catch((error) => console.error('Failed to disable window shadow:', error));
  }, [shell]);

  useEffect(() => {
    if (!shell) return;
    commands.setWindowAlwaysOnTop(alwaysOnTop).catch((error) => console.error('Failed to set always-on-top:', error));
  }, [shell, alwaysOnTop]);

  useEffect(() => {
    if (!shell) return;
    if (!needsFullScreen) {
      commands.setLockVisible(false).catch((error) => console.warn('[window] lock failed:', error));
      useAppStore.getState().setVisible(true);
      return;
    }
    void (async () => {
      try {
        await commands.setLockVisible(true);
        await shellWindow.setSize(FIRST_RUN_SIZE.width, FIRST_RUN_SIZE.height);
        await shellWindow.center();
        await shellWindow.show();
        await shellWindow.setFocus();
      } catch (error) {
        console.warn('[window] first-run placement failed:', error);
      }
    })();
  }, [shell, needsFullScreen]);

  useEffect(() => {
    if (!shell) useAppStore.getState().setVisible(true);
  }, [shell]);

  useEffect(() => {
    if (!shell) return;
    const app = useAppStore.getState;
    const pending = [
      listenTo('open-settings', () => {
        app().setVisible(true);
        app().setMode('settings');
      }),
      listenTo('show-window', () => app().setVisible(true)),
      listenTo('hotkey-toggle', () => {
        if (app().mode === 'palette') app().setVisible(false);
        else app().setMode('palette');
      }),
      listenTo('screenshot-context', (text) => app().setScreenshotContext(typeof text === 'string' && text ? text : null)),
    ];
    return () => {
      for (const promise of pending) promise.then((unlisten) => unlisten()).catch(() => {});
    };
  }, [shell]);

  // The window starts hidden, so only a change of `visible` (or a first `true`) acts.
  const shownOnce = useRef(false);
  useEffect(() => {
    if (!shell || needsFullScreen) return;
    if (!visible && !shownOnce.current) return;
    shownOnce.current = true;
    const step = visible
      ? shellWindow.show().then(() => shellWindow.setFocus())
      : shellWindow.hide();
    step.catch((error) => console.warn('[window] show/hide failed:', error));
  }, [shell, visible, needsFullScreen]);

  useEffect(() => {
    if (!shell || needsFullScreen || !visible || (mode !== 'settings' && mode !== 'compare')) return;
    let live = true;
    const preferred = PANEL_SIZES[mode];
    void (async () => {
      try {
        const monitor = await placementMonitor();
        if (!live) return;
        if (monitor) {
          const geometry = panelGeometry(monitorWorkArea(monitor), preferred.width, preferred.height);
          await shellWindow.setMinSize({ width: geometry.w, height: geometry.h });
          if (!live) return;
          await shellWindow.setSize(geometry.w, geometry.h);
          if (!live) return;
          await shellWindow.setPosition(geometry.x, geometry.y);
        } else {
          await shellWindow.setMinSize({ width: preferred.width, height: preferred.height });
          if (!live) return;
          await shellWindow.setSize(preferred.width, preferred.height);
          if (!live) return;
          await shellWindow.center();
        }
      } catch (error) {
        console.warn('[panel-resize] failed:', error);
      }
    })();
    return () => {
      live = false;
    };
  }, [shell, needsFullScreen, visible, mode]);

  useEffect(() => {
    if (!shell || needsFullScreen || !visible || (mode !== 'palette' && mode !== 'knowledge')) return;
    const element = paletteRef.current;
    if (!element) return;
    let live = true;
    const layout = mode === 'palette' ? PALETTE_LAYOUT : knowledgeLayout();
    const screen = screenSize();
    const logFailure = (error: unknown) => console.warn('[window] resize failed:', error);
    const scheduler = createResizeScheduler({
      minHeight: layout.minHeight,
      now: () => performance.now(),
      requestFrame: (callback) => requestAnimationFrame(callback),
      cancelFrame: (id) => cancelAnimationFrame(id),
      resize: (height) => {
        shellWindow.setSize(layout.width, height).catch(logFailure);
      },
    });
    let limit = Math.floor(screen.height * (1 - layout.topFraction) * 0.95);
    scheduler.setBaseline(0, limit);
    let observer: ResizeObserver | null = null;

    if (mode === 'knowledge') shellWindow.setSize(layout.width, Math.floor(0.72 * screen.height)).catch(logFailure);

    void (async () => {
      try {
        await nextFrames(2);
        if (!live) return;
        await shellWindow.setMinSize(null);
        await fontsReady();
        if (!live) return;
        const measured = measureContent(element, mode);
        const monitor = await placementMonitor();
        if (!live) return;
        if (monitor) {
          const geometry = paletteGeometry(
            monitorWorkArea(monitor),
            layout.width,
            measured,
            layout.minHeight,
            layout.topFraction,
          );
          limit = geometry.maxH;
          scheduler.setBaseline(geometry.h, limit);
          await shellWindow.setSize(layout.width, geometry.h);
          if (!live) return;
          await shellWindow.setPosition(geometry.x, geometry.y);
          if (!live) return;
          void publishWindowAnchor(geometry.x, geometry.y, layout.width, geometry.h);
        } else {
          const height = Math.max(layout.minHeight, Math.min(measured, limit));
          scheduler.setBaseline(height, limit);
          await shellWindow.setSize(layout.width, height);
          if (!live) return;
          await shellWindow.center();
        }
        if (!live || typeof ResizeObserver === 'undefined') return;
        const target =
          mode === 'knowledge' ? (element.querySelector<HTMLElement>('[data-autosize-content]') ?? element) : element;
        observer = new ResizeObserver(() => scheduler.measured(measureContent(element, mode)));
        observer.observe(target);
      } catch (error) {
        logFailure(error);
      }
    })();

    return () => {
      live = false;
      scheduler.cancel();
      observer?.disconnect();
    };
  }, [shell, needsFullScreen, visible, mode, paletteRef]);
}
