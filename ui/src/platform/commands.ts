import { invoke } from './index';
import type {
  ApiServerStatus,
  AppConfig,
  AuditEntry,
  AuditEntryInput,
  ConnectivityReply,
  ConnectorInfo,
  DiscoveredService,
  DiscoveryResult,
  HealthStatus,
  ModelSecret,
  NativeLookupReply,
  RagAnswer,
  RagRequest,
  SearchReply,
  Webhook,
  WebhookEvent,
} from './types';

// One typed wrapper per back-end command the page calls; argument names are the channel's.

export const commands = {
  // Settings and secrets
  getAppConfig: () => invoke<Record<string, unknown>>('get_app_config'),
  updateAppConfig: (config: AppConfig) => invoke<null>('update_app_config', { config }),
  getConfiguredSecretFields: () => invoke<string[]>('get_configured_secret_fields'),
  getModelApiKeys: (ids: string[]) => invoke<Record<string, string>>('get_model_api_keys', { ids }),
  syncModelApiKeys: (models: ModelSecret[], prune: boolean) =>
    invoke<null>('sync_model_api_keys', { models, prune }),

  // Window, shortcut, URL and diagnostics
  rememberWindowAnchor: (x: number, y: number, w: number, h: number) =>
    invoke<null>('remember_window_anchor', { x, y, w, h }),
  setWindowAlwaysOnTop: (pinned: boolean) => invoke<null>('set_window_always_on_top', { pinned }),
  setLockVisible: (locked: boolean) => invoke<null>('set_lock_visible', { locked }),
  setWindowFrost: (enabled: boolean) => invoke<boolean>('set_window_frost', { enabled }),
  getGlobalShortcut: () => invoke<string>('get_global_shortcut'),
  getDefaultGlobalShortcut: () => invoke<string>('get_default_global_shortcut'),
  setGlobalShortcut: (accelerator: string) => invoke<null>('set_global_shortcut', { accelerator }),
  hotkeyStartupError: () => invoke<string | null>('hotkey_startup_error'),
  openUrl: (url: string) => invoke<null>('open_url', { url }),
  testUrlConnectivity: (
    url: string,
    options: { bearerToken?: string | null; authorization?: string | null; extraHeaders?: Record<string, string> | null } = {},
  ) =>
    invoke<ConnectivityReply>('test_url_connectivity', {
      url,
      bearerToken: options.bearerToken ?? null,
      authorization: options.authorization ?? null,
      extraHeaders: options.extraHeaders ?? null,
    }),
  exportDiagnostics: () => invoke<string>('export_diagnostics'),
  cancelSync: () => invoke<null>('cancel_sync'),

  // Connectors and search
  getConnectors: () => invoke<ConnectorInfo[]>('get_connectors'),
  connectorHealthCheck: (connectorIds: string[]) =>
    invoke<Record<string, HealthStatus>>('connector_health_check', { connectorIds }),
  connectorDiscover: () => invoke<DiscoveryResult[]>('connector_discover'),
  connectorSearch: (query: string, connectorIds: string[], requestId: string) =>
    invoke<SearchReply>('connector_search', { query, connectorIds, requestId }),

  // Answers
  ragQueryStream: (req: RagRequest, streamId: string) => invoke<RagAnswer>('rag_query_stream', { req, streamId }),
  cancelStream: (streamId: string) => invoke<null>('cancel_stream', { streamId }),
  embedTexts: (texts: string[]) => invoke<number[][]>('embed_texts', { texts }),

  // Local files and native lookup
  nativeLookup: (clientId: string, sequence: number, query: string) =>
    invoke<NativeLookupReply>('native_lookup', { clientId, sequence, query }),
  cancelNativeLookup: (clientId: string, sequence: number) =>
    invoke<null>('cancel_native_lookup', { clientId, sequence }),
  activateNativeResult: (clientId: string, sequence: number, resultId: string) =>
    invoke<null>('activate_native_result', { clientId, sequence, resultId }),
  listIndexingRoots: () => invoke<string[]>('list_indexing_roots'),
  addIndexingRoot: () => invoke<string[] | null>('add_indexing_root'),
  removeIndexingRoot: (path: string) => invoke<string[]>('remove_indexing_root', { path }),

  // Local API server and integrations
  apiServerStatus: () => invoke<ApiServerStatus>('api_server_status'),
  startApiServer: (port: number) => invoke<null>('start_api_server', { port }),
  stopApiServer: () => invoke<null>('stop_api_server'),
  getApiToken: () => invoke<string>('get_api_token'),
  regenerateApiToken: () => invoke<string>('regenerate_api_token'),
  listWebhooks: () => invoke<Webhook[]>('list_webhooks'),
  registerWebhook: (url: string, events: WebhookEvent[]) => invoke<Webhook>('register_webhook', { url, events }),
  unregisterWebhook: (id: string) => invoke<null>('unregister_webhook', { id }),
  getAuditEntries: (limit = 100) => invoke<AuditEntry[]>('get_audit_entries', { limit }),
  exportAuditCsv: () => invoke<string>('export_audit_csv'),
  clearAuditLog: () => invoke<null>('clear_audit_log'),
  saveAuditEntry: (entry: AuditEntryInput) => invoke<AuditEntry>('save_audit_entry', { ...entry }),
  discoverServices: () => invoke<DiscoveredService[]>('discover_services'),
  notifySearchCompleted: (query: string, resultsCount: number) =>
    invoke<null>('notify_search_completed', { query, resultsCount }),
  notifyChatMessage: (message: string, responseLength: number) =>
    invoke<null>('notify_chat_message', { message, responseLength }),
};
