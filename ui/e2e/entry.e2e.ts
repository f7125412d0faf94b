import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, openWatchedPage } from './browser';
import { type PageServer, servePage } from './server';

// The built page on the in-page fake channel, under the production content security policy.

interface FakeWindow {
  __ORVIK_FAKE_CHANNEL__: {
    replies?: Record<string, unknown>;
    channel?: { calls: { cmd: string; args: Record<string, unknown> }[]; emit(event: string, payload?: unknown): void };
  };
}

// Generous: a loaded two-core machine may take a while to run the page's start-up.
const POLL = { timeout: 10000 };

let server: PageServer;
let browser: Browser;

beforeAll(async () => {
  server = await servePage();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function openOnFake(replies: Record<string, unknown>, { firstRun = false } = {}) {
  const watched = await openWatchedPage(browser, {
    script: (arg) => {
      const { replies, firstRun } = arg as { replies: Record<string, unknown>; firstRun: boolean };
      (window as unknown as FakeWindow).__ORVIK_FAKE_CHANNEL__ = { replies };
      if (!firstRun && !localStorage.getItem('orvik-config')) {
        localStorage.setItem('orvik-config', JSON.stringify({ state: { onboardingComplete: true }, version: 9 }));
      }
    },
    arg: { replies, firstRun },
  });
  await watched.page.goto(server.url);
  return watched;
}

const calledCommands = (page: import('playwright-core').Page) =>
  page.evaluate(() => (window as unknown as FakeWindow).__ORVIK_FAKE_CHANNEL__.channel!.calls.map((call) => call.cmd));

describe('page start-up on the fake channel', () => {
  it('shows the first-run window at its own size before onboarding', async () => {
    const { page, problems } = await openOnFake({}, { firstRun: true });
    await expect.poll(() => calledCommands(page), POLL).toContain('plugin:window|set_focus');
    const sequence = (await calledCommands(page)).filter((cmd) =>
      ['set_lock_visible', 'plugin:window|set_size', 'plugin:window|center', 'plugin:window|show', 'plugin:window|set_focus'].includes(cmd),
    );
    expect(sequence).toEqual([
      'set_lock_visible',
      'plugin:window|set_size',
      'plugin:window|center',
      'plugin:window|show',
      'plugin:window|set_focus',
    ]);
    const size = await page.evaluate(
      () =>
        (window as unknown as FakeWindow).__ORVIK_FAKE_CHANNEL__.channel!.calls.find(
          (call) => call.cmd === 'plugin:window|set_size',
        )!.args,
    );
    expect(size).toEqual({ width: 1100, height: 850 });
    expect(await problems()).toEqual([]);
  });

  it('runs the start-up steps, shows the palette and places the window', async () => {
    const { page, problems } = await openOnFake({
      get_app_config: { paperless_url: 'http://docs.local:8010/api/', paperlessToken: '' },
      get_configured_secret_fields: ['paperlessToken'],
    });
    await page.getByRole('textbox', { name: 'Search or ask' }).waitFor();
    await expect.poll(() => calledCommands(page), POLL).toContain('remember_window_anchor');
    const calls = await calledCommands(page);
    for (const cmd of [
      'get_app_config',
      'get_configured_secret_fields',
      'get_model_api_keys',
      'hotkey_startup_error',
      'plugin:updater|check',
      'plugin:window|set_shadow',
      'set_window_always_on_top',
      'plugin:window|show',
      'plugin:window|set_position',
    ]) {
      expect(calls, cmd).toContain(cmd);
    }
    // The back end's values were applied (normalised), and one settings send followed.
    await expect.poll(() => calledCommands(page), POLL).toContain('update_app_config');
    const sent = await page.evaluate(
      () =>
        (window as unknown as FakeWindow).__ORVIK_FAKE_CHANNEL__.channel!.calls.find(
          (call) => call.cmd === 'update_app_config',
        )!.args,
    );
    expect((sent.config as Record<string, unknown>).paperlessUrl).toBe('http://docs.local:8010');
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((face) => face.status === 'loaded').map((face) => face.family);
    });
    expect(fonts).toContain('DM Sans Variable');
    await page.screenshot({ path: 'e2e/.last-start.png' }).catch(() => {});
    expect(await problems()).toEqual([]);
  });

  it('reacts to the shortcut events and the keys', async () => {
    const { page, problems } = await openOnFake({
      hotkey_startup_error: 'Control+Alt+Space could not be registered',
    });
    await page.getByRole('textbox', { name: 'Search or ask' }).waitFor();
    // The start-up error stays as a notice.
    await page.getByRole('button', { name: /1 need attention/ }).waitFor();

    await page.evaluate(() =>
      (window as unknown as FakeWindow).__ORVIK_FAKE_CHANNEL__.channel!.emit('clipboard-context', '  copied text  '),
    );
    await page.evaluate(() => (window as unknown as FakeWindow).__ORVIK_FAKE_CHANNEL__.channel!.emit('hotkey-toggle'));
    await expect.poll(() => calledCommands(page), POLL).toContain('plugin:window|hide');

    await page.evaluate(() => (window as unknown as FakeWindow).__ORVIK_FAKE_CHANNEL__.channel!.emit('show-window'));
    await page.keyboard.press('Control+Comma');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    const hides = () =>
      page.evaluate(
        () =>
          (window as unknown as FakeWindow).__ORVIK_FAKE_CHANNEL__.channel!.calls.filter(
            (call) => call.cmd === 'plugin:window|hide',
          ).length,
      );
    await expect.poll(hides, POLL).toBe(2);

    await page.getByRole('button', { name: /need attention/ }).click();
    await page.getByRole('button', { name: 'Dismiss notification' }).click();
    await expect.poll(() => page.getByRole('button', { name: /need attention/ }).count(), POLL).toBe(0);
    expect(await problems()).toEqual([]);
  });

  it('catches what the policy blocks, so a violation cannot pass unseen', async () => {
    const { page, problems } = await openOnFake({});
    await page.getByRole('textbox', { name: 'Search or ask' }).waitFor();
    await page.addScriptTag({ content: 'window.inlineRan = true;' }).catch(() => {});
    expect(await page.evaluate(() => (window as unknown as { inlineRan?: boolean }).inlineRan)).toBeUndefined();
    await expect
      .poll(async () => (await problems()).some((text) => text.startsWith('CSP violation: script-src')), POLL)
      .toBe(true);
  });
});
