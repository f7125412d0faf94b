import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeChannel } from '../../platform/fake';
import { setTransport } from '../../platform/index';
import { initialAppState, useAppStore } from '../../stores/appStore';
import { parseSearchDeepLink, setDeepLinkSearchRunner, useDeepLinks } from './deepLinks';

describe('parseSearchDeepLink', () => {
  it.each([
    ['orvik://search?q=hello%20world', 'hello world'],
    ['orvik://search/?q=x', 'x'],
    ['orvik://search?q=/help', '/help'],
    ['orvik://search?q=', ''],
    ['orvik://search:80?q=x', null],
    ['orvik://open?q=x', null],
    ['orvik://search/foo?q=x', null],
    ['orvik://user:pw@search?q=x', null],
    ['https://search?q=x', null],
    ['orvik://search', null],
    ['not a url', null],
  ])('%s gives %s', (link, query) => {
    expect(parseSearchDeepLink(link)).toBe(query);
  });
});

describe('useDeepLinks', () => {
  const searches: string[] = [];
  beforeEach(() => {
    useAppStore.setState(initialAppState());
    searches.length = 0;
    setDeepLinkSearchRunner((query) => {
      searches.push(query);
    });
  });
  afterEach(() => {
    cleanup();
    setDeepLinkSearchRunner(null);
  });

  const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

  it('opens the palette with the launch link and runs the search', async () => {
    const fake = createFakeChannel({ 'plugin:deep-link|get_current': ['orvik://search?q=hello%20world'] });
    setTransport(fake);
    useAppStore.setState({ mode: 'settings' });
    renderHook(() => useDeepLinks(true));
    await settle();
    expect(useAppStore.getState()).toMatchObject({ mode: 'palette', query: 'hello world', visible: true });
    expect(searches).toEqual(['hello world']);
    expect(fake.calls.map((call) => call.cmd)).toEqual([
      'plugin:deep-link|get_current',
      'plugin:window|show',
      'plugin:window|set_focus',
    ]);
  });

  it('fills the palette without searching for a command text', async () => {
    const fake = createFakeChannel();
    setTransport(fake);
    renderHook(() => useDeepLinks(true));
    await settle();
    act(() => fake.emit('deep-link://new-url', ['orvik://search?q=/help', 'orvik://open?q=x']));
    await settle();
    expect(useAppStore.getState().query).toBe('/help');
    expect(searches).toEqual([]);
  });

  it('handles a link that came as an event right after launch only once', async () => {
    let answer: (urls: string[]) => void = () => {};
    const fake = createFakeChannel({
      'plugin:deep-link|get_current': () => new Promise<string[]>((resolve) => (answer = resolve)),
    });
    setTransport(fake);
    renderHook(() => useDeepLinks(true));
    await settle();
    act(() => fake.emit('deep-link://new-url', ['orvik://search?q=once']));
    answer(['orvik://search?q=once']);
    await settle();
    expect(searches).toEqual(['once']);
  });

  it('shows one error toast when a link cannot be handled', async () => {
    const fake = createFakeChannel();
    fake.fail('plugin:window|show', 'no window');
    setTransport(fake);
    renderHook(() => useDeepLinks(true));
    await settle();
    act(() => fake.emit('deep-link://new-url', ['orvik://search?q=a']));
    await settle();
    expect(useAppStore.getState().toasts).toMatchObject([
      { message: 'Could not open the search link in Orvik.', variant: 'error' },
    ]);
  });

  it('stops handling links once unmounted', async () => {
    const fake = createFakeChannel();
    setTransport(fake);
    const hook = renderHook(() => useDeepLinks(true));
    await settle();
    hook.unmount();
    act(() => fake.emit('deep-link://new-url', ['orvik://search?q=late']));
    await settle();
    expect(useAppStore.getState().query).toBe('');
    vi.restoreAllMocks();
  });
});
