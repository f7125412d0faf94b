import { act, cleanup, fireEvent, render, renderHook } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeChannel } from '../../platform/fake';
import { setTransport } from '../../platform/index';
import { initialAppState, useAppStore } from '../../stores/appStore';
import { CONFIG_DEFAULTS, useConfigStore } from '../../stores/configStore';
import { useEscapeLayer } from '../window/layers';
import { useUpdaterStore } from '../window/updater';
import { ErrorBoundary } from './ErrorBoundary';
import { NoticesButton } from './NoticesButton';
import { onClipboardContext } from './clipboard';
import { onRootKeyDown } from './useStartup';
import { showConfigWarnings, validateConfig } from './validateConfig';

const app = () => useAppStore.getState();

beforeEach(() => {
  useAppStore.setState(initialAppState());
  useUpdaterStore.setState({ update: null, status: 'idle', noticeDismissed: false });
  setTransport(null);
});
afterEach(cleanup);

describe('validateConfig', () => {
  const check = (patch: Partial<typeof CONFIG_DEFAULTS>) => validateConfig({ ...CONFIG_DEFAULTS, ...patch });

  it('accepts the defaults, an empty address and an address without a scheme', () => {
    expect(check({})).toEqual([]);
    expect(check({ qdrantUrl: '', paperlessUrl: 'localhost:6333', nextcloudUrl: 'not a url' })).toEqual([]);
  });

  it.each([
    [{ ghostUrl: 'http://' }, 'Ghost URL is not a valid URL'],
    [{ lmStudioUrl: 'just words' }, 'LM Studio URL is not a valid URL'],
    [{ temperature: 2.5 }, 'Temperature should be between 0 and 2'],
    [{ maxTokens: 0 }, 'Max tokens should be between 1 and 128,000'],
    [{ maxTokens: 128001 }, 'Max tokens should be between 1 and 128,000'],
    [{ syncIntervalHours: 0.1 }, 'Sync interval should be at least 15 minutes'],
  ])('%o is reported', (patch, message) => {
    expect(check(patch).map((problem) => problem.message)).toEqual([message]);
  });

  it.each([
    { modelContextTokens: 2_000_000 },
    { ragSafetyMarginTokens: 255 },
    { ragOutputReserveTokens: 0 },
    { ragOutputReserveTokens: 31744, ragSafetyMarginTokens: 1024 },
    { askContextChars: 1.5 },
    { modelContextTokens: Number.POSITIVE_INFINITY },
    { askContextChars: -1 },
  ])('a broken answer budget %o is reported', (patch) => {
    expect(check(patch).map((problem) => problem.message)).toEqual([
      'Set a finite model context up to 1,048,576 tokens with room for reserved output and a safety margin of at least 256 tokens',
    ]);
  });

  it('shows all problems as one warning toast', () => {
    useConfigStore.setState({ temperature: 3, syncIntervalHours: 0.1 });
    showConfigWarnings();
    expect(app().toasts).toMatchObject([
      {
        message: 'Config: Temperature should be between 0 and 2; Sync interval should be at least 15 minutes',
        variant: 'warning',
        durationMs: 0,
      },
    ]);
    useConfigStore.setState({ temperature: 0.7, syncIntervalHours: 4 });
  });
});

