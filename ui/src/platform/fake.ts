import { type EventSink, type Transport } from './transport';

// In-page stand-in for the back end, for unit tests and page tests. Each command answers from
// its handler (a value, or a function of the arguments that may throw or return a promise);
// a command without a handler rejects, so a page that calls something unexpected fails loudly.

export type FakeHandler = unknown | ((args: Record<string, unknown>) => unknown);

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface FakeChannel extends Transport {
  readonly calls: FakeCall[];
  handle(cmd: string, handler: FakeHandler): void;
  fail(cmd: string, text: string): void;
  emit(event: string, payload?: unknown): void;
  callsOf(cmd: string): Record<string, unknown>[];
}

const MONITOR = {
  name: 'fake-0',
  scaleFactor: 1,
  position: { x: 0, y: 0 },
  size: { width: 1920, height: 1080 },
  workArea: { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 } },
};

// What a freshly installed back end answers to the calls the page makes at start.
export const DEFAULT_FAKE_HANDLERS: Record<string, FakeHandler> = {
  get_app_config: {},
  update_app_config: null,
  get_configured_secret_fields: [],
  get_model_api_keys: {},
  sync_model_api_keys: null,
  hotkey_startup_error: null,
  remember_window_anchor: null,
  set_window_always_on_top: null,
  set_lock_visible: null,
  set_window_frost: false,
  'plugin:window|show': null,
  'plugin:window|hide': null,
  'plugin:window|set_focus': null,
  'plugin:window|set_size': null,
  'plugin:window|set_min_size': null,
  'plugin:window|set_position': null,
  'plugin:window|center': null,
  'plugin:window|set_shadow': null,
  'plugin:window|set_theme': null,
  'plugin:window|current_monitor': MONITOR,
  'plugin:window|available_monitors': [MONITOR],
  'plugin:updater|check': null,
  'plugin:deep-link|get_current': null,
};

export function createFakeChannel(handlers: Record<string, FakeHandler> = {}): FakeChannel {
  const table = new Map<string, FakeHandler>(Object.entries({ ...DEFAULT_FAKE_HANDLERS, ...handlers }));
  const sinks = new Set<EventSink>();
  const calls: FakeCall[] = [];
  return {
    kind: 'fake',
    calls,
    async invoke(cmd, args) {
      calls.push({ cmd, args: structuredClone(args) });
      if (!table.has(cmd)) throw `Unknown command: ${cmd}`;
      const handler = table.get(cmd);
      const value = typeof handler === 'function' ? await handler(args) : handler;
      return value === undefined ? null : structuredClone(value);
    },
    subscribe(sink) {
      sinks.add(sink);
      return () => sinks.delete(sink);
    },
    handle(cmd, handler) {
      table.set(cmd, handler);
    },
    fail(cmd, text) {
      table.set(cmd, () => {
        throw text;
      });
    },
    emit(event, payload = null) {
      for (const sink of [...sinks]) sink(event, payload);
    },
    callsOf(cmd) {
      return calls.filter((call) => call.cmd === cmd).map((call) => call.args);
    },
  };
}
