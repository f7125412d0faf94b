import { create } from 'zustand';

// Transient page state: the view, visibility, the query, the knowledge panel's conversation,
// the current search, the context captured by the shortcut, toasts and the late-answer guards.

export type Mode = 'palette' | 'knowledge' | 'settings' | 'compare';
export type ToastVariant = 'info' | 'success' | 'warning' | 'error';

export interface Toast {
  id: string;
  message: string;
  variant: ToastVariant;
  durationMs: number;
}

export interface SearchSlot<T = unknown> {
  status: 'idle' | 'loading' | 'success' | 'error';
  data: T | null;
  error: string | null;
  durationMs: number | null;
}

export interface SearchResults {
  query: string;
  web: SearchSlot;
  aiSummary: SearchSlot;
}

export interface SourceStatusEntry {
  status: string;
  count?: number;
  message?: string;
}

export interface NewPanelMessage {
  role: 'user' | 'assistant';
  content: string;
  [key: string]: unknown;
}

export interface PanelMessage extends NewPanelMessage {
  id: string;
  timestamp: number;
}

export interface SourceOutcomeLike {
  connectorId: string;
  status: string;
  count?: number;
  message?: string;
}

export const SCREENSHOT_TTL_MS = 60000;
const DEFAULT_TOAST_MS = 4000;

export const emptySearchSlot = (): SearchSlot => ({ status: 'idle', data: null, error: null, durationMs: null });

export const emptySearchResults = (query: string): SearchResults => ({
  query,
  web: emptySearchSlot(),
  aiSummary: emptySearchSlot(),
});

export function randomId(): string {
  return crypto.randomUUID();
}

export interface AppState {
  mode: Mode;
  settingsSection: string;
  settingsTarget: string | null;
  visible: boolean;
  query: string;
  messages: PanelMessage[];
  clipboardContext: string | null;
  pendingAsk: unknown;
  configuredSecretFields: string[];
  streamingContent: string | null;
  screenshotContext: string | null;
  screenshotContextSetAt: number | null;
  searchResults: SearchResults;
  sourceStatuses: Record<string, SourceStatusEntry>;
  rankedResults: unknown[];
  comparisonSessionIds: [string, string] | null;
  toasts: Toast[];
  knowledgeSessionId: string | null;
  knowledgeGeneration: number;
  knowledgeAskActive: boolean;
  searchBusy: boolean;

  setMode(mode: Mode): void;
  openSettings(section?: string, target?: string | null): void;
  setVisible(visible: boolean): void;
  setQuery(query: string): void;
  setClipboardContext(text: string | null): void;
  setPendingAsk(value: unknown): void;
  setConfiguredSecretFields(fields: string[]): void;
  setStreamingContent(text: string | null): void;
  setScreenshotContext(text: string | null): void;
  addMessage(message: NewPanelMessage): void;
  setKnowledgeSessionId(id: string | null): void;
  invalidateKnowledgeRequest(): void;
  clearMessages(): void;
  updateSearchSource(slot: 'web' | 'aiSummary', patch: Partial<SearchSlot>): void;
  resetSearchResults(query?: string): void;
  initSourceStatuses(ids: string[]): void;
  settleSourceStatus(outcome: SourceOutcomeLike): void;
  setRankedResults(list: unknown[]): void;
  setComparisonSessionIds(pair: [string, string] | null): void;
  showToast(message: string, variant?: ToastVariant, durationMs?: number): void;
  dismissToast(id: string): void;
}

let screenshotTimer: ReturnType<typeof setTimeout> | null = null;

function cancelScreenshotTimer() {
  if (screenshotTimer !== null) clearTimeout(screenshotTimer);
  screenshotTimer = null;
}

export const initialAppState = () => ({
  mode: 'palette' as Mode,
  settingsSection: 'general',
  settingsTarget: null,
  visible: false,
  query: '',
  messages: [],
  clipboardContext: null,
  pendingAsk: null,
  configuredSecretFields: [],
  streamingContent: null,
  screenshotContext: null,
  screenshotContextSetAt: null,
  searchResults: emptySearchResults(''),
  sourceStatuses: {},
  rankedResults: [],
  comparisonSessionIds: null,
  toasts: [],
  knowledgeSessionId: null,
  knowledgeGeneration: 0,
  knowledgeAskActive: false,
  searchBusy: false,
});

