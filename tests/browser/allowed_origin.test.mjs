// The editor's page from an allowed local development origin: every step of the editor through the
// real helper, in headless Chromium.

import { test } from 'node:test';

import { editorServer } from './lib/browser.mjs';
import { editorFlows } from './lib/flows.mjs';
import { withEditor } from './lib/world.mjs';

test('the editor from an allowed origin', (t) => withEditor('allowed-origin', {
  serve: () => editorServer(),
  origins: (port) => [`http://localhost:${port}`],
}, async ({ world, context, checks, show }) => {
  const page = context.pages()[0] ?? await context.newPage();
  show(page);
  await editorFlows(t, checks, { world, context, page, origin: `http://localhost:${world.editorPort}` });
}));
