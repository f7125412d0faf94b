import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeChannel } from '../platform/fake';

// Each case loads the store module afresh, as a page load does.
async function loadStore(record?: unknown, { shell = true } = {}) {
  vi.resetModules();
  localStorage.clear();
  if (record !== undefined) localStorage.setItem('orvik-config', typeof record === 'string' ? record : JSON.stringify(record));
  const platform = await import('../platform/index');
  const { createFakeChannel } = await import('../platform/fake');
  const fake: FakeChannel = createFakeChannel();
  platform.setTransport(shell ? fake : null);
  const config = await import('./configStore');
  const app = await import('./appStore');
  return { fake, config, app, store: config.useConfigStore };
}

const stored = () => JSON.parse(localStorage.getItem('orvik-config') ?? 'null');

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
});

describe('normalizeServiceUrl and clampTranslucency', () => {
  it.each([
    ['http://h:8010/api/', 'http://h:8010'],
    ['http://h/healthz', 'http://h'],
    ['http://h/api/v1', 'http://h'],
    ['http://h/v1/models/', 'http://h'],
    ['http://h/api/v1/auth', 'http://h'],
    ['http://h///', 'http://h'],
    ['http://h/docs', 'http://h/docs'],
    ['', ''],
  ])('%s becomes %s', async (input, output) => {
    const { config } = await loadStore();
    expect(config.normalizeServiceUrl(input)).toBe(output);
  });

  it.each([
    [150, 100],
    [-5, 0],
    [33.6, 34],
    ['50', 35],
    [Number.NaN, 35],
    [Number.POSITIVE_INFINITY, 35],
  ])('translucency %s is stored as %s', async (input, output) => {
    const { store } = await loadStore();
    store.getState().update({ translucency: input as number });
    expect(store.getState().translucency).toBe(output);
  });
});

describe('update', () => {
  it('normalises every service address', async () => {
    const { store } = await loadStore();
    store.getState().update({ paperlessUrl: 'http://h:8010/api/', qdrantUrl: 'http://q:6333/', embeddingModel: 'x/api' });
    expect(store.getState().paperlessUrl).toBe('http://h:8010');
    expect(store.getState().qdrantUrl).toBe('http://q:6333');
    expect(store.getState().embeddingModel).toBe('x/api');
  });

  it.each([
    ['outlineUrl', 'outlineApiKey'],
    ['joplinUrl', 'joplinApiKey'],
    ['paperlessUrl', 'paperlessToken'],
    ['obsidianUrl', 'obsidianApiKey'],
    ['qdrantUrl', 'qdrantApiKey'],
    ['nextcloudUrl', 'nextcloudPassword'],
    ['embeddingEndpoint', 'embeddingApiKey'],
  ] as const)('changing %s empties %s unless a new secret comes along', async (urlKey, secretKey) => {
    const { store } = await loadStore();
    store.getState().update({ [urlKey]: 'http://a', [secretKey]: 'held' });
    store.getState().update({ [urlKey]: 'http://a/' });
    expect(store.getState()[secretKey]).toBe('held');
    store.getState().update({ [urlKey]: 'http://b', [secretKey]: 'typed' });
    expect(store.getState()[secretKey]).toBe('typed');
    store.getState().update({ [urlKey]: 'http://c' });
    expect(store.getState()[secretKey]).toBe('');
  });

  it('empties both BookStack token parts when its address changes', async () => {
    const { store } = await loadStore();
    store.getState().update({ bookstackUrl: 'http://a', bookstackTokenId: 'id', bookstackTokenSecret: 's' });
    store.getState().update({ bookstackUrl: 'http://b' });
    expect(store.getState().bookstackTokenId).toBe('');
    expect(store.getState().bookstackTokenSecret).toBe('');
  });
});

