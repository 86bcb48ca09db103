// Serves ui/ on the loopback address under the pages' content-security policy
// and opens pages in the system's headless Chromium with a fake native side.
import { createServer } from 'node:http';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { assembleScript } from './modules.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const root = resolve(here, '../../..');
const uiFolder = join(root, 'ui');
const fakeBridge = join(here, 'fake_bridge.js');

// The policy the program serves its pages under, read from the source that
// defines it so that the two cannot drift apart: the string literals of the
// return statement of content_security_policy().
export function programPolicy(source = readFileSync(join(root, 'src/config/app_context.cpp'), 'utf8')) {
  const body = source.match(/std::string_view content_security_policy\(\) \{([\s\S]*?)\n\}/);
  const literals = body?.[1].match(/return\s+((?:"(?:[^"\\]|\\.)*"\s*)+);/);
  if (!literals) throw new Error('src/config/app_context.cpp: content_security_policy() returns no string literal');
  return [...literals[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join('');
}
const POLICY = programPolicy();
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.png': 'image/png' };

// As the program's page table holds them: a folder with a modules.txt is
// served only as one script, its modules joined in the listed order.
function pageFile(file) {
  if (existsSync(join(dirname(file), 'modules.txt'))) throw new Error('a module, not a page');
  if (file.endsWith('.js') && existsSync(join(file.slice(0, -3), 'modules.txt'))) return assembleScript(file.slice(0, -3));
  return readFileSync(file);
}

function serve() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '');
    if (path === 'favicon.ico') return res.writeHead(204).end();  // the browser asks for one on its own
    const file = join(uiFolder, path || 'index.html');
    if (!file.startsWith(uiFolder)) return res.writeHead(403).end();
    let body;
    try {
      body = pageFile(file);
    } catch {
      return res.writeHead(404).end();
    }
    const headers = { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' };
    if (file.endsWith('.html')) headers['Content-Security-Policy'] = POLICY;
    res.writeHead(200, headers).end(body);
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

// One browser and server for a test file; each page gets a context of its own.
export async function startHarness() {
  const server = await serve();
  const profile = mkdtempSync(join(tmpdir(), 'kv-pages-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.KV_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    viewport: { width: 700, height: 560 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const base = `http://127.0.0.1:${server.address().port}/`;
  const errors = [];

  return {
    // Opens the settings page; `setup` runs in the page after the fake side is
    // installed and before the page's scripts (it gets `fake` and `arg`).
    // `path` and `ready` (the command the page calls first) open other pages.
    async open({ hash = '', setup = null, arg = null, clock = false, path = 'index.html', ready = 'get_settings' } = {}) {
      const page = await context.newPage();
      page.on('pageerror', (e) => errors.push(String(e)));
      page.on('console', (m) => {
        if (m.type() === 'error') errors.push(m.text());
      });
      if (clock) await page.clock.install();
      await page.addInitScript({ path: fakeBridge });
      if (setup) await page.addInitScript(`(${setup})(window.__fake, ${JSON.stringify(arg)});`);
      await page.goto(base + path + hash);
      await page.waitForFunction((c) => window.__fake.named(c).length > 0, ready);
      await settle(page);
      // From here on page time moves only when the test says so.
      if (clock) await page.clock.pauseAt(Date.now() + 1000);
      return page;
    },
    errors,
    async close() {
      await context.close();
      server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// One harness for the calling test file, started before its tests and closed
// after them with a check that no page logged an error.
export function useHarness() {
  let h = null;
  before(async () => {
    h = await startHarness();
  });
  after(async () => {
    await h.close();
    assert.deepEqual(h.errors, [], 'the page logged errors');
  });
  return { open: (options) => h.open(options) };
}

// Lets pending replies and their renders run. The fake side answers in
// microtasks, which all run before the page handles the next task; no timer
// is used, so this works while the page's clock is paused too.
export async function settle(page) {
  for (let i = 0; i < 3; i++) await page.evaluate(() => new Promise((ok) => queueMicrotask(ok)));
}

export const calls = (page, command) => page.evaluate((c) => window.__fake.named(c), command);
export const text = (page, selector) => page.locator(selector).textContent();
export const visible = (page, selector) => page.locator(selector).isVisible();
