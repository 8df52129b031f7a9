// The editor's page from an allowed local development origin: every step of the editor through the
// real helper, in headless Chromium.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Checks, editorServer, launch } from './lib/browser.mjs';
import { editorFlows } from './lib/flows.mjs';
import { World } from './lib/world.mjs';

test('the editor from an allowed origin', async (t) => {
  const world = await World.create('allowed', { origins: (port) => [`http://localhost:${port}`] });
  const server = await editorServer(world.editorPort);
  const context = await launch(world.dir);
  const page = context.pages()[0] ?? await context.newPage();
  const checks = new Checks('allowed-origin');
  try {
    await editorFlows(t, checks, { world, context, page, origin: `http://localhost:${world.editorPort}` });
  } finally {
    console.log(`# screenshot: ${await checks.screenshot(page)}`);
    await context.close();
    server.close();
    const failed = checks.rows.some((r) => !r.pass);
    assert.equal(await world.close(failed), 0, 'helper exit status');
  }
});
