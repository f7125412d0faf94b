import { createBridgeTransport, takeBridgeToken } from './bridge';
import { type FakeChannel, type FakeHandler, createFakeChannel } from './fake';
import { type Transport, errorText } from './transport';
import { createWebkitTransport, webkitHandler } from './webkit';

export { errorText } from './transport';
export type { Transport } from './transport';

// Page tests set this before the page's code runs (a browser init script) to run the page on
// the in-page fake; the fake is then reachable as `channel` for emitting events and reading calls.
declare global {
  interface Window {
    __ORVIK_FAKE_CHANNEL__?: { replies?: Record<string, FakeHandler>; channel?: FakeChannel };
  }
}

function selectTransport(): Transport | null {
  if (typeof window === 'undefined') return null;
  const handler = webkitHandler();
  if (handler) return createWebkitTransport(handler);
  const token = takeBridgeToken();
  if (token) return createBridgeTransport(token);
  const fake = window.__ORVIK_FAKE_CHANNEL__;
  if (fake && typeof fake === 'object') {
    fake.channel = createFakeChannel(fake.replies ?? {});
    return fake.channel;
  }
  return null;
}

let transport: Transport | null = selectTransport();
const listeners = new Map<string, Set<(payload: unknown) => void>>();
let unsubscribe: (() => void) | null = null;

function deliver(event: string, payload: unknown) {
  for (const handler of [...(listeners.get(event) ?? [])]) {
    try {
      handler(payload);
    } catch (error) {
      console.error(`[events] listener for ${event} failed:`, error);
    }
  }
}

// Replaces the transport (unit tests); null means a plain browser.
export function setTransport(next: Transport | null): void {
  unsubscribe?.();
  unsubscribe = null;
  listeners.clear();
  transport = next;
}

// True inside the desktop shell (or a stand-in for it); a plain browser works locally only.
export function isDesktopShell(): boolean {
  return transport !== null;
}

export function transportKind(): Transport['kind'] | null {
  return transport?.kind ?? null;
}

// Invokes a back-end command (or a `plugin:…` shell operation); rejects with the error text.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!transport) throw 'Not running inside the desktop shell';
  try {
    return (await transport.invoke(cmd, args)) as T;
  } catch (error) {
    throw errorText(error);
  }
}

export type Unlisten = () => void;

// Calls `handler` with the payload of every `event` until the returned function is called.
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  if (!transport) throw 'Not running inside the desktop shell';
  if (!unsubscribe) unsubscribe = transport.subscribe(deliver);
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const entry = (payload: unknown) => handler(payload as T);
  set.add(entry);
  return () => {
    listeners.get(event)?.delete(entry);
  };
}
