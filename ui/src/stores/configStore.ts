import { create } from 'zustand';
import { commands } from '../platform/commands';
import { errorText, isDesktopShell } from '../platform/index';
import type { AppConfig, ComplianceConfig, EnabledCategories, ModelProvider } from '../platform/types';
import { useAppStore } from './appStore';

// The page's copy of every setting: the back end's AppConfig plus the page's own keys.
// Secrets never reach local storage; the back end keeps them in the credential store.

export interface ModelConfig {
  id: string;
  name: string;
  provider: ModelProvider;
  endpoint: string;
  modelName: string;
  apiKey: string;
  temperature: number;
  maxTokens: number;
  systemPrompt: string;
}

export type SourcePriorities = Record<string, number>;

export interface PageSettings {
  model: string;
  maxTokens: number;
  temperature: number;
  onboardingComplete: boolean;
  theme: 'dark' | 'light';
  translucency: number;
  sourcePriorities: SourcePriorities;
  semanticWebRerank: boolean;
  models: ModelConfig[];
  defaultModelId: string;
  selectedTemplate: string;
  addedSourceIds: string[];
  paletteAlwaysOnTop: boolean;
  didShowFirstSearchToast: boolean;
}

export type ConfigValues = AppConfig & PageSettings;

export interface ComplianceProfile {
  id: string;
  enabledCategories: EnabledCategories;
  compliance: ComplianceConfig;
  hiddenConnectors: string[];
  [key: string]: unknown;
}

export interface ConfigActions {
  update(partial: Partial<ConfigValues>): void;
  addModel(model: Omit<ModelConfig, 'id'>): void;
  updateModel(id: string, patch: Partial<ModelConfig>): void;
  deleteModel(id: string): void;
  setDefaultModel(id: string): void;
  toggleConnector(id: string): void;
  isConnectorEnabled(id: string): boolean;
  applyTemplate(profile: ComplianceProfile): void;
}

export type ConfigState = ConfigValues & ConfigActions;

export const STORAGE_KEY = 'orvik-config';
export const STORAGE_VERSION = 9;
export const CONFIG_SYNC_DELAY_MS = 300;

export const DEFAULT_SOURCE_PRIORITIES: SourcePriorities = {
  web: 1,
  documents: 1,
  obsidian: 1,
  bookstack: 1,
  llm: 1,
  aiSummary: 1,
  qdrant: 1,
  email: 1,
};

export const SERVICE_CONNECTOR_IDS = ['linear', 'clickup', 'outline', 'joplin', 'wikijs', 'ghost', 'karakeep'];

export const DEFAULT_HIDDEN_CONNECTORS = [
  'paperless',
  'bookstack',
  'obsidian',
  'email',
  'qdrant',
  'nextcloud',
  ...SERVICE_CONNECTOR_IDS,
];

export const DEFAULT_MODEL: ModelConfig = {
  id: 'default',
  name: 'Default Model',
  provider: 'openAICompatible',
  endpoint: 'http://localhost:1234',
  modelName: 'qwen3.5-35b-a3b',
  apiKey: '',
  temperature: 0.7,
  maxTokens: 1024,
  systemPrompt: '',
};

export const CONFIG_DEFAULTS: ConfigValues = {
  lmStudioUrl: 'http://localhost:1234',
  paperlessUrl: 'http://localhost:8010',
  paperlessToken: '',
  model: 'qwen3.5-35b-a3b',
  askContextChars: 24000,
  modelContextTokens: 32768,
  ragOutputReserveTokens: 4096,
  ragSafetyMarginTokens: 1024,
  maxTokens: 1024,
  temperature: 0.7,
  onboardingComplete: false,
  searchEngineUrl: 'http://localhost:8080',
  searchEngineEnabled: false,
  searchProvider: 'searxng',
  obsidianUrl: 'https://127.0.0.1:27124',
  obsidianApiKey: '',
  bookstackUrl: '',
  bookstackTokenId: '',
  bookstackTokenSecret: '',
  localFilesPaths: '',
  localFilesExtensions: '',
  nativeAppsEnabled: false,
  nativeFilesEnabled: false,
  emailProvider: 'gmail',
  emailAccessToken: '',
  nextcloudUrl: '',
  nextcloudUsername: '',
  nextcloudPassword: '',
  linearApiKey: '',
  linearTeamId: '',
  clickupApiKey: '',
  clickupListId: '',
  outlineUrl: '',
  outlineApiKey: '',
  outlineCollectionId: '',
  joplinUrl: 'http://127.0.0.1:41184',
  joplinApiKey: '',
  wikijsUrl: '',
  wikijsApiKey: '',
  ghostUrl: '',
  ghostApiKey: '',
  ghostTag: '',
  karakeepUrl: '',
  karakeepApiKey: '',
  qdrantUrl: 'http://localhost:6333',
  qdrantApiKey: '',
  embeddingModel: 'text-embedding-nomic-embed-text-v2',
  embeddingDimension: 768,
  embeddingProvider: 'local',
  embeddingApiKey: '',
  embeddingEndpoint: '',
  syncIntervalHours: 4,
  theme: 'dark',
  translucency: 35,
  sourcePriorities: DEFAULT_SOURCE_PRIORITIES,
  semanticWebRerank: true,
  models: [DEFAULT_MODEL],
  defaultModelId: 'default',
  enabledCategories: { ai: true, knowledge: true, automation: true, webSearch: true },
  selectedTemplate: 'default',
  compliance: { auditLogging: false, dataRetentionDays: null, disableCloudSearch: false },
  addedSourceIds: [],
  hiddenConnectors: DEFAULT_HIDDEN_CONNECTORS,
  paletteAlwaysOnTop: false,
  didShowFirstSearchToast: false,
};

