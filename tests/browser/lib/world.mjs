// What every browser suite stands on: a test root, two SoftHSM2 tokens under it, a mock reader for
// cards plugged in later, the real helper configured with both modules and the suite's allowed
// origins, all in one temp folder.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { freePort, Helper, pollUntil } from './helper.mjs';
import { MockReaders, SoftHsm, TestCA } from './pki.mjs';

export const version = process.env.TARVIKVX_VERSION || '1.0.6';
export const siteURL = process.env.TARVIKVX_SITE_URL || 'https://tarvikvx.example';
// "none" when the build embeds no root certificate: every inspection then answers invalid_signature_payload.
export const trustRoots = process.env.TARVIKVX_TRUST_ROOTS || 'none';

export class World {
  // origins: the helper's AllowedOrigins, given the port the editor's pages are served on.
  static async create(name, { editorPort, origins }) {
    const w = new World();
    w.name = name;
    w.dir = fs.mkdtempSync(path.join(os.tmpdir(), `tarvikvx-browser-${name}-`));
    w.ca = new TestCA(path.join(w.dir, 'pki'), 'Tarayici Test Koku');
    w.hsm = new SoftHsm(path.join(w.dir, 'hsm'));
    w.tokenA = w.hsm.addToken(w.ca, 'KART A', '1234', 'A KULLANICI');
    w.tokenB = w.hsm.addToken(w.ca, 'KART B', '5678', 'B KULLANICI');
    w.readers = new MockReaders(path.join(w.dir, 'mock'));
    w.editorPort = editorPort ?? await freePort();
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
    if (keep) console.log(`# kept ${this.dir} for inspection`);
    else fs.rmSync(this.dir, { recursive: true, force: true });
    return status;
  }
}
