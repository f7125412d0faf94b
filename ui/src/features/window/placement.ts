import type { Monitor } from '../../platform/shell';

// Where the window stands for each view, in logical pixels.

export const WINDOW_MARGIN = 12;
export const RESIZE_THROTTLE_MS = 80;
export const PANEL_SIZES = {
  settings: { width: 820, height: 760 },
  compare: { width: 1160, height: 820 },
} as const;
export const FIRST_RUN_SIZE = { width: 1100, height: 850 } as const;

export interface WorkArea {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface SizingLayout {
  width: number;
  minHeight: number;
  topFraction: number;
}

export function screenSize(): { width: number; height: number } {
  const screen = typeof window === 'undefined' ? undefined : window.screen;
  return { width: screen?.availWidth || 1280, height: screen?.availHeight || 900 };
}

export const PALETTE_LAYOUT: SizingLayout = { width: 780, minHeight: 70, topFraction: 0.2 };

export function knowledgeLayout(screenWidth = screenSize().width): SizingLayout {
  return { width: Math.min(1180, 0.94 * screenWidth), minHeight: 420, topFraction: 0.1 };
}

export function monitorWorkArea(monitor: Monitor): WorkArea {
  const scale = monitor.scaleFactor || 1;
  const work = monitor.workArea;
  const useWork = work && work.size.width !== 0 && work.size.height !== 0;
  const position = useWork ? work.position : monitor.position;
  const size = useWork ? work.size : monitor.size;
  return { x: position.x / scale, y: position.y / scale, w: size.width / scale, h: size.height / scale };
}

export function centeredX(area: WorkArea, width: number): number {
  return Math.max(area.x, Math.floor(Math.min(area.x + (area.w - width) / 2, area.x + area.w - width)));
}

export function paletteGeometry(
  area: WorkArea,
  width: number,
  contentHeight: number,
  minHeight: number,
  topFraction: number,
): { x: number; y: number; h: number; maxH: number } {
  const y = Math.floor(area.y + area.h * topFraction);
  const maxH = Math.max(minHeight, Math.floor(area.y + area.h - y - WINDOW_MARGIN));
  const h = Math.max(minHeight, Math.min(contentHeight, maxH));
  return { x: centeredX(area, width), y, h, maxH };
}

export function panelGeometry(area: WorkArea, width: number, height: number): { x: number; y: number; w: number; h: number } {
  const w = Math.min(width, Math.max(1, Math.floor(area.w - WINDOW_MARGIN)));
  const h = Math.min(height, Math.max(1, Math.floor(area.h - WINDOW_MARGIN)));
  return { x: centeredX(area, w), y: Math.max(area.y, Math.floor(area.y + (area.h - h) / 2)), w, h };
}

export interface ResizeScheduler {
  // The content's measured height changed.
  measured(height: number): void;
  // The height the window has or is about to get.
  current(): number;
  setBaseline(height: number, limit: number): void;
  cancel(): void;
}

export interface SchedulerDeps {
  minHeight: number;
  now: () => number;
  requestFrame: (callback: () => void) => number;
  cancelFrame: (id: number) => void;
  resize: (height: number) => void;
}

// Follows content-driven height changes: ignores changes under 2 px, and resizes at most once
// per RESIZE_THROTTLE_MS, always ending on the latest height.
export function createResizeScheduler(deps: SchedulerDeps): ResizeScheduler {
  let current = 0;
  let limit = Number.POSITIVE_INFINITY;
  let lastResize = Number.NEGATIVE_INFINITY;
  let frame: number | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let cancelled = false;

  const resizeOnNextFrame = () => {
    if (frame !== null) deps.cancelFrame(frame);
    frame = deps.requestFrame(() => {
      frame = null;
      if (cancelled) return;
      lastResize = deps.now();
      deps.resize(current);
    });
  };

  return {
    measured(height) {
      if (cancelled) return;
      const target = Math.max(deps.minHeight, Math.min(height, limit));
      if (Math.abs(target - current) < 2) return;
      current = target;
      const since = deps.now() - lastResize;
      if (since >= RESIZE_THROTTLE_MS) {
        resizeOnNextFrame();
      } else if (timer === null) {
        timer = setTimeout(() => {
          timer = null;
          if (!cancelled) resizeOnNextFrame();
        }, RESIZE_THROTTLE_MS - since);
      }
    },
    current: () => current,
    setBaseline(height, nextLimit) {
      current = height;
      limit = nextLimit;
      lastResize = deps.now();
    },
    cancel() {
      cancelled = true;
      if (frame !== null) deps.cancelFrame(frame);
      if (timer !== null) clearTimeout(timer);
      frame = null;
      timer = null;
    },
  };
}
