import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SCREENSHOT_TTL_MS, initialAppState, shortcutLabel, useAppStore } from './appStore';

const app = () => useAppStore.getState();

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_700_000_000_000);
  useAppStore.setState(initialAppState());
});

afterEach(() => {
  vi.useRealTimers();
});

describe('toasts', () => {
  it('shows a text and variant once; another variant is another toast', () => {
    app().showToast('Saved');
    app().showToast('Saved');
    app().showToast('Saved', 'success');
    expect(app().toasts.map((toast) => toast.variant)).toEqual(['info', 'success']);
  });

  it('keeps errors and warnings until dismissed and drops others after their time', () => {
    app().showToast('Broken', 'error', 7000);
    app().showToast('Careful', 'warning');
    app().showToast('Hello');
    expect(app().toasts.map((toast) => toast.durationMs)).toEqual([0, 0, 4000]);
    vi.advanceTimersByTime(3999);
    expect(app().toasts).toHaveLength(3);
    vi.advanceTimersByTime(1);
    expect(app().toasts.map((toast) => toast.message)).toEqual(['Broken', 'Careful']);
    vi.advanceTimersByTime(60000);
    expect(app().toasts).toHaveLength(2);
    app().dismissToast(app().toasts[0].id);
    expect(app().toasts.map((toast) => toast.message)).toEqual(['Careful']);
  });
});

describe('screen text', () => {
  it('expires 60 s after each capture, a newer capture getting its own time', () => {
    app().setScreenshotContext('first');
    vi.advanceTimersByTime(30000);
    app().setScreenshotContext('second');
    vi.advanceTimersByTime(30000);
    expect(app().screenshotContext).toBe('second');
    vi.advanceTimersByTime(SCREENSHOT_TTL_MS - 30000 - 1);
    expect(app().screenshotContext).toBe('second');
    vi.advanceTimersByTime(1);
    expect(app().screenshotContext).toBeNull();
    expect(app().screenshotContextSetAt).toBeNull();
  });

  it('is dropped at once when the window hides, and empty text clears it', () => {
    app().setScreenshotContext('on screen');
    app().setVisible(true);
    app().setVisible(false);
    expect(app().screenshotContext).toBeNull();
    app().setScreenshotContext('again');
    app().setScreenshotContext('');
    expect(app().screenshotContext).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('views and requests', () => {
  it('opens settings at the last section unless given one', () => {
    app().openSettings('sources', 'paperless');
    expect(app()).toMatchObject({ mode: 'settings', settingsSection: 'sources', settingsTarget: 'paperless' });
    app().setMode('palette');
    app().openSettings();
    expect(app()).toMatchObject({ mode: 'settings', settingsSection: 'sources', settingsTarget: null });
  });

  it('moves the knowledge generation on so late answers are dropped', () => {
    app().addMessage({ role: 'user', content: 'q' });
    expect(app().messages[0]).toMatchObject({ role: 'user', content: 'q', timestamp: 1_700_000_000_000 });
    expect(app().messages[0].id).toMatch(/^[0-9a-f-]{36}$/);
    useAppStore.setState({ knowledgeAskActive: true, streamingContent: 'partial', knowledgeSessionId: 's1' });
    const generation = app().knowledgeGeneration;
    app().clearMessages();
    expect(app()).toMatchObject({
      messages: [],
      knowledgeSessionId: null,
      knowledgeGeneration: generation + 1,
      knowledgeAskActive: false,
      streamingContent: null,
    });
    app().invalidateKnowledgeRequest();
    expect(app().knowledgeGeneration).toBe(generation + 2);
  });

  it('tracks the current search', () => {
    app().initSourceStatuses(['paperless', 'obsidian']);
    app().settleSourceStatus({ connectorId: 'paperless', status: 'success', count: 3 });
    app().updateSearchSource('web', { status: 'loading' });
    expect(app().sourceStatuses).toEqual({
      paperless: { status: 'success', count: 3, message: undefined },
      obsidian: { status: 'loading' },
    });
    expect(app().searchResults.web.status).toBe('loading');
    expect(app().searchResults.aiSummary.status).toBe('idle');
    app().resetSearchResults('next');
    expect(app().searchResults).toEqual({
      query: 'next',
      web: { status: 'idle', data: null, error: null, durationMs: null },
      aiSummary: { status: 'idle', data: null, error: null, durationMs: null },
    });
    expect(app().sourceStatuses).toEqual({});
  });
});

describe('platform labels', () => {
  it.each([
    ['MacIntel', '⌘K'],
    ['Win32', 'Ctrl+K'],
    ['Linux x86_64', 'Ctrl+K'],
  ])('%s shows %s', (platform, label) => {
    vi.spyOn(navigator, 'platform', 'get').mockReturnValue(platform);
    expect(shortcutLabel('K')).toBe(label);
  });
});
