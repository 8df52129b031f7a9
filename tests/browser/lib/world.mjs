// What every browser suite stands on: a test root, two SoftHSM2 tokens under it, a mock reader for
// cards plugged in later, the real helper configured with both modules and the suite's allowed
// origins, all in one temp folder.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Checks, launch } from './browser.mjs';
import { freePort, Helper, pollUntil } from './helper.mjs';
import { MockReaders, SoftHsm, TestCA } from './pki.mjs';

export const version = process.env.TARVIKVX_VERSION || '1.0.6';
export const siteURL = process.env.TARVIKVX_SITE_URL || 'https://tarvikvx.example';
// "none" when the build embeds no root certificate: every inspection then answers invalid_signature_payload.
export const trustRoots = process.env.TARVIKVX_TRUST_ROOTS || 'none';

export class World {
  // serve(world): starts the server of the editor's pages on a port of its choice (in the world's
  // folder, before the helper); origins(port): the helper's AllowedOrigins, given that server's port.
  static async create(name, { serve, origins }) {
    const w = new World();
    w.name = name;
    w.dir = fs.mkdtempSync(path.join(os.tmpdir(), `tarvikvx-browser-${name}-`));
    try {
      w.ca = new TestCA(path.join(w.dir, 'pki'), 'Tarayici Test Koku');
      w.hsm = new SoftHsm(path.join(w.dir, 'hsm'));
      w.tokenA = w.hsm.addToken(w.ca, 'KART A', '1234', 'A KULLANICI');
      w.tokenB = w.hsm.addToken(w.ca, 'KART B', '5678', 'B KULLANICI');
      w.readers = new MockReaders(path.join(w.dir, 'mock'));
      w.server = await serve(w);
      w.editorPort = w.server.address().port;
      w.helper = new Helper(path.join(w.dir, 'helper'), {
        settings: {
          Port: await freePort(),
          Pkcs11LibPaths: [w.hsm.module, w.readers.module],
          AllowedOrigins: origins(w.editorPort),
          AutoUpdate: false,
        },
        env: { SOFTHSM2_CONF: w.hsm.conf },
      });
      await w.helper.start();
    } catch (e) {
      w.helper?.kill();
      w.server?.close();
      console.log(`# kept ${w.dir} for inspection`);
      throw e;
    }
    return w;
  }

  // Plugs a card into the mock reader once the card watcher has listed the slots as they are now
  // (two more listings hold a whole scan), so that the card is a change against what it saw.
  async plugCard(cards) {
    const seen = this.readers.listings();
    await pollUntil('the card watcher to scan', () => this.readers.listings() >= seen + 2, 10000);
    this.readers.plug(cards);
  }

  get helperURL() { return `http://127.0.0.1:${this.helper.port}`; }

  // The editor's page at `origin`, talking to this helper; extra query parameters appended.
  editorURL(origin, extra = '') { return `${origin}/editor?helper=${encodeURIComponent(this.helperURL)}${extra}`; }

  // Stops the helper (its exit status) and removes the folder unless the suite failed.
  async close(keep) {
    const status = await this.helper.stop();
    this.server.close();
    if (keep) console.log(`# kept ${this.dir} for inspection`);
    else fs.rmSync(this.dir, { recursive: true, force: true });
    return status;
  }
}

// One suite: the world, a fresh Chromium (with extra flags from browserArgs(world)) and the table of
// checks; body({ world, context, checks, show }) runs the steps and calls show(page) with the page
// whose table becomes the screenshot. Everything is torn down whatever happens; the helper must then
// end with status 0.
export async function withEditor(name, { serve, origins, browserArgs }, body) {
  const world = await World.create(name, { serve, origins });
  const checks = new Checks(name);
  let context = null;
  let shown = null;
  let finished = false;
  try {
    context = await launch(world.dir, { args: browserArgs ? browserArgs(world) : [] });
    await body({ world, context, checks, show: (page) => { shown = page; } });
    finished = true;
  } finally {
    if (shown) {
      try {
        console.log(`# screenshot: ${await checks.screenshot(shown)}`);
      } catch (e) {
        console.log(`# no screenshot: ${e.message}`);
      }
    }
    if (context) await context.close();
    const status = await world.close(!finished || checks.rows.some((r) => !r.pass));
    assert.equal(status, 0, 'helper exit status');
  }
}