export const SECRET_CONFIG_KEYS = [
  'paperlessToken',
  'obsidianApiKey',
  'bookstackTokenId',
  'bookstackTokenSecret',
  'emailAccessToken',
  'nextcloudPassword',
  'qdrantApiKey',
  'embeddingApiKey',
  'linearApiKey',
  'clickupApiKey',
  'outlineApiKey',
  'joplinApiKey',
  'wikijsApiKey',
  'ghostApiKey',
  'karakeepApiKey',
] as const satisfies readonly (keyof AppConfig)[];

export const URL_CONFIG_KEYS = [
  'lmStudioUrl',
  'paperlessUrl',
  'searchEngineUrl',
  'obsidianUrl',
  'bookstackUrl',
  'qdrantUrl',
  'nextcloudUrl',
  'outlineUrl',
  'joplinUrl',
  'wikijsUrl',
  'ghostUrl',
  'karakeepUrl',
] as const satisfies readonly (keyof AppConfig)[];

// Every address with the secrets that belong to it: a secret is never carried over to a new
// destination, so changing the address empties them unless new ones come with the change.
export const ADDRESS_SECRETS: ReadonlyArray<readonly [keyof AppConfig, readonly (keyof AppConfig)[]]> = [
  ['paperlessUrl', ['paperlessToken']],
  ['obsidianUrl', ['obsidianApiKey']],
  ['bookstackUrl', ['bookstackTokenId', 'bookstackTokenSecret']],
  ['qdrantUrl', ['qdrantApiKey']],
  ['nextcloudUrl', ['nextcloudPassword']],
  ['embeddingEndpoint', ['embeddingApiKey']],
  ['outlineUrl', ['outlineApiKey']],
  ['joplinUrl', ['joplinApiKey']],
  ['wikijsUrl', ['wikijsApiKey']],
  ['ghostUrl', ['ghostApiKey']],
  ['karakeepUrl', ['karakeepApiKey']],
];

export const APP_CONFIG_KEYS = [
  'paperlessUrl',
  'paperlessToken',
  'obsidianUrl',
  'obsidianApiKey',
  'bookstackUrl',
  'bookstackTokenId',
  'bookstackTokenSecret',
  'searchEngineUrl',
  'searchProvider',
  'lmStudioUrl',
  'askContextChars',
  'modelContextTokens',
  'ragOutputReserveTokens',
  'ragSafetyMarginTokens',
  'localFilesPaths',
  'localFilesExtensions',
  'nativeAppsEnabled',
  'nativeFilesEnabled',
  'emailProvider',
  'emailAccessToken',
  'nextcloudUrl',
  'nextcloudUsername',
  'nextcloudPassword',
  'linearApiKey',
  'linearTeamId',
  'clickupApiKey',
  'clickupListId',
  'outlineUrl',
  'outlineApiKey',
  'outlineCollectionId',
  'joplinUrl',
  'joplinApiKey',
  'wikijsUrl',
  'wikijsApiKey',
  'ghostUrl',
  'ghostApiKey',
  'ghostTag',
  'karakeepUrl',
  'karakeepApiKey',
  'qdrantUrl',
  'qdrantApiKey',
  'embeddingModel',
  'embeddingDimension',
  'embeddingProvider',
  'embeddingEndpoint',
  'embeddingApiKey',
  'enabledCategories',
  'hiddenConnectors',
  'syncIntervalHours',
  'searchEngineEnabled',
  'compliance',
] as const satisfies readonly (keyof AppConfig)[];

