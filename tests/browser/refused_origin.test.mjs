// The editor's page from an origin the helper does not allow (the allowed one differs only in how it
// names the loopback host): every step fails in the page with the browser's CORS error, and the helper
// signs nothing and hands out no deposited file.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { editorServer } from './lib/browser.mjs';
import { b64, depositWithShell, recordPreflights } from './lib/flows.mjs';
import { localRequest, pollUntil } from './lib/helper.mjs';
import { withEditor } from './lib/world.mjs';

// A fetch the browser refused: the page learns nothing but a TypeError.
function assertRefused(r) {
  assert.equal(r.ok, false, `the page read status ${r.status}: ${(r.text ?? r.bodyBase64 ?? '').slice(0, 200)}`);
  assert.match(r.error, /^TypeError: Failed to fetch/);
}

test('the editor from a refused origin', (t) => withEditor('refused-origin', {
  serve: () => editorServer(),
  origins: (port) => [`http://localhost:${port}`],
}, async ({ world, context, checks, show }) => {
  const page = context.pages()[0] ?? await context.newPage();
  show(page);
  const console_ = [];
  page.on('console', (m) => console_.push(m.text()));
  const origin = `http://127.0.0.1:${world.editorPort}`;
  const ask = (fn, ...args) => page.evaluate(fn, args);
  const content = b64('<kvx>izinsiz sayfa</kvx>\n');
  const preflights = await recordPreflights(page);
  await page.goto(world.editorURL(origin));
  const slot = (await localRequest(world.helper.port, 'GET', '/api/readers')).body.toString();
  const slotA = JSON.parse(slot).find((e) => e.label === 'KART A').slotId;

  const steps = [
    ['GET /api/health', () => ask(() => window.editor.health())],
    ['GET /api/status', () => ask(() => window.editor.status())],
    ['GET /api/vendors', () => ask(() => window.editor.vendors())],
    ['GET /api/readers', () => ask(() => window.editor.readers())],
    ['GET /api/logs', () => ask(() => window.editor.logs())],
    ['POST /api/certificate', () => ask(([s]) => window.editor.certificate(s, ''), slotA)],
    ['POST /api/sign', () => ask(([s, p, c]) => window.editor.sign(s, p, c), slotA, world.tokenA.pin, content)],
    ['POST /api/sign: co-signature', () => ask(([s, p, c]) => window.editor.sign(s, p, c, 'MIIB'), slotA, world.tokenA.pin, content)],
    ['POST /api/sign without a preflight (text/plain)',
      () => ask(([s, p, c]) => window.editor.signWithoutPreflight(s, p, c), slotA, world.tokenA.pin, content)],
    ['POST /api/sign: wrong PIN', () => ask(([s, c]) => window.editor.sign(s, '0000', c), slotA, content)],
    ['POST /api/sign-batch: 50 documents', () => ask(([s, p, items]) => window.editor.signBatch(s, p, items), slotA, world.tokenA.pin,
      Array.from({ length: 50 }, (_, i) => ({ id: `b${i}`, contentXmlBase64: content })))],
    ['POST /api/inspect-signature (FormData)', () => ask(([c]) => window.editor.inspect(c, c), content)],
  ];
  for (const [title, step] of steps) {
    await checks.run(t, `${title}: refused`, async (note) => {
      const r = await step();
      note(r);
      assertRefused(r);
    });
  }

  await checks.run(t, 'preflights answered without CORS headers', async (note) => {
    const asked = preflights.list();
    note(asked.map((p) => `${new URL(p.url).pathname} ${p.status} ${p.responseHeaders?.['access-control-allow-origin'] ?? '-'}`));
    // The JSON posts were asked for and refused before they were sent.
    for (const route of ['/api/certificate', '/api/sign', '/api/sign-batch']) {
      const mine = preflights.of(route);
      assert.ok(mine.length >= 1, `a preflight for ${route}`);
      for (const p of mine) {
        assert.equal(p.status, 204);
        assert.equal(p.responseHeaders['access-control-allow-origin'], undefined);
      }
    }
    assert.ok(console_.some((m) => m.includes('has been blocked by CORS policy')),
      `the browser reports CORS refusals: ${console_.join(' | ')}`);
  });

  await checks.run(t, 'EventSource /api/events: refused', async (note) => {
    await ask(() => window.editor.openEvents());
    const ev = await pollUntil('the stream to fail', async () => {
      const e = await ask(() => window.editor.events());
      return e.errors > 0 ? e : null;
    }, 10000, 100);
    note(ev);
    assert.equal(ev.readyState, 2, 'EventSource.CLOSED: the browser gives up for good');
    assert.equal(ev.opens, 0);
    assert.deepEqual(ev.received, []);
  });

  await checks.run(t, 'local import: refused, the deposit stays for its editor', async (note) => {
    const bytes = Buffer.from('<kvx>yerel dosya</kvx>\n');
    const token = await depositWithShell(world, 'yerel.kvx', bytes);
    const r = await ask(([tk]) => window.editor.fetchLocalImport(tk), token);
    note(r);
    assertRefused(r);
    // Refused before the store was asked, so the token was not used up.
    const local = await localRequest(world.helper.port, 'GET', `/api/local-import/${token}`);
    assert.equal(local.status, 200);
    assert.equal(local.body.compare(bytes), 0);
  });

  await checks.run(t, 'the helper signed nothing', async (note) => {
    const before = world.helper.telemetry();
    note({ signAttempts: before?.signAttempts });
    assert.ok(before, 'the usage report keeps its state file');
    assert.equal(before.signAttempts, 0);
    // The count does move for a signature that reaches the card: a local program's one.
    const local = await localRequest(world.helper.port, 'POST', '/api/sign', {
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ contentXmlBase64: content, slotId: slotA, pin: world.tokenA.pin }),
    });
    assert.equal(local.status, 200, local.body.toString());
    assert.equal(world.helper.telemetry().signAttempts, 1);
  });
}));
