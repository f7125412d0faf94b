import { afterEach, describe, expect, it, vi } from 'vitest';
import { EventStreamParser, createBridgeTransport, takeBridgeToken } from './bridge';
import { errorText, unwrapReply } from './transport';
import { createWebkitTransport } from './webkit';

describe('replies and errors', () => {
  it.each([
    [{ ok: 5 }, 5],
    [{ ok: null }, null],
    ['{"ok":{"a":1}}', { a: 1 }],
  ])('unwraps %o', (reply, value) => {
    expect(unwrapReply(reply)).toEqual(value);
  });

  it.each([
    [{ error: 'Shortcut cannot be empty' }, 'Shortcut cannot be empty'],
    ['{"error":"Port 80 is privileged."}', 'Port 80 is privileged.'],
    ['not json', 'Malformed reply from the back end'],
    [{ neither: 1 }, 'Malformed reply from the back end'],
    [42, 'Malformed reply from the back end'],
  ])('rejects %o with its text', (reply, text) => {
    expect(() => unwrapReply(reply)).toThrow(text);
  });

  it.each([
    ['plain', 'plain'],
    [new Error('from error'), 'from error'],
    [{ message: 'from object' }, 'from object'],
    [{ code: 7 }, '{"code":7}'],
  ])('errorText of %o', (error, text) => {
    expect(errorText(error)).toBe(text);
  });
});

describe('event stream parsing', () => {
  it('joins split chunks, skips comments and takes data with or without the space', () => {
    const parser = new EventStreamParser();
    const seen: string[] = [];
    parser.push(': connected\n\ndata: {"event":"a"', (data) => seen.push(data));
    parser.push(',"payload":1}\n\r\ndata:{"event":"b"}\n', (data) => seen.push(data));
    expect(seen).toEqual(['{"event":"a","payload":1}']);
    parser.push('\n', (data) => seen.push(data));
    expect(seen).toEqual(['{"event":"a","payload":1}', '{"event":"b"}']);
  });
});

describe('bridge transport', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('reads the token from the fragment and drops it from the address', () => {
    window.history.replaceState(null, '', '/#token=abc123&view=x');
    expect(takeBridgeToken()).toBe('abc123');
    expect(window.location.hash).toBe('#view=x');
    expect(takeBridgeToken()).toBeNull();
  });

  it('posts commands with the bearer token and reads the reply', async () => {
    const fetchMock = vi.fn(async () => new Response('{"ok":{"theme":"dark"}}', { status: 200 }));
    vi.stubGlobal('fetch', fetchMock);
    const transport = createBridgeTransport('tok', 'http://127.0.0.1:4000');
    await expect(transport.invoke('get_app_config', {})).resolves.toEqual({ theme: 'dark' });
    expect(fetchMock).toHaveBeenCalledWith('http://127.0.0.1:4000/invoke', {
      method: 'POST',
      headers: { Authorization: 'Bearer tok', 'Content-Type': 'application/json' },
      body: '{"cmd":"get_app_config","args":{}}',
    });
  });

  it.each([
    [new Response('', { status: 401 }), 'Bridge token rejected'],
    [new Response('{"error":"Invalid URL: x"}', { status: 200 }), 'Invalid URL: x'],
    [new Response('', { status: 500 }), 'Bridge HTTP 500'],
  ])('rejects with a clear text', async (response, text) => {
    vi.stubGlobal('fetch', vi.fn(async () => response));
    await expect(createBridgeTransport('tok', 'http://127.0.0.1:1').invoke('x', {})).rejects.toBe(text);
  });

  it('delivers events from the stream', async () => {
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(new TextEncoder().encode(': connected\n\ndata: {"event":"show-window","payload":null}\n\n'));
        controller.enqueue(new TextEncoder().encode('data: {"event":"clipboard-context","payload":"hi"}\n\n'));
      },
    });
    const fetchMock = vi.fn(async () => new Response(body, { status: 200 }));
    vi.stubGlobal('fetch', fetchMock);
    const transport = createBridgeTransport('tok', 'http://127.0.0.1:4000');
    const seen: [string, unknown][] = [];
    const stop = transport.subscribe((event, payload) => seen.push([event, payload]));
    await vi.waitFor(() => expect(seen).toHaveLength(2));
    stop();
    expect(seen).toEqual([
      ['show-window', null],
      ['clipboard-context', 'hi'],
    ]);
    expect(fetchMock.mock.calls[0]).toEqual([
      'http://127.0.0.1:4000/events',
      { headers: { Authorization: 'Bearer tok', Accept: 'text/event-stream' }, cache: 'no-store' },
    ]);
  });
});

describe('webkit transport', () => {
  it('posts {cmd, args} to the handler and delivers the events the shell runs into the page', async () => {
    const posted: unknown[] = [];
    const transport = createWebkitTransport({
      postMessage: async (message) => {
        posted.push(message);
        return (message as { cmd: string }).cmd === 'bad' ? Promise.reject(new Error('refused')) : '{"ok":true}';
      },
    });
    await expect(transport.invoke('set_lock_visible', { locked: true })).resolves.toBe(true);
    await expect(transport.invoke('bad', {})).rejects.toBe('refused');
    expect(posted[0]).toEqual({ cmd: 'set_lock_visible', args: { locked: true } });
    const seen: unknown[] = [];
    transport.subscribe((event, payload) => seen.push([event, payload]));
    window.__orvikEvent?.('hotkey-toggle', null);
    expect(seen).toEqual([['hotkey-toggle', null]]);
  });
});
