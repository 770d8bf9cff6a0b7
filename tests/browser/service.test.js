// The page follows the service: a stopped service shows as unavailable
// within seconds, and when it is started again with a new launch token the
// page takes the token by itself and keeps the project.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openBrowser, pageToken, startService, tempDir } from './support/harness.js';

describe('service status', { concurrency: false }, () => {
  let svc;
  let ui;
  let page;
  let work;

  before(async () => {
    work = tempDir('status');
    svc = await startService();
    ui = await openBrowser();
    page = ui.page;
  });

  after(async () => {
    await ui?.close();
    await svc?.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test('shows a stopped service and reconnects to its new launch by itself, keeping the project', async () => {
    const card = path.join(work, 'Card.png');
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=0x2050ff:s=320x240', '-frames:v', '1', card]);
    await page.goto(`${svc.origin}/`);
    await page.locator('#engine-pill[data-state="ready"]').waitFor();
    const firstToken = await pageToken(page);
    await page.setInputFiles('#import-input', [card]);
    await page.locator('.media-item[data-type="image"]').waitFor({ timeout: 120000 });
    await page.getByRole('button', { name: 'Add Card.png to the timeline' }).click();
    const project = await page.evaluate(() => window.kovira.store.project);
    assert.equal(project.tracks[0].clips.length, 1);

    ui.allow(/Failed to load resource|ERR_CONNECTION_REFUSED|status of 403/);
    await svc.end();
    await page.locator('#engine-pill[data-state="missing"]').waitFor({ timeout: 30000 });
    assert.equal(await page.locator('#engine-pill').textContent(), 'Service unavailable');
    assert.equal(await page.locator('#engine-banner').isVisible(), true);

    svc = await startService({ again: svc });
    await page.waitForFunction((old) => {
      const meta = document.querySelector('meta[name="kovira-launch-token"]')?.content;
      return meta && meta !== old && document.querySelector('#engine-pill')?.dataset.state === 'ready';
    }, firstToken, { timeout: 60000 });
    assert.deepEqual(await page.evaluate(() => window.kovira.store.project), project);
    // Actions work again with the new token.
    const list = await page.evaluate(() => fetch('/__studio_media_list', { headers: { 'X-Kovira-Token': document.querySelector('meta[name="kovira-launch-token"]').content } }).then((r) => r.status));
    assert.equal(list, 200);
    ui.expectClean();
  });
});