const OPENAI_PUBLIC_BASE_URL = 'https://api.openai.com';
const URL_SUFFIXES = ['/v1/models', '/v1', '/api/v1/auth', '/api/v1', '/api', '/healthz'];

export function normalizeServiceUrl(url: string): string {
  let out = url.replace(/\/+$/, '');
  for (const suffix of URL_SUFFIXES) {
    if (out.endsWith(suffix)) out = out.slice(0, -suffix.length);
  }
  return out;
}

export function clampTranslucency(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 35;
  return Math.min(100, Math.max(0, Math.round(value)));
}

const isPlainObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

function sameKind(value: unknown, fallback: unknown): boolean {
  if (Array.isArray(fallback)) return Array.isArray(value);
  if (isPlainObject(fallback)) return isPlainObject(value);
  return typeof value === typeof fallback;
}

// Upgrades a stored state of an older version to the current shape.
export function migrateConfig(stored: unknown, version: number): Partial<ConfigValues> {
  const source = isPlainObject(stored) ? stored : {};
  const out: Record<string, unknown> = {};
  for (const [key, fallback] of Object.entries(CONFIG_DEFAULTS)) {
    if (key === 'compliance') continue;
    const value = source[key];
    if (value === null || value === undefined) continue;
    if (sameKind(value, fallback)) out[key] = value;
  }
  if ('compliance' in source) {
    const stored = isPlainObject(source.compliance) ? source.compliance : {};
    const defaults = CONFIG_DEFAULTS.compliance;
    const days = stored.dataRetentionDays;
    out.compliance = {
      auditLogging: typeof stored.auditLogging === 'boolean' ? stored.auditLogging : defaults.auditLogging,
      dataRetentionDays: typeof days === 'number' && Number.isFinite(days) && days > 0 ? days : null,
      disableCloudSearch:
        typeof stored.disableCloudSearch === 'boolean' ? stored.disableCloudSearch : defaults.disableCloudSearch,
    } satisfies ComplianceConfig;
  }

  const models = Array.isArray(out.models) ? (out.models as Record<string, unknown>[]) : [];
  if (models.length === 0 && typeof out.model === 'string' && out.model !== '') {
    const lmStudioUrl = typeof out.lmStudioUrl === 'string' && out.lmStudioUrl ? out.lmStudioUrl : CONFIG_DEFAULTS.lmStudioUrl;
    out.models = [
      {
        id: 'migrated-default',
        name: 'Default Model',
        provider: 'openAICompatible',
        endpoint: lmStudioUrl,
        modelName: out.model,
        apiKey: '',
        temperature: typeof source.temperature === 'number' ? source.temperature : 0.7,
        maxTokens: typeof source.maxTokens === 'number' ? source.maxTokens : 1024,
        systemPrompt: '',
      },
    ];
    out.defaultModelId = 'migrated-default';
  }
  if (version < 2) out.enabledCategories = { ai: true, knowledge: true, automation: true, webSearch: true };
  if (version < 4) {
    if (!out.embeddingProvider) out.embeddingProvider = 'local';
    if (out.embeddingApiKey === undefined) out.embeddingApiKey = '';
    if (!out.embeddingEndpoint) out.embeddingEndpoint = OPENAI_PUBLIC_BASE_URL;
  }
  if (version < 3 && Array.isArray(out.models)) {
    out.models = (out.models as Record<string, unknown>[]).map((model) => ({
      ...model,
      provider: model.provider ?? 'openAICompatible',
      apiKey: model.apiKey ?? '',
    }));
  }
  if (version < 5) {
    if (out.searchProvider === 'brave') out.searchProvider = 'searxng';
    delete out.braveApiKey;
  }
  if (version < 6 && !Array.isArray(out.hiddenConnectors)) out.hiddenConnectors = [];
  if (version < 8) {
    out.selectedTemplate = 'default';
    out.compliance = { ...CONFIG_DEFAULTS.compliance };
  }
  if (version < 9) {
    const hidden = Array.isArray(out.hiddenConnectors) ? (out.hiddenConnectors as string[]) : [];
    out.hiddenConnectors = [...hidden, ...SERVICE_CONNECTOR_IDS.filter((id) => !hidden.includes(id))];
  }
  return out as Partial<ConfigValues>;
}

export function toAppConfig(state: ConfigValues): AppConfig {
  const out: Record<string, unknown> = {};
  for (const key of APP_CONFIG_KEYS) out[key] = state[key];
  return out as unknown as AppConfig;
}