export const useAppStore = create<AppState>()((set, get) => ({
  ...initialAppState(),

  setMode: (mode) => set({ mode }),
  openSettings: (section, target) =>
    set((state) => ({
      mode: 'settings',
      settingsSection: section ?? state.settingsSection,
      settingsTarget: target ?? null,
    })),
  setVisible: (visible) => {
    if (visible) {
      set({ visible: true });
      return;
    }
    cancelScreenshotTimer();
    set({ visible: false, screenshotContext: null, screenshotContextSetAt: null });
  },
  setQuery: (query) => set({ query }),
  setClipboardContext: (clipboardContext) => set({ clipboardContext }),
  setPendingAsk: (pendingAsk) => set({ pendingAsk }),
  setConfiguredSecretFields: (configuredSecretFields) => set({ configuredSecretFields }),
  setStreamingContent: (streamingContent) => set({ streamingContent }),
  setScreenshotContext: (text) => {
    cancelScreenshotTimer();
    if (!text) {
      set({ screenshotContext: null, screenshotContextSetAt: null });
      return;
    }
    const setAt = Date.now();
    set({ screenshotContext: text, screenshotContextSetAt: setAt });
    screenshotTimer = setTimeout(() => {
      screenshotTimer = null;
      // A newer capture has its own timer and its own time stamp.
      if (get().screenshotContextSetAt === setAt) set({ screenshotContext: null, screenshotContextSetAt: null });
    }, SCREENSHOT_TTL_MS);
  },
  addMessage: (message) =>
    set((state) => ({
      messages: [...state.messages, { ...message, id: randomId(), timestamp: Date.now() } as PanelMessage],
    })),
  setKnowledgeSessionId: (knowledgeSessionId) => set({ knowledgeSessionId }),
  invalidateKnowledgeRequest: () =>
    set((state) => ({
      knowledgeGeneration: state.knowledgeGeneration + 1,
      knowledgeAskActive: false,
      streamingContent: null,
    })),
  clearMessages: () =>
    set((state) => ({
      messages: [],
      knowledgeSessionId: null,
      knowledgeGeneration: state.knowledgeGeneration + 1,
      knowledgeAskActive: false,
      streamingContent: null,
    })),
  updateSearchSource: (slot, patch) =>
    set((state) => ({
      searchResults: { ...state.searchResults, [slot]: { ...state.searchResults[slot], ...patch } },
    })),
  resetSearchResults: (query = '') =>
    set({ searchResults: emptySearchResults(query), rankedResults: [], sourceStatuses: {} }),
  initSourceStatuses: (ids) =>
    set({ sourceStatuses: Object.fromEntries(ids.map((id) => [id, { status: 'loading' }])) }),
  settleSourceStatus: (outcome) =>
    set((state) => ({
      sourceStatuses: {
        ...state.sourceStatuses,
        [outcome.connectorId]: { status: outcome.status, count: outcome.count, message: outcome.message },
      },
    })),
  setRankedResults: (rankedResults) => set({ rankedResults }),
  setComparisonSessionIds: (comparisonSessionIds) => set({ comparisonSessionIds }),
  showToast: (message, variant = 'info', durationMs = DEFAULT_TOAST_MS) => {
    if (get().toasts.some((toast) => toast.message === message && toast.variant === variant)) return;
    // Errors and warnings stay until the user dismisses them.
    const duration = variant === 'error' || variant === 'warning' ? 0 : durationMs;
    const id = randomId();
    set((state) => ({ toasts: [...state.toasts, { id, message, variant, durationMs: duration }] }));
    if (duration > 0) setTimeout(() => get().dismissToast(id), duration);
  },
  dismissToast: (id) => set((state) => ({ toasts: state.toasts.filter((toast) => toast.id !== id) })),
}));

export const useMode = () => useAppStore((state) => state.mode);
export const useVisible = () => useAppStore((state) => state.visible);
export const useToasts = () => useAppStore((state) => state.toasts);

const platformText = () => (typeof navigator === 'undefined' ? '' : navigator.platform || navigator.userAgent || '');

export const isMacPlatform = () => /Mac|iPod|iPhone|iPad/.test(platformText());
export const isWindowsPlatform = () => /Win/.test(platformText());
export const modifierLabel = () => (isMacPlatform() ? '⌘' : 'Ctrl');
export const shortcutLabel = (key: string) => (isMacPlatform() ? `⌘${key}` : `Ctrl+${key}`);
