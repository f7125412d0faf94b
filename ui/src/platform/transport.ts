// A transport carries command calls to the back end and the back end's events to the page.
// The page picks one at start (see platform/index.ts).

export type EventSink = (event: string, payload: unknown) => void;

export interface Transport {
  readonly kind: 'webkit' | 'bridge' | 'fake';
  // Resolves with the command's reply; rejects with the back end's error text.
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  // Starts delivering every event to `sink`; returns the function that stops it.
  subscribe(sink: EventSink): () => void;
}

// Turns whatever a call rejected with into the plain text the page shows.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error && typeof error.message === 'string') {
    return error.message;
  }
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

// Replies travel as {ok: value} or {error: text}, either as an object or as its JSON text.
export function unwrapReply(reply: unknown): unknown {
  let value = reply;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      throw 'Malformed reply from the back end';
    }
  }
  if (value && typeof value === 'object') {
    if ('error' in value) throw errorText((value as { error: unknown }).error);
    if ('ok' in value) return (value as { ok: unknown }).ok;
  }
  throw 'Malformed reply from the back end';
}
