import { type Browser, type Page, chromium } from 'playwright-core';

// Debian's Chromium, started so that it makes no connection of its own to the outside.
export const CHROMIUM = process.env.ORVIK_CHROMIUM ?? '/usr/bin/chromium';
export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
}

export interface WatchedPage {
  page: Page;
  // Console errors, uncaught exceptions and content-security-policy violations seen so far.
  problems(): Promise<string[]>;
}

// Opens a page that records everything that must fail a page test.
export async function openWatchedPage(
  browser: Browser,
  init?: { script: (arg: unknown) => void; arg?: unknown },
): Promise<WatchedPage> {
  const context = await browser.newContext({ viewport: { width: 1100, height: 750 } });
  const page = await context.newPage();
  const seen: string[] = [];
  page.on('console', (message) => {
    if (message.type() === 'error') seen.push(`console error: ${message.text()}`);
  });
  page.on('pageerror', (error) => seen.push(`page error: ${error.message}`));
  await page.addInitScript(() => {
    const w = window as unknown as { __cspViolations: string[] };
    w.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      w.__cspViolations.push(`${event.violatedDirective} blocked ${event.blockedURI || 'inline'}`);
    });
  });
  if (init) await page.addInitScript(init.script, init.arg);
  return {
    page,
    async problems() {
      const violations = await page
        .evaluate(() => (window as unknown as { __cspViolations?: string[] }).__cspViolations ?? [])
        .catch(() => []);
      return [...seen, ...violations.map((text) => `CSP violation: ${text}`)];
    },
  };
}