// The record kept in local storage: everything but functions and secrets, model keys emptied.
export function storedRecord(state: ConfigState): { state: Record<string, unknown>; version: number } {
  const out: Record<string, unknown> = {};
  const secrets = new Set<string>(SECRET_CONFIG_KEYS);
  for (const [key, value] of Object.entries(state)) {
    if (typeof value === 'function' || secrets.has(key)) continue;
    out[key] = value;
  }
  out.models = state.models.map((model) => ({ ...model, apiKey: '' }));
  return { state: out, version: STORAGE_VERSION };
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

// Defaults overlaid with the stored record, migrated when it is of an older version.
export function loadInitialValues(): { values: ConfigValues; migrated: boolean } {
  let record: unknown = null;
  try {
    const text = storage()?.getItem(STORAGE_KEY);
    record = text ? JSON.parse(text) : null;
  } catch {
    record = null;
  }
  if (!isPlainObject(record)) return { values: { ...CONFIG_DEFAULTS }, migrated: false };
  const storedState = isPlainObject(record.state) ? record.state : {};
  if (typeof record.version === 'number' && record.version !== STORAGE_VERSION) {
    return { values: { ...CONFIG_DEFAULTS, ...migrateConfig(storedState, record.version) }, migrated: true };
  }
  return { values: { ...CONFIG_DEFAULTS, ...(storedState as Partial<ConfigValues>) }, migrated: false };
}

function randomBase36(length: number): string {
  const bytes = crypto.getRandomValues(new Uint8Array(length));
  return Array.from(bytes, (byte) => (byte % 36).toString(36)).join('');
}

// Trailing slashes do not make another destination.
const sameAddress = (a: unknown, b: unknown) =>
  String(a ?? '').replace(/\/+$/, '') === String(b ?? '').replace(/\/+$/, '');

// `keepSecrets` is set while applying the back end's own values: its addresses and secrets
// belong together already.
function normalizePartial(
  current: ConfigValues,
  partial: Partial<ConfigValues>,
  keepSecrets: boolean,
): Partial<ConfigValues> {
  const copy: Record<string, unknown> = { ...partial };
  if ('translucency' in copy) copy.translucency = clampTranslucency(copy.translucency);
  for (const key of URL_CONFIG_KEYS) {
    if (typeof copy[key] === 'string') copy[key] = normalizeServiceUrl(copy[key] as string);
  }
  if (!keepSecrets) {
    for (const [addressKey, secretKeys] of ADDRESS_SECRETS) {
      if (!(addressKey in copy) || sameAddress(copy[addressKey], current[addressKey])) continue;
      for (const secretKey of secretKeys) {
        if (!(secretKey in partial)) copy[secretKey] = '';
      }
    }
  }
  return copy as Partial<ConfigValues>;
}

const initial = loadInitialValues();

export const useConfigStore = create<ConfigState>()((set, get) => ({
  ...initial.values,
  update: (partial) => set(normalizePartial(get(), partial, false)),
  addModel: (model) =>
    set((state) => ({
      models: [...state.models, { ...model, id: `model-${Date.now()}-${randomBase36(7)}` }],
    })),
  updateModel: (id, patch) =>
    set((state) => ({ models: state.models.map((model) => (model.id === id ? { ...model, ...patch, id } : model)) })),
  deleteModel: (id) => set((state) => ({ models: state.models.filter((model) => model.id !== id) })),
  setDefaultModel: (defaultModelId) => set({ defaultModelId }),
  toggleConnector: (id) =>
    set((state) => ({
      addedSourceIds: state.addedSourceIds.includes(id) ? state.addedSourceIds : [...state.addedSourceIds, id],
      hiddenConnectors: state.hiddenConnectors.includes(id)
        ? state.hiddenConnectors.filter((hidden) => hidden !== id)
        : [...state.hiddenConnectors, id],
    })),
  isConnectorEnabled: (id) => !get().hiddenConnectors.includes(id),
  applyTemplate: (profile) =>
    set({
      selectedTemplate: profile.id,
      enabledCategories: { ...profile.enabledCategories },
      compliance: { ...profile.compliance },
      hiddenConnectors: [...profile.hiddenConnectors],
    }),
}));

function writeRecord(state: ConfigState) {
  try {
    storage()?.setItem(STORAGE_KEY, JSON.stringify(storedRecord(state)));
  } catch (error) {
    console.warn('[config] could not store settings:', error);
  }
}

if (initial.migrated) writeRecord(useConfigStore.getState());

// --- Sending to the back end -------------------------------------------------------------

let sendTimer: ReturnType<typeof setTimeout> | null = null;
let sendChain: Promise<void> = Promise.resolve();
let sendSeq = 0;

// Each send waits for the one before it, so an older state never lands after a newer one;
// a send overtaken by a newer one while it waited is skipped (the newer carries everything).
function queueSend(state: ConfigState): Promise<void> {
  const seq = ++sendSeq;
  const config = toAppConfig(state);
  sendChain = sendChain.then(async () => {
    if (seq !== sendSeq) return;
    try {
      await commands.updateAppConfig(config);
    } catch (error) {
      useAppStore.getState().showToast(`Settings were not saved: ${errorText(error)}`, 'error');
      return;
    }
    try {
      useAppStore.getState().setConfiguredSecretFields(await commands.getConfiguredSecretFields());
    } catch {
      // The list refreshes with the next save.
    }
  });
  return sendChain;
}

// Resolves once every send queued so far has settled (tests).
export function settledConfigSends(): Promise<void> {
  return sendChain;
}

useConfigStore.subscribe((state, previous) => {
  writeRecord(state);
  if (!isDesktopShell()) return;
  if (sendTimer !== null) clearTimeout(sendTimer);
  const nativeSwitched =
    state.nativeAppsEnabled !== previous.nativeAppsEnabled || state.nativeFilesEnabled !== previous.nativeFilesEnabled;
  sendTimer = setTimeout(
    () => {
      sendTimer = null;
      const latest = useConfigStore.getState();
      void queueSend(latest);
      void syncModelApiKeys(latest.models);
    },
    nativeSwitched ? 0 : CONFIG_SYNC_DELAY_MS,
  );
});

// --- Model keys ------------------------------------------------------------------------------

let modelKeysLoaded = false;
let lastModelKeysPayload = '';

export async function syncModelApiKeys(models: ModelConfig[]): Promise<void> {
  const prune = modelKeysLoaded;
  const list = (prune ? models : models.filter((model) => model.apiKey)).map((model) => ({
    id: model.id,
    apiKey: model.apiKey ?? '',
  }));
  if (list.length === 0 && !prune) return;
  const payload = JSON.stringify({ payload: list, prune });
  if (payload === lastModelKeysPayload) return;
  lastModelKeysPayload = payload;
  try {
    await commands.syncModelApiKeys(list, prune);
  } catch (error) {
    lastModelKeysPayload = '';
    console.error('[secrets] could not store model API keys:', error);
  }
}

let modelKeysHydrated = false;

export async function hydrateModelApiKeys(): Promise<void> {
  if (modelKeysHydrated || !isDesktopShell()) return;
  modelKeysHydrated = true;
  const store = useConfigStore;
  store.setState({ models: [...store.getState().models] });
  let reply: unknown;
  try {
    reply = await commands.getModelApiKeys(store.getState().models.map((model) => model.id));
  } catch (error) {
    console.error('[secrets] could not read model API keys from the keychain:', error);
    return;
  }
  const keys = isPlainObject(reply) ? reply : {};
  store.setState({
    models: store.getState().models.map((model) =>
      model.apiKey ? model : { ...model, apiKey: typeof keys[model.id] === 'string' ? (keys[model.id] as string) : '' },
    ),
  });
  modelKeysLoaded = true;
  await syncModelApiKeys(store.getState().models);
}

// --- Start-up refresh from the back end ---------------------------------------------------

const camelCase = (key: string) => key.replace(/_([a-z])/g, (_, letter: string) => letter.toUpperCase());

let rehydrated = false;

export async function rehydrateConfigFromBackend(): Promise<void> {
  if (rehydrated || !isDesktopShell()) return;
  rehydrated = true;
  try {
    const reply = await commands.getAppConfig();
    const partial: Record<string, unknown> = {};
    for (const [key, value] of Object.entries(isPlainObject(reply) ? reply : {})) {
      if (value === '') continue;
      partial[camelCase(key)] = value;
    }
    if (Object.keys(partial).length > 0) {
      const store = useConfigStore;
      store.setState(normalizePartial(store.getState(), partial as Partial<ConfigValues>, true));
    }
  } catch (error) {
    console.warn('[config] backend rehydrate failed:', error);
  }
  try {
    useAppStore.getState().setConfiguredSecretFields(await commands.getConfiguredSecretFields());
  } catch {
    // Shown as not configured until the next save refreshes it.
  }
}

// Lets tests start each case from a fresh module state.
export function resetConfigSyncForTests(): void {
  if (sendTimer !== null) clearTimeout(sendTimer);
  sendTimer = null;
  sendChain = Promise.resolve();
  sendSeq = 0;
  modelKeysLoaded = false;
  modelKeysHydrated = false;
  lastModelKeysPayload = '';
  rehydrated = false;
}
