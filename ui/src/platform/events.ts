import { type Unlisten, listen } from './index';
import type { RagSource, RagStatus, SearchResult, SourceStatus, StreamEvent, SyncSummary } from './types';

// The events the back end sends to the window, with their payloads.
export interface EventPayloads {
  'show-window': null;
  'open-settings': null;
  'hotkey-toggle': null;
  'clipboard-context': string;
  'screenshot-context': string;
  'search:result': { requestId: string; connectorId: string; results: SearchResult[] };
  'search:source_done': { requestId: string; connectorId: string; collections?: unknown[] } & SourceStatus;
  'sync-progress': { source: string; current: number; total: number };
  'sync-complete': SyncSummary;
  // Shell: links of the program's own scheme received while running.
  'deep-link://new-url': string[];
}

export function listenTo<E extends keyof EventPayloads>(
  event: E,
  handler: (payload: EventPayloads[E]) => void,
): Promise<Unlisten> {
  return listen<EventPayloads[E]>(event, handler);
}

// Events of one answer stream carry the stream id in their name.
export const ragEvents = {
  status: (streamId: string, handler: (payload: StreamEvent<RagStatus>) => void) =>
    listen(`rag-status-${streamId}`, handler),
  token: (streamId: string, handler: (payload: StreamEvent<string>) => void) =>
    listen(`rag-token-${streamId}`, handler),
  sources: (streamId: string, handler: (payload: StreamEvent<RagSource[]>) => void) =>
    listen(`rag-sources-${streamId}`, handler),
};