describe('local storage record', () => {
  it('never holds a secret or a model key', async () => {
    const { store, config } = await loadStore();
    const secrets = Object.fromEntries(config.SECRET_CONFIG_KEYS.map((key) => [key, `secret-${key}`]));
    store.getState().update(secrets);
    store.getState().updateModel('default', { apiKey: 'sk-model' });
    const text = localStorage.getItem('orvik-config') ?? '';
    expect(text).not.toContain('secret-');
    expect(text).not.toContain('sk-model');
    const record = stored();
    expect(record.version).toBe(9);
    for (const key of config.SECRET_CONFIG_KEYS) expect(record.state).not.toHaveProperty(key);
    expect(record.state.models.every((model: { apiKey: string }) => model.apiKey === '')).toBe(true);
    // The page itself still holds them until reload.
    expect(store.getState().paperlessToken).toBe('secret-paperlessToken');
  });

  it('uses a current record unchanged, also without a version', async () => {
    for (const version of [9, undefined, 'nine']) {
      const { store } = await loadStore({ state: { theme: 'light', hiddenConnectors: ['x'] }, version });
      expect(store.getState().theme).toBe('light');
      expect(store.getState().hiddenConnectors).toEqual(['x']);
    }
  });

  it('migrates a version 3 record and writes it back at once', async () => {
    const { store } = await loadStore({
      state: {
        model: 'llama',
        lmStudioUrl: 'http://lm:1234',
        temperature: 0.2,
        enabledCategories: { ai: false, knowledge: true, automation: false, webSearch: true },
        hiddenConnectors: ['paperless', 'linear'],
        searchProvider: 'brave',
        braveApiKey: 'k',
        selectedTemplate: 'strict',
        theme: 42,
      },
      version: 3,
    });
    const state = store.getState();
    expect(state.models).toEqual([
      {
        id: 'migrated-default',
        name: 'Default Model',
        provider: 'openAICompatible',
        endpoint: 'http://lm:1234',
        modelName: 'llama',
        apiKey: '',
        temperature: 0.2,
        maxTokens: 1024,
        systemPrompt: '',
      },
    ]);
    expect(state.defaultModelId).toBe('migrated-default');
    expect(state.enabledCategories).toEqual({ ai: false, knowledge: true, automation: false, webSearch: true });
    expect(state.hiddenConnectors).toEqual(['paperless', 'linear', 'clickup', 'outline', 'joplin', 'wikijs', 'ghost', 'karakeep']);
    expect(state.selectedTemplate).toBe('default');
    expect(state.searchProvider).toBe('searxng');
    expect(state.embeddingEndpoint).toBe('https://api.openai.com');
    expect(state.theme).toBe('dark');
    expect(state).not.toHaveProperty('braveApiKey');
    expect(stored().version).toBe(9);
    expect(stored().state.models[0].id).toBe('migrated-default');
  });

  it.each([
    [1, { enabledCategories: { ai: true, knowledge: true, automation: true, webSearch: true } }],
    [5, { hiddenConnectors: [...['linear', 'clickup', 'outline', 'joplin', 'wikijs', 'ghost', 'karakeep']] }],
    [7, { compliance: { auditLogging: false, dataRetentionDays: null, disableCloudSearch: false } }],
    [8, { compliance: { auditLogging: true, dataRetentionDays: 30, disableCloudSearch: true } }],
  ])('version %s migrates as its steps say', async (version, expected) => {
    const { store } = await loadStore({
      state: {
        enabledCategories: { ai: false, knowledge: false, automation: false, webSearch: false },
        hiddenConnectors: 'not-a-list',
        compliance: { auditLogging: true, dataRetentionDays: 30, disableCloudSearch: true },
      },
      version,
    });
    expect(store.getState()).toMatchObject(expected);
  });

  it('rebuilds compliance field by field', async () => {
    const { config } = await loadStore();
    const out = config.migrateConfig({ compliance: { auditLogging: 'yes', dataRetentionDays: -3, disableCloudSearch: true } }, 8);
    expect(out.compliance).toEqual({ auditLogging: false, dataRetentionDays: null, disableCloudSearch: true });
    expect(config.migrateConfig('garbage', 9)).toEqual({});
  });
});

