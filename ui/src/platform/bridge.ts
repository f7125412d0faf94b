import { type EventSink, type Transport, errorText, unwrapReply } from './transport';

// Test bridge transport: `orvik --headless --bridge PORT` serves this page and the command
// channel over HTTP on 127.0.0.1 so a real browser can drive the real back end.
//
// Protocol (the C++ side implements exactly this):
// - The shell prints a random token at start. The browser opens
//   `http://127.0.0.1:PORT/#token=<token>`; the fragment never reaches the server, and the page
//   drops it from the address bar once read (keeping the token in memory only).
// - Static files: `GET /` and `GET /<asset path>` answer the embedded page files without a token
//   (they hold no secret); the page document carries the production Content-Security-Policy.
// - Every other request needs `Authorization: Bearer <token>`; a missing or wrong token gets
//   401 with no body. Requests whose Host is not 127.0.0.1:PORT or localhost:PORT, or that carry
//   an Origin other than the page's own, get 403.
// - `POST /invoke` with `Content-Type: application/json` and the body {"cmd": name, "args": {…}}
//   runs one command (or one `plugin:…` shell operation) exactly as the JSON-lines channel does
//   and answers 200 with {"ok": value} or {"error": "text"}. A body that is not such an object
//   gets 400 with {"error": "text"}.
// - `GET /events` answers `Content-Type: text/event-stream` and stays open. Each event the back
//   end sends to the window is one line `data: {"event": name, "payload": value}` followed by an
//   empty line. The server sends the comment line `: connected` first and may send further
//   comment lines (starting with ":") to keep the stream alive. Several streams may be open at
//   once; each gets every event sent after it connected.
// The page reads the stream with fetch, not EventSource, because EventSource cannot send the
// Authorization header and the token must not travel in a URL.

const TOKEN_PARAM = 'token';
const RECONNECT_DELAY_MS = 1000;

// Reads the token from the page URL's fragment and removes it from the address bar.
export function takeBridgeToken(): string | null {
  const hash = window.location.hash.replace(/^#/, '');
  if (!hash) return null;
  const params = new URLSearchParams(hash);
  const token = params.get(TOKEN_PARAM);
  if (!token) return null;
  params.delete(TOKEN_PARAM);
  const rest = params.toString();
  const url = window.location.pathname + window.location.search + (rest ? `#${rest}` : '');
  window.history.replaceState(window.history.state, '', url);
  return token;
}

// Splits a text/event-stream body into the JSON of each `data:` field; keeps partial input.
export class EventStreamParser {
  private buffer = '';
  private data: string[] = [];

  push(chunk: string, onData: (data: string) => void): void {
    this.buffer += chunk;
    let newline: number;
    while ((newline = this.buffer.search(/\r?\n/)) >= 0) {
      const line = this.buffer.slice(0, newline);
      this.buffer = this.buffer.slice(newline + (this.buffer[newline] === '\r' ? 2 : 1));
      if (line === '') {
        if (this.data.length) onData(this.data.join('\n'));
        this.data = [];
      } else if (line.startsWith('data:')) {
        this.data.push(line.slice(5).replace(/^ /, ''));
      }
    }
  }
}

export function createBridgeTransport(token: string, origin = window.location.origin): Transport {
  const sinks = new Set<EventSink>();
  let streaming = false;

  const dispatch = (data: string) => {
    let message: { event?: unknown; payload?: unknown };
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof message.event !== 'string') return;
    for (const sink of [...sinks]) sink(message.event, message.payload ?? null);
  };

  const openStream = async () => {
    while (sinks.size > 0) {
      try {
        const response = await fetch(`${origin}/events`, {
          headers: { Authorization: `Bearer ${token}`, Accept: 'text/event-stream' },
          cache: 'no-store',
        });
        if (!response.ok || !response.body) throw new Error(`HTTP ${response.status}`);
        const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
        const parser = new EventStreamParser();
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          parser.push(value, dispatch);
        }
      } catch {
        // The stream dropped; try again shortly while anyone still listens.
      }
      await new Promise((resolve) => setTimeout(resolve, RECONNECT_DELAY_MS));
    }
    streaming = false;
  };

  return {
    kind: 'bridge',
    async invoke(cmd, args) {
      let response: Response;
      try {
        response = await fetch(`${origin}/invoke`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
          body: JSON.stringify({ cmd, args }),
        });
      } catch (error) {
        throw `Bridge request failed: ${errorText(error)}`;
      }
      if (response.status === 401) throw 'Bridge token rejected';
      const text = await response.text();
      if (!response.ok && !text) throw `Bridge HTTP ${response.status}`;
      return unwrapReply(text);
    },
    subscribe(sink) {
      sinks.add(sink);
      if (!streaming) {
        streaming = true;
        void openStream();
      }
      return () => sinks.delete(sink);
    },
  };
}
