// What the editor's page does with the helper, each step judged on what the page itself saw. The same
// steps run from a local development origin and from a public HTTPS origin.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { pollUntil } from './helper.mjs';
import { opensslVerifiedSigners } from './pki.mjs';
import { siteURL, trustRoots, version } from './world.mjs';

export const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');
export const decimalSerial = (der) => BigInt(`0x${new crypto.X509Certificate(der).serialNumber}`).toString();

export const kCountLow = "Hatalı PIN. Deneme hakkınız azaldı; kartınızın kilitlenmemesi için PIN'inizi dikkatle girin.";
const editorAddress = new RegExp(`^${siteURL.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/editor\\?localImportToken=([0-9a-f]{64})$`);

// The CORS preflights Chromium sends from `page`, as DevTools sees them: the OPTIONS request with the
// headers that went on the wire, and the status and headers of the answer.
export async function recordPreflights(page) {
  const cdp = await page.context().newCDPSession(page);
  const byId = new Map();
  const entry = (id) => byId.get(id) ?? byId.set(id, {}).get(id);
  cdp.on('Network.requestWillBeSent', (e) => {
    if (e.request.method === 'OPTIONS') Object.assign(entry(e.requestId), { url: e.request.url, method: 'OPTIONS' });
  });
  cdp.on('Network.requestWillBeSentExtraInfo', (e) => { entry(e.requestId).headers = lowerKeys(e.headers); });
  cdp.on('Network.responseReceivedExtraInfo', (e) => {
    Object.assign(entry(e.requestId), { status: e.statusCode, responseHeaders: lowerKeys(e.headers) });
  });
  await cdp.send('Network.enable');
  const list = () => [...byId.values()].filter((p) => p.method === 'OPTIONS');
  return { list, of: (route) => list().filter((p) => new URL(p.url).pathname === route) };
}

const lowerKeys = (h) => Object.fromEntries(Object.entries(h).map(([k, v]) => [k.toLowerCase(), v]));

// Polls the page's event log until `match` finds an entry.
export async function waitForEvent(page, what, match, timeoutMs = 15000) {
  return pollUntil(what, async () => {
    const ev = await page.evaluate(() => window.editor.events());
    return ev.received.find(match) ? ev : null;
  }, timeoutMs, 100).catch(async (e) => {
    throw new Error(`${e.message}; the page saw ${JSON.stringify(await page.evaluate(() => window.editor.events()))}`);
  });
}

// Writes `bytes` to `name` and hands it to the running helper with the shell mode, as the file
// manager's "open" entry does; returns the one-time token from the editor address it opened. The
// opener is started without waiting for it, so its record may come a moment after the shell mode ends.
export async function depositWithShell(world, name, bytes) {
  const file = path.join(world.dir, name);
  fs.writeFileSync(file, bytes);
  const before = world.helper.opened().length;
  assert.equal(world.helper.shell('open', file), 0, 'shell mode exit status');
  await pollUntil('the shell mode to open the editor', () => world.helper.opened().length > before, 10000)
    .catch(() => {});
  const opened = world.helper.opened().slice(before);
  assert.equal(opened.length, 1, `shell mode opened ${JSON.stringify(opened)}`);
  const m = editorAddress.exec(opened[0]);
  assert.ok(m, `shell mode opened ${opened[0]}`);
  return m[1];
}

