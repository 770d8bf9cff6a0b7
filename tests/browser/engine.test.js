// The studio when the media engine is missing: the page says so at once with
// the service's engine message, and an import shows the service's refusal.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { makeMedia, openBrowser, startService, tempDir } from './support/harness.js';

const SETUP = 'Setup required: install approved FFmpeg and FFprobe in Engine or on PATH, then restart Kovira. No automatic download is performed.';

let svc;
let ui;
let work;

before(async () => {
  work = tempDir('engine');
  svc = await startService({ env: { PATH: work } });
  ui = await openBrowser();
});

after(async () => {
  await ui?.shot('engine-missing').catch(() => {});
  await ui?.close();
  await svc?.stop();
  fs.rmSync(work, { recursive: true, force: true });
});

test('shows the engine message when the media tools are missing, and the refusal of an import', async () => {
  const { page } = ui;
  ui.allow(/status of 400/);
  await page.goto(`${svc.origin}/`);
  await page.locator('#engine-pill[data-state="missing"]').waitFor();
  assert.equal(await page.locator('#engine-banner .banner-text').textContent(), SETUP);
  assert.equal(await page.locator('#engine-pill').textContent(), 'Engine not ready');

  const media = makeMedia(tempDir('engine-media'));
  await page.setInputFiles('#import-input', [media.picture]);
  const failed = page.locator('.upload[data-state="failed"] .upload-status');
  await failed.waitFor({ timeout: 30000 });
  assert.match(await failed.textContent(), /is not installed/);
  assert.equal(await page.locator('#media-list .media-item').count(), 0);
  ui.expectClean();
});
