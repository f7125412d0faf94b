import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Monitor } from '../../platform/shell';
import {
  PALETTE_LAYOUT,
  PANEL_SIZES,
  centeredX,
  createResizeScheduler,
  monitorWorkArea,
  paletteGeometry,
  panelGeometry,
} from './placement';

const monitor = (over: Partial<Monitor>): Monitor => ({
  name: 'm',
  scaleFactor: 1,
  position: { x: 0, y: 0 },
  size: { width: 1920, height: 1080 },
  workArea: { position: { x: 0, y: 0 }, size: { width: 1920, height: 1040 } },
  ...over,
});

describe('placement', () => {
  it.each([
    [
      'scaled work area',
      monitor({ scaleFactor: 1.5, workArea: { position: { x: 0, y: 0 }, size: { width: 2880, height: 1620 } } }),
      { x: 0, y: 0, w: 1920, h: 1080 },
    ],
    [
      'empty work area falls back to the bounds',
      monitor({ position: { x: 1920, y: 0 }, workArea: { position: { x: 0, y: 0 }, size: { width: 0, height: 0 } } }),
      { x: 1920, y: 0, w: 1920, h: 1080 },
    ],
    ['missing scale counts as 1', monitor({ scaleFactor: 0 }), { x: 0, y: 0, w: 1920, h: 1040 }],
  ])('monitorWorkArea: %s', (_, input, area) => {
    expect(monitorWorkArea(input)).toEqual(area);
  });

  it('stands the palette at a fifth of a scaled 1080p monitor', () => {
    const area = monitorWorkArea(
      monitor({ scaleFactor: 1.5, workArea: { position: { x: 0, y: 0 }, size: { width: 2880, height: 1620 } } }),
    );
    const { width, minHeight, topFraction } = PALETTE_LAYOUT;
    expect(paletteGeometry(area, width, 500, minHeight, topFraction)).toEqual({ x: 570, y: 216, h: 500, maxH: 852 });
    expect(paletteGeometry(area, width, 2000, minHeight, topFraction).h).toBe(852);
    expect(paletteGeometry(area, width, 10, minHeight, topFraction).h).toBe(70);
  });

  it.each([
    ['settings on 1280x720', { x: 0, y: 0, w: 1280, h: 720 }, PANEL_SIZES.settings, { x: 230, y: 6, w: 820, h: 708 }],
    ['compare on a tiny area', { x: 100, y: 50, w: 5, h: 5 }, PANEL_SIZES.compare, { x: 102, y: 52, w: 1, h: 1 }],
  ])('panelGeometry: %s', (_, area, size, expected) => {
    expect(panelGeometry(area, size.width, size.height)).toEqual(expected);
  });

  it('never centres left of the area', () => {
    expect(centeredX({ x: 100, y: 0, w: 500, h: 500 }, 780)).toBe(100);
  });
});

describe('content-driven resizes', () => {
  let resizes: number[];
  let frames: Map<number, () => void>;
  let nextFrame: number;

  const scheduler = () =>
    createResizeScheduler({
      minHeight: 70,
      now: () => Date.now(),
      requestFrame: (callback) => {
        frames.set(++nextFrame, callback);
        return nextFrame;
      },
      cancelFrame: (id) => frames.delete(id),
      resize: (height) => resizes.push(height),
    });
  const runFrames = () => {
    const pending = [...frames.values()];
    frames.clear();
    for (const callback of pending) callback();
  };

  beforeEach(() => {
    vi.useFakeTimers();
    resizes = [];
    frames = new Map();
    nextFrame = 0;
  });
  afterEach(() => vi.useRealTimers());

  it('ignores a growth under 2 px and caps at the limit', () => {
    const s = scheduler();
    s.setBaseline(300, 400);
    vi.advanceTimersByTime(100);
    s.measured(301);
    runFrames();
    expect(resizes).toEqual([]);
    s.measured(900);
    runFrames();
    expect(resizes).toEqual([400]);
    s.measured(10);
    vi.advanceTimersByTime(100);
    runFrames();
    expect(resizes).toEqual([400, 70]);
  });

  it('resizes at most twice for ten changes within 80 ms, ending on the last height', () => {
    const s = scheduler();
    s.setBaseline(100, 1000);
    vi.advanceTimersByTime(100);
    for (let i = 1; i <= 10; i++) {
      s.measured(100 + i * 10);
      runFrames();
      vi.advanceTimersByTime(7);
    }
    vi.advanceTimersByTime(100);
    runFrames();
    expect(resizes.length).toBeLessThanOrEqual(2);
    expect(resizes.at(-1)).toBe(200);
  });

  it('does nothing once cancelled', () => {
    const s = scheduler();
    s.setBaseline(100, 1000);
    vi.advanceTimersByTime(10);
    s.measured(300);
    s.cancel();
    vi.advanceTimersByTime(200);
    runFrames();
    expect(resizes).toEqual([]);
  });
});