// Every step of the editor from `origin` (an allowed origin), through `page` in `context`.
export async function editorFlows(t, checks, { world, context, page, origin }) {
  const { helper, tokenA, tokenB } = world;
  const preflights = await recordPreflights(page);
  await page.goto(world.editorURL(origin));
  const ask = (fn, ...args) => page.evaluate(fn, args);
  const content = '<?xml version="1.0" encoding="UTF-8"?>\n<kvx><metin>Tarayıcıdan imzalanan belge ğüşıöç</metin></kvx>\n';
  const slots = {};
  let signedOnce = null;
  let coSigned = null;

  await checks.run(t, 'GET /api/health', async (note) => {
    const r = await ask(() => window.editor.health());
    note(r);
    assert.equal(r.ok, true, r.error);
    assert.equal(r.status, 200);
    assert.deepEqual(r.json, { status: 'ok', version });
  });

  const vendorOf = {};
  await checks.run(t, 'GET /api/vendors', async (note) => {
    const r = await ask(() => window.editor.vendors());
    note(Array.isArray(r.json) ? r.json.filter((v) => v.loaded) : r);
    assert.equal(r.ok, true, r.error);
    assert.equal(r.status, 200);
    // The two configured modules, loaded, under vendor IDs of their own.
    for (const [name, module] of [['softhsm', world.hsm.module], ['mock', world.readers.module]]) {
      const mine = r.json.filter((v) => v.path === module);
      assert.equal(mine.length, 1, `${module} is listed once`);
      assert.equal(mine[0].loaded, true);
      assert.match(mine[0].id, /^custom-/);
      vendorOf[name] = mine[0].id;
    }
  });

  let readerCount = null;
  await checks.run(t, 'GET /api/readers', async (note) => {
    const r = await ask(() => window.editor.readers());
    note(r.json ?? r);
    assert.equal(r.status, 200);
    // The system's SoftHSM2, when p11-kit announces it, shows the same tokens under another vendor.
    const mine = r.json.filter((e) => e.vendorId === vendorOf.softhsm);
    assert.deepEqual(mine.map((e) => e.label).sort(), ['KART A', 'KART B']);
    for (const e of mine) {
      assert.equal(e.hasToken, true);
      slots[e.label] = e.slotId;
    }
    assert.ok(!r.json.some((e) => e.vendorId === vendorOf.mock), 'the mock reader is empty');
    readerCount = r.json.length;
  });

  await checks.run(t, 'GET /api/status', async (note) => {
    const r = await ask(() => window.editor.status());
    note(r.json ?? r);
    assert.equal(r.ok, true, r.error);
    assert.equal(r.status, 200);
    assert.equal(r.json.serviceRunning, true);
    assert.equal(r.json.readerCount, readerCount);
    assert.equal(r.json.port, helper.port);
    assert.equal(r.json.version, version);
    assert.ok(r.json.vendorsLoaded >= 2, 'vendorsLoaded');
  });

  await checks.run(t, 'POST /api/certificate (JSON, preflighted)', async (note) => {
    const r = await ask(([slot]) => window.editor.certificate(slot, ''), slots['KART A']);
    note(r.json ?? r);
    assert.equal(r.ok, true, r.error);
    assert.equal(r.status, 200);
    assert.equal(r.json.slotId, slots['KART A']);
    assert.match(r.json.subject, /CN=A KULLANICI/);
    assert.equal(r.json.serialNumber, decimalSerial(tokenA.certDer));
    // The browser asked first, with the header a JSON body brings, and the helper let it through.
    const asked = preflights.of('/api/certificate');
    assert.ok(asked.length >= 1, `preflights seen: ${JSON.stringify(preflights.list())}`);
    const p = asked[asked.length - 1];
    assert.equal(p.headers['access-control-request-method'], 'POST');
    assert.equal(p.headers['access-control-request-headers'], 'content-type');
    assert.equal(p.headers.origin, origin);
    assert.equal(p.status, 204);
    assert.equal(p.responseHeaders['access-control-allow-origin'], origin);
  });

  await checks.run(t, 'POST /api/sign', async (note) => {
    const r = await ask(([slot, pin, c]) => window.editor.sign(slot, pin, c), slots['KART A'], tokenA.pin, b64(content));
    note({ status: r.status, keys: r.json && Object.keys(r.json), subject: r.json?.certificateSubject, error: r.error });
    assert.equal(r.ok, true, r.error);
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(Object.keys(r.json), ['certificateSerial', 'certificateSubject', 'sgnBase64']);
    assert.equal(r.json.certificateSerial, decimalSerial(tokenA.certDer));
    signedOnce = Buffer.from(r.json.sgnBase64, 'base64');
    assert.equal(opensslVerifiedSigners(path.join(world.dir, 'v'), signedOnce, content, world.ca.pem), 1);
  });

  await checks.run(t, 'POST /api/sign: co-signature', async (note) => {
    assert.ok(signedOnce, 'needs the first signature');
    const r = await ask(([slot, pin, c, s]) => window.editor.sign(slot, pin, c, s),
      slots['KART B'], tokenB.pin, b64(content), signedOnce.toString('base64'));
    note({ status: r.status, subject: r.json?.certificateSubject, error: r.error });
    assert.equal(r.status, 200, r.text);
    assert.match(r.json.certificateSubject, /B KULLANICI/);
    coSigned = Buffer.from(r.json.sgnBase64, 'base64');
    assert.equal(opensslVerifiedSigners(path.join(world.dir, 'v'), coSigned, content, world.ca.pem), 2);
  });

  await checks.run(t, 'POST /api/sign: wrong PIN', async (note) => {
    const r = await ask(([slot, c]) => window.editor.sign(slot, '0000', c), slots['KART A'], b64(content));
    note(r.json ?? r);
    assert.equal(r.ok, true, r.error);
    assert.equal(r.status, 401);
    assert.deepEqual(r.json, { code: 'pin_incorrect', message: kCountLow, pinStatus: 'count_low' });
  });

  await checks.run(t, 'POST /api/sign-batch: 50 documents', async (note) => {
    const docs = Array.from({ length: 50 }, (_, i) => `<kvx><no>${i + 1}</no><metin>toplu belge</metin></kvx>\n`);
    const items = docs.map((d, i) => ({ id: `belge-${i + 1}`, contentXmlBase64: b64(d) }));
    const r = await ask(([slot, pin, it]) => window.editor.signBatch(slot, pin, it), slots['KART A'], tokenA.pin, items);
    note({ status: r.status, results: r.json?.results?.length, first: r.json?.results?.[0]?.id, error: r.error });
    assert.equal(r.ok, true, r.error);
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json.results.map((x) => x.id), items.map((x) => x.id));
    r.json.results.forEach((x, i) => {
      assert.equal(x.error, undefined, `${x.id}: ${x.error}`);
      assert.equal(opensslVerifiedSigners(path.join(world.dir, 'v'), Buffer.from(x.sgnBase64, 'base64'), docs[i], world.ca.pem), 1, x.id);
    });
  });

  await checks.run(t, 'POST /api/inspect-signature (FormData with Blobs)', async (note) => {
    assert.ok(coSigned, 'needs the co-signed file');
    const r = await ask(([c, s]) => window.editor.inspect(c, s), b64(content), coSigned.toString('base64'));
    const missing = await ask(([c]) => window.editor.inspect(c, null), b64(content));
    note({ status: r.status, body: r.json, withoutSign: missing.json });
    assert.equal(r.ok, true, r.error);
    // Both parts arrived as files: without the signature part the helper names that one as missing.
    assert.equal(missing.status, 400);
    assert.deepEqual(missing.json, { code: 'missing_files', message: 'sign alanı eksik.' });
    if (trustRoots === 'none') {
      // This build trusts no root, so no signature file can be inspected.
      assert.equal(r.status, 400);
      assert.deepEqual(r.json, { code: 'invalid_signature_payload', message: 'CMS imza çözümlenemedi.' });
    } else {
      // Published roots only: the test root's two signers are counted as invalid.
      assert.equal(r.status, 200);
      assert.deepEqual(r.json, { signatures: [], invalidCount: 2 });
    }
  });

  const card = (slot, label, cn) => ({
    slot, label, reader: 'Sanal Okuyucu', certDer: fs.readFileSync(world.ca.issue(label.replace(/ /g, '-'), `/CN=${cn}/C=TR`,
      ['keyUsage=critical,digitalSignature,nonRepudiation']).certPath),
  });
  const isInserted = (label) => (e) => e.data.type === 'card_inserted' && e.data.label === label;
  const cardC = card(7, 'KART C', 'C KULLANICI');

  await checks.run(t, 'EventSource /api/events: card_inserted', async (note) => {
    await ask(() => window.editor.openEvents());
    await pollUntil('the event stream to open', async () => (await ask(() => window.editor.events())).opens === 1, 10000);
    await world.plugCard([cardC]);
    const ev = await waitForEvent(page, 'card_inserted for KART C', isInserted('KART C'));
    note(ev.received.map((e) => e.data));
    const inserted = ev.received.find(isInserted('KART C')).data;
    assert.deepEqual(inserted, { type: 'card_inserted', vendorId: vendorOf.mock, slotId: 7, label: 'KART C', reader: 'Sanal Okuyucu' });
  });

  await checks.run(t, 'EventSource reconnects after the helper restarts', async (note) => {
    assert.equal(await helper.stop(), 0, 'helper exit status');
    await pollUntil('the page to notice the lost stream',
      async () => (await ask(() => window.editor.events())).states.includes('retrying'), 10000, 100);
    await helper.start();
    // "retry: 3000" makes the browser come back by itself three seconds after losing the stream.
    await pollUntil('the event stream to reopen', async () => (await ask(() => window.editor.events())).opens === 2, 15000, 100);
    await world.plugCard([cardC, card(8, 'KART D', 'D KULLANICI')]);
    const ev = await waitForEvent(page, 'card_inserted for KART D on the new stream', isInserted('KART D'));
    note({ opens: ev.opens, states: ev.states, last: ev.received.at(-1) });
    assert.equal(ev.readyState, 1, 'EventSource.OPEN');
    assert.equal(ev.received.find(isInserted('KART D')).opens, 2, 'received on the reopened stream');
    await ask(() => window.editor.closeEvents());
  });

  await checks.run(t, 'local import from the shell mode, fetched once', async (note) => {
    const name = 'Sözleşme taslağı; sürüm 2.kvx';
    const bytes = Buffer.from(`PK\u0003\u0004 kvx ${crypto.randomUUID()} ğ`, 'utf8');
    const token = await depositWithShell(world, name, bytes);
    // The page opened as the shell mode addresses it: /editor?localImportToken=...
    const second = await context.newPage();
    try {
      await second.goto(world.editorURL(origin, `&localImportToken=${token}`));
      const r = await second.evaluate(() => window.editor.localImport);
      const again = await second.evaluate((tk) => window.editor.fetchLocalImport(tk), token);
      note({ status: r.status, intent: r.intent, rawName: r.rawName, again: again.status });
      assert.equal(r.ok, true, r.error);
      assert.equal(r.status, 200);
      assert.equal(r.intent, 'open');
      assert.equal(r.name, name);
      // Space, semicolon and each byte of a non-ASCII letter come percent-encoded as one path segment.
      assert.equal(r.rawName, encodeURIComponent(name));
      assert.equal(Buffer.from(r.bodyBase64, 'base64').compare(bytes), 0, 'the file bytes');
      assert.equal(again.ok, true, again.error);
      assert.equal(again.status, 404, 'a second fetch of the token');
    } finally {
      await second.close();
    }
  });

  await checks.run(t, 'GET /api/logs', async (note) => {
    const r = await ask(() => window.editor.logs());
    note({ status: r.status, entries: r.json?.length, last: r.json?.at(-1) });
    assert.equal(r.status, 200);
    assert.ok(Array.isArray(r.json) && r.json.length > 0 && r.json.length <= 200);
    for (const e of r.json) {
      assert.deepEqual(Object.keys(e).filter((k) => k !== 'technical'), ['time', 'level', 'category', 'userMessage']);
    }
    // The restarted helper's own start-up: its drivers were loaded from the configured paths.
    for (const module of [world.hsm.module, world.readers.module])
      assert.ok(r.json.some((e) => e.category === 'pkcs11' && e.technical === `path=${module}` && e.level === 'info'),
        `an entry on loading ${module}`);
  });
}
