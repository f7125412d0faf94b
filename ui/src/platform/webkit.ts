import { type EventSink, type Transport, errorText, unwrapReply } from './transport';

// Desktop transport. The GTK shell registers a script message handler with reply under the
// name "orvik", so `window.webkit.messageHandlers.orvik.postMessage({cmd, args})` returns a
// promise of the reply: {ok: value} or {error: text} (an object or its JSON text); a rejected
// promise carries the error text as its message.
// Events: the shell runs `window.__orvikEvent(name, payload)` in the page's main frame for every
// event it sends to the window.

export const WEBKIT_HANDLER_NAME = 'orvik';

interface WebkitHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, WebkitHandler | undefined> };
    __orvikEvent?: (event: string, payload: unknown) => void;
  }
}

export function webkitHandler(): WebkitHandler | null {
  return window.webkit?.messageHandlers?.[WEBKIT_HANDLER_NAME] ?? null;
}

export function createWebkitTransport(handler: WebkitHandler): Transport {
  const sinks = new Set<EventSink>();
  window.__orvikEvent = (event, payload) => {
    for (const sink of [...sinks]) sink(event, payload);
  };
  return {
    kind: 'webkit',
    async invoke(cmd, args) {
      let reply: unknown;
      try {
        reply = await handler.postMessage({ cmd, args });
      } catch (error) {
        throw errorText(error);
      }
      return unwrapReply(reply);
    },
    subscribe(sink) {
      sinks.add(sink);
      return () => sinks.delete(sink);
    },
  };
}
