import { act, cleanup, render } from '@testing-library/react';
import { useRef } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type FakeChannel, createFakeChannel } from '../../platform/fake';
import { setTransport } from '../../platform/index';
import { initialAppState, useAppStore } from '../../stores/appStore';
import { useConfigStore } from '../../stores/configStore';
import { useGlassStatus, useWindowAppearance } from './appearance';
import { useWindowShell } from './useWindowShell';

function Shell({ needsFullScreen = false, height = 100 }: { needsFullScreen?: boolean; height?: number }) {
  const ref = useRef<HTMLDivElement | null>(null);
  useWindowShell({ paletteRef: ref, needsFullScreen });
  return (
    <div
      ref={(element) => {
        ref.current = element;
        if (element) element.getBoundingClientRect = () => ({ height }) as DOMRect;
      }}
    />
  );
}

const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 40)));
const app = () => useAppStore.getState();
let fake: FakeChannel;

beforeEach(() => {
  useAppStore.setState(initialAppState());
  fake = createFakeChannel();
  setTransport(fake);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(cleanup);

describe('useWindowShell', () => {
  it('shows the palette after load, placed at a fifth of the screen, and publishes the anchor', async () => {
    render(<Shell height={100} />);
    await vi.waitFor(() => expect(fake.callsOf('remember_window_anchor')).toHaveLength(1));
    expect(app().visible).toBe(true);
    expect(fake.callsOf('set_lock_visible')).toEqual([{ locked: false }]);
    expect(fake.callsOf('plugin:window|set_shadow')).toEqual([{ enable: false }]);
    expect(fake.callsOf('set_window_always_on_top')).toEqual([{ pinned: false }]);
    expect(fake.callsOf('plugin:window|set_min_size')).toEqual([{ size: null }]);
    expect(fake.callsOf('plugin:window|set_size').at(-1)).toEqual({ width: 780, height: 102 });
    expect(fake.callsOf('plugin:window|set_position').at(-1)).toEqual({ x: 570, y: 216 });
    expect(fake.callsOf('remember_window_anchor')).toEqual([{ x: 570, y: 216, w: 780, h: 102 }]);
    expect(fake.callsOf('plugin:window|hide')).toHaveLength(0);
  });

  it('gives settings their panel size on the monitor', async () => {
    render(<Shell />);
    await settle();
    act(() => fake.emit('open-settings'));
    await vi.waitFor(() => expect(fake.callsOf('plugin:window|set_position').at(-1)).toEqual({ x: 550, y: 160 }));
    expect(app().mode).toBe('settings');
    expect(fake.callsOf('plugin:window|set_min_size').at(-1)).toEqual({ size: { width: 820, height: 760 } });
    expect(fake.callsOf('plugin:window|set_size').at(-1)).toEqual({ width: 820, height: 760 });
    expect(fake.callsOf('plugin:window|set_position').at(-1)).toEqual({ x: 550, y: 160 });
  });

  it('centres the panel when no monitor is known', async () => {
    fake.handle('plugin:window|current_monitor', null);
    fake.handle('plugin:window|available_monitors', []);
    render(<Shell />);
    await settle();
    act(() => app().setMode('compare'));
    await vi.waitFor(() =>
      expect(fake.calls.slice(-3).map((call) => [call.cmd, call.args])).toEqual([
        ['plugin:window|set_min_size', { size: { width: 1160, height: 820 } }],
        ['plugin:window|set_size', { width: 1160, height: 820 }],
        ['plugin:window|center', {}],
      ]),
    );
  });

  it('hides the palette on the shortcut, or brings another view back to it', async () => {
    render(<Shell />);
    await settle();
    act(() => app().setMode('settings'));
    act(() => fake.emit('hotkey-toggle'));
    expect(app()).toMatchObject({ mode: 'palette', visible: true });
    act(() => fake.emit('screenshot-context', 'screen words'));
    expect(app().screenshotContext).toBe('screen words');
    act(() => fake.emit('hotkey-toggle'));
    await vi.waitFor(() => expect(fake.callsOf('plugin:window|hide')).toHaveLength(1));
    expect(app()).toMatchObject({ visible: false, screenshotContext: null });
    act(() => fake.emit('show-window'));
    expect(app().visible).toBe(true);
  });

  it('keeps the first-run window as it is while onboarding', async () => {
    render(<Shell needsFullScreen />);
    await vi.waitFor(() => expect(fake.callsOf('plugin:window|set_focus')).toHaveLength(1));
    expect(fake.callsOf('set_lock_visible')).toEqual([{ locked: true }]);
    expect(fake.callsOf('plugin:window|set_size')).toEqual([{ width: 1100, height: 850 }]);
    expect(fake.callsOf('remember_window_anchor')).toHaveLength(0);
  });

  it('shows itself at once and calls nothing in a plain browser', async () => {
    setTransport(null);
    render(<Shell />);
    await settle();
    expect(app().visible).toBe(true);
    expect(fake.calls).toHaveLength(0);
  });
});

function Appearance() {
  useWindowAppearance();
  return null;
}

describe('useWindowAppearance', () => {
  const mockReducedTransparency = (reduced: boolean) =>
    vi.spyOn(window, 'matchMedia').mockImplementation(
      (query: string) =>
        ({
          matches: reduced && query.includes('reduced-transparency'),
          addEventListener: () => {},
          removeEventListener: () => {},
        }) as unknown as MediaQueryList,
    );

  beforeEach(() => {
    useConfigStore.setState({ theme: 'dark', translucency: 35 });
    if (!window.matchMedia) window.matchMedia = (() => ({})) as unknown as typeof window.matchMedia;
  });

  it.each([
    ['desktop without blur', true, 35, false, 'unavailable', 'opaque'],
    ['desktop, translucency 0', true, 0, false, 'opaque', 'opaque'],
    ['plain browser', false, 35, false, 'preview', 'preview'],
    ['reduced transparency asked', true, 35, true, 'reduced', 'opaque'],
  ])('%s', async (_, shell, translucency, reduced, status, attribute) => {
    mockReducedTransparency(reduced);
    setTransport(shell ? fake : null);
    useConfigStore.setState({ translucency });
    render(<Appearance />);
    if (shell) await vi.waitFor(() => expect(fake.callsOf('set_window_frost')).not.toHaveLength(0));
    await vi.waitFor(() => expect(useGlassStatus.getState().status).toBe(status));
    expect(document.documentElement.getAttribute('data-glass')).toBe(attribute);
    if (shell) expect(fake.callsOf('set_window_frost').at(-1)).toEqual({ enabled: false });
  });

  it('sets the theme class, the glass opacity and the desktop marker', async () => {
    mockReducedTransparency(false);
    render(<Appearance />);
    await vi.waitFor(() => expect(fake.callsOf('plugin:window|set_theme').at(-1)).toEqual({ theme: 'dark' }));
    const root = document.documentElement;
    expect(root.style.getPropertyValue('--glass-opacity')).toBe('0.944');
    expect(root.hasAttribute('data-native-window')).toBe(true);
    expect(fake.callsOf('plugin:window|set_theme').at(-1)).toEqual({ theme: 'dark' });
    act(() => useConfigStore.setState({ theme: 'light' }));
    await vi.waitFor(() => expect(fake.callsOf('plugin:window|set_theme').at(-1)).toEqual({ theme: 'light' }));
    expect(root.classList.contains('light')).toBe(true);
    expect(root.style.getPropertyValue('--glass-opacity')).toBe(String(1 - 0.35 * 0.1));
  });

  it('treats a failed frost call as unavailable', async () => {
    mockReducedTransparency(false);
    fake.fail('set_window_frost', 'no compositor');
    useGlassStatus.setState({ status: 'opaque' });
    render(<Appearance />);
    await vi.waitFor(() => expect(useGlassStatus.getState().status).toBe('unavailable'));
  });
});