describe('sending to the back end', () => {
  it('sends one update for five quick changes, carrying the last state', async () => {
    const { store, fake } = await loadStore();
    for (let i = 1; i <= 5; i++) {
      store.getState().update({ askContextChars: 1000 * i });
      await vi.advanceTimersByTimeAsync(50);
    }
    expect(fake.callsOf('update_app_config')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(300);
    const sends = fake.callsOf('update_app_config');
    expect(sends).toHaveLength(1);
    const config = sends[0].config as Record<string, unknown>;
    expect(config.askContextChars).toBe(5000);
    expect(Object.keys(config)).toHaveLength(51);
    expect(config).not.toHaveProperty('theme');
    expect(fake.callsOf('get_configured_secret_fields')).toHaveLength(1);
  });

  it('sends the native-lookup switches at once', async () => {
    const { store, fake } = await loadStore();
    store.getState().update({ nativeFilesEnabled: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.callsOf('update_app_config')).toHaveLength(1);
  });

  it('sends nothing in a plain browser', async () => {
    const { store, fake } = await loadStore(undefined, { shell: false });
    store.getState().update({ askContextChars: 1 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.calls).toHaveLength(0);
  });

  it('reports a refused save and saves again on the next change', async () => {
    const { store, fake, app } = await loadStore();
    fake.fail('update_app_config', 'Enter a Outline key for the new destination before saving it.');
    store.getState().update({ outlineUrl: 'http://new' });
    await vi.advanceTimersByTimeAsync(300);
    expect(app.useAppStore.getState().toasts).toMatchObject([
      { message: 'Settings were not saved: Enter a Outline key for the new destination before saving it.', variant: 'error', durationMs: 0 },
    ]);
    expect(store.getState().outlineUrl).toBe('http://new');
    fake.handle('update_app_config', null);
    store.getState().update({ outlineApiKey: 'typed' });
    await vi.advanceTimersByTimeAsync(300);
    const sends = fake.callsOf('update_app_config');
    expect(sends).toHaveLength(2);
    expect((sends[1].config as Record<string, unknown>).outlineApiKey).toBe('typed');
  });

  it('never lets an older send complete after a newer one', async () => {
    const { store, fake, config } = await loadStore();
    const order: string[] = [];
    let releaseFirst: () => void = () => {};
    fake.handle('update_app_config', (args: Record<string, unknown>) => {
      const chars = (args.config as Record<string, unknown>).askContextChars;
      order.push(`start ${chars}`);
      if (chars === 1) return new Promise<void>((resolve) => (releaseFirst = () => (order.push('end 1'), resolve())));
      order.push(`end ${chars}`);
      return null;
    });
    store.getState().update({ askContextChars: 1 });
    await vi.advanceTimersByTimeAsync(300);
    store.getState().update({ askContextChars: 2 });
    await vi.advanceTimersByTimeAsync(300);
    store.getState().update({ askContextChars: 3 });
    await vi.advanceTimersByTimeAsync(300);
    expect(order).toEqual(['start 1']);
    releaseFirst();
    await config.settledConfigSends();
    // The send of 2 was overtaken while it waited; 3 carries everything.
    expect(order).toEqual(['start 1', 'end 1', 'start 3', 'end 3']);
  });
});

describe('model keys', () => {
  it('sends unchanged keys once and retries after a failure', async () => {
    const { config, fake } = await loadStore();
    const models = [{ ...config.DEFAULT_MODEL, apiKey: 'k1' }];
    await config.syncModelApiKeys(models);
    await config.syncModelApiKeys(models);
    expect(fake.callsOf('sync_model_api_keys')).toEqual([{ models: [{ id: 'default', apiKey: 'k1' }], prune: false }]);
    fake.fail('sync_model_api_keys', 'keyring locked');
    const changed = [{ ...config.DEFAULT_MODEL, apiKey: 'k2' }];
    await config.syncModelApiKeys(changed);
    fake.handle('sync_model_api_keys', null);
    await config.syncModelApiKeys(changed);
    expect(fake.callsOf('sync_model_api_keys')).toHaveLength(3);
    expect(console.error).toHaveBeenCalledWith('[secrets] could not store model API keys:', 'keyring locked');
  });

  it('sends nothing without keys before the stored ones were read', async () => {
    const { config, fake } = await loadStore();
    await config.syncModelApiKeys([config.DEFAULT_MODEL]);
    expect(fake.callsOf('sync_model_api_keys')).toHaveLength(0);
  });

  it('fills stored keys in, then prunes with every model listed', async () => {
    const { config, fake, store } = await loadStore();
    store.getState().addModel({ ...config.DEFAULT_MODEL, name: 'Second', apiKey: '' });
    const second = store.getState().models[1];
    expect(second.id).toMatch(/^model-\d+-[0-9a-z]{7}$/);
    fake.handle('get_model_api_keys', { default: 'stored-key' });
    await config.hydrateModelApiKeys();
    expect(fake.callsOf('get_model_api_keys')).toEqual([{ ids: ['default', second.id] }]);
    expect(store.getState().models.map((model) => model.apiKey)).toEqual(['stored-key', '']);
    expect(fake.callsOf('sync_model_api_keys').at(-1)).toEqual({
      models: [
        { id: 'default', apiKey: 'stored-key' },
        { id: second.id, apiKey: '' },
      ],
      prune: true,
    });
  });

  it('never prunes when the stored keys could not be read', async () => {
    const { config, fake, store } = await loadStore();
    fake.fail('get_model_api_keys', 'no keyring');
    await config.hydrateModelApiKeys();
    store.getState().updateModel('default', { apiKey: 'new' });
    await vi.advanceTimersByTimeAsync(300);
    expect(fake.callsOf('sync_model_api_keys')).toEqual([{ models: [{ id: 'default', apiKey: 'new' }], prune: false }]);
  });
});

describe('rehydrateConfigFromBackend', () => {
  it('takes the back end values, skipping empty texts, and refreshes the secret list', async () => {
    const { config, fake, store, app } = await loadStore();
    store.getState().update({ paperlessToken: 'typed' });
    fake.handle('get_app_config', {
      paperless_url: 'http://x/',
      paperlessToken: '',
      sync_interval_hours: 2,
      hiddenConnectors: ['qdrant'],
    });
    fake.handle('get_configured_secret_fields', ['paperlessToken']);
    await config.rehydrateConfigFromBackend();
    const state = store.getState();
    expect(state.paperlessUrl).toBe('http://x');
    expect(state.paperlessToken).toBe('typed');
    expect(state.syncIntervalHours).toBe(2);
    expect(state.hiddenConnectors).toEqual(['qdrant']);
    expect(app.useAppStore.getState().configuredSecretFields).toEqual(['paperlessToken']);
    // Applying them is a change like any other: one send follows.
    await vi.advanceTimersByTimeAsync(300);
    expect(fake.callsOf('update_app_config')).toHaveLength(1);
  });

  it('warns and goes on when the back end cannot answer', async () => {
    const { config, fake, app } = await loadStore();
    fake.fail('get_app_config', 'not ready');
    fake.handle('get_configured_secret_fields', ['qdrantApiKey']);
    await config.rehydrateConfigFromBackend();
    expect(console.warn).toHaveBeenCalledWith('[config] backend rehydrate failed:', 'not ready');
    expect(app.useAppStore.getState().configuredSecretFields).toEqual(['qdrantApiKey']);
  });
});

describe('connector and template actions', () => {
  it('toggles connectors and remembers which were added', async () => {
    const { store } = await loadStore();
    const { toggleConnector, isConnectorEnabled } = store.getState();
    expect(isConnectorEnabled('paperless')).toBe(false);
    toggleConnector('paperless');
    expect(store.getState().isConnectorEnabled('paperless')).toBe(true);
    toggleConnector('paperless');
    expect(store.getState().isConnectorEnabled('paperless')).toBe(false);
    expect(store.getState().addedSourceIds).toEqual(['paperless']);
  });

  it('applies a compliance profile as copies', async () => {
    const { store } = await loadStore();
    const profile = {
      id: 'strict',
      enabledCategories: { ai: false, knowledge: true, automation: false, webSearch: false },
      compliance: { auditLogging: true, dataRetentionDays: 30, disableCloudSearch: true },
      hiddenConnectors: ['searxng'],
    };
    store.getState().applyTemplate(profile);
    profile.hiddenConnectors.push('mutated');
    expect(store.getState().selectedTemplate).toBe('strict');
    expect(store.getState().hiddenConnectors).toEqual(['searxng']);
    expect(store.getState().compliance).toEqual({ auditLogging: true, dataRetentionDays: 30, disableCloudSearch: true });
  });

  it('edits, defaults and deletes models', async () => {
    const { store } = await loadStore();
    store.getState().updateModel('default', { temperature: 0.1, id: 'ignored' });
    expect(store.getState().models[0]).toMatchObject({ id: 'default', temperature: 0.1 });
    store.getState().setDefaultModel('other');
    store.getState().deleteModel('default');
    expect(store.getState().models).toEqual([]);
    expect(store.getState().defaultModelId).toBe('other');
  });
});
