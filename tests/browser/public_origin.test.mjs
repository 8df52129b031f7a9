// The editor on a public HTTPS origin, as on the product's web site: Chromium asks the user before a
// public page may reach a loopback address (Local Network Access). Without that permission every step
// fails in the page and the helper is untouched; with it, the editor's steps work as from a local origin.

import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { editorServer } from './lib/browser.mjs';
import { b64, depositWithShell, editorFlows } from './lib/flows.mjs';
import { localRequest, pollUntil } from './lib/helper.mjs';
import { tlsCertificate } from './lib/pki.mjs';
import { withEditor } from './lib/world.mjs';

const host = 'editor.example';

test('the editor on a public HTTPS origin', (t) => {
  let tls = null;
  return withEditor('public-origin', {
    serve: (w) => editorServer(tls = tlsCertificate(path.join(w.dir, 'tls'), host)),
    origins: (port) => [`https://${host}:${port}`],
    // The name points at the editor's server on this machine, whose address Chromium is told to treat
    // as a public one; only the test's own certificate is accepted for it.
    browserArgs: (w) => [
      `--host-resolver-rules=MAP ${host} 127.0.0.1`,
      `--ip-address-space-overrides=127.0.0.1:${w.editorPort}=public`,
      `--ignore-certificate-errors-spki-list=${tls.spki}`,
    ],
  }, async ({ world, context, checks, show }) => {
    const origin = `https://${host}:${world.editorPort}`;
    await t.test('without the Local Network Access permission', async (t) => {
      const blocked = await context.newPage();
      show(blocked);
      const console_ = [];
      blocked.on('console', (m) => console_.push(m.text()));
      await blocked.goto(world.editorURL(origin));
      const ask = (fn, ...args) => blocked.evaluate(fn, args);
      const content = b64('<kvx>izinsiz</kvx>\n');

      await checks.run(t, 'no permission: a secure public page', async (note) => {
        const seen = await ask(() => ({ secure: window.isSecureContext, origin: location.origin }));
        note(seen);
        assert.deepEqual(seen, { secure: true, origin });
      });

      const steps = [
        ['GET /api/health', () => ask(() => window.editor.health())],
        ['POST /api/sign', () => ask(([c]) => window.editor.sign(0, '1234', c), content)],
        ['POST /api/sign-batch', () => ask(([c]) => window.editor.signBatch(0, '1234', [{ id: '1', contentXmlBase64: c }]), content)],
      ];
      for (const [title, step] of steps) {
        await checks.run(t, `no permission: ${title} fails`, async (note) => {
          const r = await step();
          note(r);
          assert.equal(r.ok, false, `the page read status ${r.status}`);
          assert.match(r.error, /^TypeError: Failed to fetch/);
        });
      }

      await checks.run(t, 'no permission: EventSource fails', async (note) => {
        await ask(() => window.editor.openEvents());
        const ev = await pollUntil('the stream to fail', async () => {
          const e = await ask(() => window.editor.events());
          return e.errors > 0 ? e : null;
        }, 10000, 100);
        note(ev);
        assert.equal(ev.opens, 0);
        assert.deepEqual(ev.received, []);
        await ask(() => window.editor.closeEvents());
      });

      await checks.run(t, 'no permission: local import fails, the helper is untouched', async (note) => {
        const bytes = Buffer.from('<kvx>bekleyen dosya</kvx>\n');
        const token = await depositWithShell(world, 'bekleyen.kvx', bytes);
        const r = await ask(([tk]) => window.editor.fetchLocalImport(tk), token);
        note({ page: r, console: console_.filter((m) => m.includes('address space')).slice(0, 1) });
        assert.equal(r.ok, false);
        // Chromium names the reason: the loopback address space needs the user's permission.
        assert.ok(console_.some((m) => /Permission was denied for this request to access the [`']?loopback[`']? address space/.test(m)),
          console_.join(' | '));
        // The deposit is still there, and nothing reached the card.
        const local = await localRequest(world.helper.port, 'GET', `/api/local-import/${token}`);
        assert.equal(local.status, 200);
        assert.equal(local.body.compare(bytes), 0);
        assert.equal(world.helper.telemetry().signAttempts, 0);
      });
    });

    await t.test('with the Local Network Access permission', async (t) => {
      await context.grantPermissions(['local-network-access'], { origin });
      const page = await context.newPage();
      show(page);
      await editorFlows(t, checks, { world, context, page, origin });
    });
  });
});
