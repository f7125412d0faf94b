// Records that cross the channel, as the back end writes them.

export interface EnabledCategories {
  ai: boolean;
  knowledge: boolean;
  automation: boolean;
  webSearch: boolean;
}

export interface ComplianceConfig {
  auditLogging: boolean;
  dataRetentionDays: number | null;
  disableCloudSearch: boolean;
}

// The 51 settings the back end owns.
export interface AppConfig {
  paperlessUrl: string;
  paperlessToken: string;
  obsidianUrl: string;
  obsidianApiKey: string;
  bookstackUrl: string;
  bookstackTokenId: string;
  bookstackTokenSecret: string;
  searchEngineUrl: string;
  searchProvider: string;
  lmStudioUrl: string;
  askContextChars: number;
  modelContextTokens: number;
  ragOutputReserveTokens: number;
  ragSafetyMarginTokens: number;
  localFilesPaths: string;
  localFilesExtensions: string;
  nativeAppsEnabled: boolean;
  nativeFilesEnabled: boolean;
  emailProvider: string;
  emailAccessToken: string;
  nextcloudUrl: string;
  nextcloudUsername: string;
  nextcloudPassword: string;
  linearApiKey: string;
  linearTeamId: string;
  clickupApiKey: string;
  clickupListId: string;
  outlineUrl: string;
  outlineApiKey: string;
  outlineCollectionId: string;
  joplinUrl: string;
  joplinApiKey: string;
  wikijsUrl: string;
  wikijsApiKey: string;
  ghostUrl: string;
  ghostApiKey: string;
  ghostTag: string;
  karakeepUrl: string;
  karakeepApiKey: string;
  qdrantUrl: string;
  qdrantApiKey: string;
  embeddingModel: string;
  embeddingDimension: number;
  embeddingProvider: string;
  embeddingEndpoint: string;
  embeddingApiKey: string;
  enabledCategories: EnabledCategories;
  hiddenConnectors: string[];
  syncIntervalHours: number;
  searchEngineEnabled: boolean;
  compliance: ComplianceConfig;
}

export interface ModelSecret {
  id: string;
  apiKey: string;
}

export type ConfigFieldType = 'text' | 'password' | 'url' | 'toggle' | 'select';

export interface ConfigField {
  key: string;
  appConfigKey: string;
  label: string;
  fieldType: ConfigFieldType;
  required: boolean;
  placeholder?: string | null;
  helpText?: string | null;
}

export type ConnectorCategory = 'knowledge' | 'webSearch' | 'automation' | 'ai';

export interface ConnectorInfo {
  id: string;
  name: string;
  category: ConnectorCategory;
  hasSearch: boolean;
  hasSync: boolean;
  hasDiscover: boolean;
  configSchema: ConfigField[];
}

export type HealthStatus =
  | { status: 'healthy'; reason?: null }
  | { status: 'degraded'; reason: string }
  | { status: 'unreachable'; reason: string };

export interface DiscoveryResult {
  connectorId: string;
  url: string;
  detected: boolean;
  responseSignature?: string | null;
}

// One hit, in its snake_case form.
export interface SearchResult {
  source: string;
  title: string;
  snippet: string;
  url?: string | null;
  relevance_score: number;
  metadata: Record<string, unknown>;
}

export type SourceStatus =
  | { status: 'success'; count: number }
  | { status: 'partial'; count: number }
  | { status: 'gateRejected' }
  | { status: 'empty' }
  | { status: 'error'; message: string }
  | { status: 'timeout' };

export type CollectionOutcome = { collection: string } & SourceStatus;

export type SourceOutcome = {
  connectorId: string;
  collections?: CollectionOutcome[];
} & SourceStatus;

export interface SearchReply {
  results: SearchResult[];
  outcomes: SourceOutcome[];
}

export interface ChatMessage {
  role: 'user' | 'assistant';
  content: string;
}

export type ModelProvider = 'anthropic' | 'openAICompatible';

export interface RagRequest {
  query: string;
  connectorIds: string[];
  provider: ModelProvider;
  baseUrl: string;
  model: string;
  apiKey?: string | null;
  temperature?: number;
  maxTokens?: number;
  systemPrompt?: string;
  mode?: 'ask' | 'summary';
  retrievalContext?: string;
  history?: ChatMessage[];
  allowUngrounded?: boolean;
  providedResults?: SearchResult[];
  providedOutcomes?: SourceOutcome[];
}

export interface RagSource {
  title: string;
  url: string | null;
  sourceType: string;
  snippet: string;
  relevanceScore: number;
  documentKey: string | null;
}

export type Grounding = 'grounded' | 'weak' | 'none';
export type RetrievalStatus = 'complete' | 'empty' | 'gateRejected' | 'partialFailure' | 'failed' | 'unreported';

export interface RagAnswer {
  answer: string;
  retrievalQuery: string;
  sources: RagSource[];
  grounding: Grounding;
  retrievalStatus: RetrievalStatus;
  [key: string]: unknown;
}

export type RagStatus =
  | 'ready'
  | 'searching'
  | 'generating'
  | 'generating_partial'
  | 'retrieval_failed'
  | 'gate_rejected'
  | 'no_sources'
  | 'retrieval_partial'
  | 'retrieval_unreported'
  | 'done';

export interface StreamEvent<T> {
  requestId: string;
  data: T;
}

export interface NativeLookupResult {
  id: string;
  kind: 'app' | 'file';
  title: string;
  path: string;
  url: string;
}

export interface NativeLookupReply {
  clientId: string;
  sequence: number;
  results: NativeLookupResult[];
  status: string;
  message: string | null;
}

export interface ApiServerStatus {
  running: boolean;
  port: number;
}

export type WebhookEvent = 'search_completed' | 'chat_message' | 'workflow_triggered';

export interface Webhook {
  id: string;
  url: string;
  events: WebhookEvent[];
  created_at: number;
}

export interface AuditEntry {
  id: string;
  query: string;
  created_at: number;
  [key: string]: unknown;
}

export interface AuditEntryInput {
  query: string;
  queryEmbeddingMs: number | null;
  sourcesQueried: string;
  sourcesResponded: string;
  sourcesErrored: string | null;
  totalResults: number;
  qdrantResults: number;
  liveResults: number;
  totalDurationMs: number;
  filtersApplied: string | null;
}

export interface DiscoveredService {
  service_type: 'lmstudio' | 'ollama' | 'obsidian' | 'paperless' | 'bookstack' | 'n8n' | 'searxng' | 'unknown' | 'none';
  url: string;
  detected: boolean;
  response_signature: string;
}

export interface ConnectivityReply {
  status: number;
  body: string;
}

export interface SyncSummary {
  busy: boolean;
  source: string;
  documents: number;
  chunks: number;
  duration_ms: number;
  error?: string | null;
}
