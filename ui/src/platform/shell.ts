import { invoke, listen } from './index';

// Shell operations the page uses, carried over the same channel as commands under the names
// "plugin:<area>|<operation>"; the shell checks each against its permission table. Sizes and
// positions the page sends are logical pixels; monitors are reported in physical pixels.

export interface PhysicalPosition {
  x: number;
  y: number;
}

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface Monitor {
  name: string | null;
  scaleFactor: number;
  position: PhysicalPosition;
  size: PhysicalSize;
  workArea: { position: PhysicalPosition; size: PhysicalSize };
}

export type WindowTheme = 'dark' | 'light';

export const shellWindow = {
  show: () => invoke<null>('plugin:window|show'),
  hide: () => invoke<null>('plugin:window|hide'),
  setFocus: () => invoke<null>('plugin:window|set_focus'),
  setSize: (width: number, height: number) => invoke<null>('plugin:window|set_size', { width, height }),
  // null removes the minimum size.
  setMinSize: (size: { width: number; height: number } | null) => invoke<null>('plugin:window|set_min_size', { size }),
  setPosition: (x: number, y: number) => invoke<null>('plugin:window|set_position', { x, y }),
  center: () => invoke<null>('plugin:window|center'),
  setShadow: (enable: boolean) => invoke<null>('plugin:window|set_shadow', { enable }),
  setTheme: (theme: WindowTheme) => invoke<null>('plugin:window|set_theme', { theme }),
  currentMonitor: () => invoke<Monitor | null>('plugin:window|current_monitor'),
  availableMonitors: () => invoke<Monitor[]>('plugin:window|available_monitors'),
};

export interface AvailableUpdate {
  version: string;
  [key: string]: unknown;
}

export type UpdateProgress =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

let progressCounter = 0;

export const shellUpdater = {
  check: () => invoke<AvailableUpdate | null>('plugin:updater|check'),
  // The shell sends the download's progress as events named by `onEvent` until the call ends.
  async downloadAndInstall(onProgress: (progress: UpdateProgress) => void): Promise<void> {
    const onEvent = `updater-progress-${Date.now()}-${++progressCounter}`;
    const unlisten = await listen<UpdateProgress>(onEvent, onProgress);
    try {
      await invoke('plugin:updater|download_and_install', { onEvent });
    } finally {
      unlisten();
    }
  },
};

export const shellProcess = {
  restart: () => invoke<null>('plugin:process|restart'),
};

export const shellDeepLink = {
  // The links the program was launched with, or null.
  getCurrent: () => invoke<string[] | null>('plugin:deep-link|get_current'),
};