describe('clipboard context and keys', () => {
  it('takes the trimmed clipboard text and brings up the palette', () => {
    useAppStore.setState({ mode: 'knowledge', visible: false });
    onClipboardContext('  copied  ');
    expect(app()).toMatchObject({ clipboardContext: 'copied', visible: true, mode: 'palette' });
    onClipboardContext('   ');
    expect(app().clipboardContext).toBeNull();
  });

  const press = (init: KeyboardEventInit) => {
    const event = new KeyboardEvent('keydown', { cancelable: true, ...init });
    onRootKeyDown(event);
    return event;
  };

  it('Escape hides the palette or returns to it; Ctrl+, opens the settings', () => {
    useAppStore.setState({ visible: true, mode: 'compare' });
    press({ key: 'Escape' });
    expect(app()).toMatchObject({ mode: 'palette', visible: true });
    press({ key: 'Escape' });
    expect(app().visible).toBe(false);
    app().openSettings('sources');
    app().setMode('palette');
    const event = press({ key: ',', ctrlKey: true });
    expect(event.defaultPrevented).toBe(true);
    expect(app()).toMatchObject({ mode: 'settings', settingsSection: 'sources' });
  });

  it('leaves Escape to an open dialog and to handled keys', () => {
    useAppStore.setState({ visible: true, mode: 'knowledge' });
    const layer = renderHook(() => useEscapeLayer(true, () => {}, 40));
    press({ key: 'Escape' });
    expect(app().mode).toBe('knowledge');
    layer.unmount();
    const handled = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
    handled.preventDefault();
    onRootKeyDown(handled);
    expect(app().mode).toBe('knowledge');
  });
});

describe('NoticesButton', () => {
  it('is absent without notices', () => {
    const { container } = render(<NoticesButton />);
    expect(container.innerHTML).toBe('');
  });

  it('counts toasts and the update, and says when attention is needed', () => {
    const { getByRole, rerender } = render(<NoticesButton />);
    act(() => {
      app().showToast('one', 'success');
      app().showToast('two', 'info');
      useUpdaterStore.setState({ update: { version: '1.11.0' }, status: 'available' });
    });
    rerender(<NoticesButton />);
    expect(getByRole('button', { name: '3 notices' })).toBeTruthy();
    act(() => app().showToast('broken', 'error'));
    expect(getByRole('button', { name: '4 need attention' })).toBeTruthy();
  });

  it('opens the about section from the update notice and dismisses items', () => {
    useUpdaterStore.setState({ update: { version: '1.11.0' }, status: 'available' });
    const { getByRole, queryByRole } = render(<NoticesButton />);
    fireEvent.click(getByRole('button', { name: '1 notice' }));
    fireEvent.click(getByRole('button', { name: 'Orvik 1.11.0 is available. View update' }));
    expect(app()).toMatchObject({ mode: 'settings', settingsSection: 'about' });
    fireEvent.click(getByRole('button', { name: '1 notice' }));
    fireEvent.click(getByRole('button', { name: 'Dismiss update notice' }));
    expect(useUpdaterStore.getState().noticeDismissed).toBe(true);
    expect(queryByRole('button', { name: /notice/ })).toBeNull();
  });

  it('reads the notices out in a live region', () => {
    useUpdaterStore.setState({ update: { version: '2.0.0' }, status: 'available' });
    act(() => app().showToast('Saved', 'success'));
    const { container } = render(<NoticesButton />);
    expect(container.querySelector('[aria-live]')?.textContent).toBe('Saved. Update 2.0.0 available');
  });
});

describe('ErrorBoundary', () => {
  it('shows the error and renders again on Try Again', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let fail = true;
    function Fragile() {
      if (fail) throw new Error('boom');
      return <p>fine</p>;
    }
    function Host() {
      const [, setTick] = useState(0);
      return (
        <ErrorBoundary>
          <Fragile />
          <button type="button" onClick={() => setTick((t) => t + 1)}>
            tick
          </button>
        </ErrorBoundary>
      );
    }
    const { getByText, getByRole } = render(<Host />);
    expect(getByRole('heading', { name: 'Something went wrong' })).toBeTruthy();
    expect(getByText('boom')).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith('Orvik error boundary caught:', expect.any(Error), expect.anything());
    fail = false;
    fireEvent.click(getByRole('button', { name: 'Try Again' }));
    expect(getByText('fine')).toBeTruthy();
  });
});

describe('fake channel in a test', () => {
  it('rejects an unknown command with a clear text', async () => {
    const fake = createFakeChannel();
    setTransport(fake);
    const { invoke } = await import('../../platform/index');
    await expect(invoke('no_such_command')).rejects.toBe('Unknown command: no_such_command');
  });
});
