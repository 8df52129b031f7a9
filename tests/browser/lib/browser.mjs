// The system's Chromium driven over CDP by playwright-core, a small web server that plays the editor's
// pages, and the result table with its screenshot.

import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const pages = path.resolve(here, '..', '..', 'fixtures', 'browser');

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  throw new Error(`playwright-core is not installed in tests/browser/node_modules (scripts/setup runs npm ci there): ${e.message}`);
}

export const chromiumPath = process.env.TARVIKVX_CHROMIUM || '/usr/bin/chromium';

// Chromium runs as root here, headless, and must not reach for the network on its own.
const baseArgs = [
  '--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-default-apps', '--disable-extensions', '--no-default-browser-check',
];

// A fresh user data folder per run; `args` are added to the flags above.
export async function launch(dir, { args = [], ...options } = {}) {
  if (!fs.existsSync(chromiumPath)) throw new Error(`no Chromium at ${chromiumPath} (scripts/setup installs the chromium package)`);
  const profile = fs.mkdtempSync(path.join(dir, 'chromium-'));
  return chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [...baseArgs, ...args],
    viewport: { width: 1100, height: 900 },
    ...options,
  });
}

// Serves the editor's page (/editor) and its script on 127.0.0.1 at a free port (server.address().port),
// over TLS when `tls` is given.
export function editorServer(tls) {
  const handler = (req, res) => {
    const { pathname } = new URL(req.url, 'http://x');
    const file = { '/editor': 'editor.html', '/editor.js': 'editor.js' }[pathname];
    if (pathname === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    if (!file) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found\n');
      return;
    }
    const type = file.endsWith('.js') ? 'text/javascript; charset=utf-8' : 'text/html; charset=utf-8';
    res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' }).end(fs.readFileSync(path.join(pages, file)));
  };
  const server = tls ? https.createServer({ key: tls.key, cert: tls.cert }, handler) : http.createServer(handler);
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// The checks of one suite: each runs as a subtest, and its verdict and what the page saw become a row of
// the page's table, which is saved as a screenshot at the end (into TARVIKVX_BROWSER_OUT, the build folder).
export class Checks {
  constructor(name) {
    this.name = name;
    this.rows = [];
    this.page = null;
  }

  async run(t, title, fn) {
    await t.test(title, async () => {
      let seen = '';
      const note = (v) => { seen = typeof v === 'string' ? v : JSON.stringify(v); };
      try {
        await fn(note);
        this.rows.push({ title, pass: true, seen });
      } catch (e) {
        this.rows.push({ title, pass: false, seen: `${e.message.split('\n')[0]} | ${seen}` });
        throw e;
      }
    });
  }

  // Renders the table on `page` (the page the suite looked through) and saves its screenshot.
  async screenshot(page) {
    const out = process.env.TARVIKVX_BROWSER_OUT || os.tmpdir();
    fs.mkdirSync(out, { recursive: true });
    const file = path.join(out, `${this.name}.png`);
    for (const r of this.rows)
      await page.evaluate(([t, p, s]) => window.editor.report(t, p, s.slice(0, 300)), [r.title, r.pass, r.seen]);
    await page.screenshot({ path: file, fullPage: true });
    return file;
  }
}
