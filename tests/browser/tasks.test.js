// Long work in the studio as tasks: the export's bar with its percentage and
// time left up to 100 %, Cancel of an export and of an import, and an export
// found again after a reload and downloaded. FFmpeg is held to the pace of its
// inputs, so that a render takes as long as the video it makes.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { makeMedia, openBrowser, startService, tempDir } from './support/harness.js';

describe('tasks in the studio', { concurrency: false }, () => {
  let svc;
  let ui;
  let page;
  let media;
  let work;

  const exportsFolder = () => (fs.existsSync(path.join(svc.data, 'exports')) ? fs.readdirSync(path.join(svc.data, 'exports')) : []);
  const renderFolders = () => fs.readdirSync(svc.data).filter((n) => n.startsWith('render-'));

  /** A timeline of one picture lasting `seconds`, built through the page's own parts. */
  async function pictureTimeline(seconds) {
    await page.evaluate((len) => {
      const { store, catalogue, timeline } = window.kovira;
      const record = catalogue.list().find((m) => m.type === 'image');
      store.change('Fresh timeline', (p) => {
        for (const t of p.tracks) t.clips = [];
      });
      const id = timeline.addMedia(record, { at: 0 });
      store.change('Length', (p) => {
        for (const t of p.tracks) for (const c of t.clips) if (c.id === id) c.duration = len;
      });
    }, seconds);
  }

  async function openExport(name) {
    await page.click('#btn-export');
    await page.selectOption('#export-size', '640x360');
    await page.fill('#export-name', name);
  }

  /** Waits until the export's bar shows a percentage above zero. */
  async function exportUnderway() {
    await page.waitForFunction(() => {
      const text = document.querySelector('#export-status .task-percent')?.textContent ?? '';
      return /^[1-9]\d* %$/.test(text);
    }, null, { timeout: 120000 });
  }

  before(async () => {
    work = tempDir('tasks');
    media = makeMedia(work);
    svc = await startService({ ffmpeg: 'exec ffmpeg -re "$@"\n' });
    ui = await openBrowser();
    page = ui.page;
    await page.goto(`${svc.origin}/`);
    await page.setInputFiles('#import-input', [media.picture]);
    await page.waitForFunction(() => document.querySelectorAll('#media-list .media-item').length === 1, null, { timeout: 120000 });
  });

  afterEach(() => ui.expectClean());

  after(async () => {
    await ui?.close();
    await svc?.stop();
    fs.rmSync(work, { recursive: true, force: true });
  });

  test('the export shows a determinate bar with percentage and time left up to 100 %', async () => {
    await pictureTimeline(4);
    await openExport('Bar');
    await page.evaluate(() => {
      window.seenPercents = new Set();
      window.seenLeft = false;
      new MutationObserver(() => {
        const p = document.querySelector('#export-status .task-percent')?.textContent;
        if (p) window.seenPercents.add(p);
        if (/^about \d+:\d\d left$/.test(document.querySelector('#export-status .task-left')?.textContent ?? '')) window.seenLeft = true;
      }).observe(document.getElementById('export-status'), { subtree: true, childList: true, characterData: true });
    });
    const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 180000 }), page.click('#export-start')]);
    assert.match(dl.suggestedFilename(), /^Bar_[0-9a-f]{8}\.mp4$/);
    await page.locator('#export-status .notice-success').waitFor();
    assert.equal(await page.locator('#export-status .task-percent').textContent(), '100 %');
    assert.equal(await page.locator('#export-status progress.task-bar').evaluate((b) => b.value), 1);
    const seen = await page.evaluate(() => [...window.seenPercents]);
    assert.ok(seen.length >= 3, `percentages seen: ${seen}`);
    assert.ok(await page.evaluate(() => window.seenLeft), 'the time left was shown');
    await page.click('#export-cancel');  // Close
  });

  test('Cancel stops an export and the page says so', async () => {
    ui.allow(/status of 400/);
    await pictureTimeline(60);
    await openExport('Stopped');
    await page.click('#export-start');
    await exportUnderway();
    await page.click('#export-status .task-cancel');
    await page.locator('#export-status .notice', { hasText: 'The export was cancelled. Nothing was saved.' }).waitFor({ timeout: 60000 });
    assert.deepEqual(exportsFolder().filter((n) => n.startsWith('Stopped')), []);
    assert.deepEqual(renderFolders(), []);
    await page.click('#export-cancel');  // Close
  });

  test('Cancel stops an import and the page says so', async () => {
    ui.allow(/status of 400/);
    const long = path.join(work, 'Long tone.wav');
    // A minute of sound: its editing copy, made at the pace of the input, takes a minute.
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=300:duration=60', long]);
    const before = await page.evaluate(() => window.kovira.catalogue.list().length);
    await page.setInputFiles('#import-input', [long]);
    const row = page.locator('.upload', { hasText: 'Long tone.wav' });
    await row.locator('.upload-status', { hasText: 'Making the editing copy' }).waitFor({ timeout: 120000 });
    await row.locator('.task-cancel').click();
    await row.locator('.upload-status', { hasText: 'Import cancelled. Nothing was added.' }).waitFor({ timeout: 60000 });
    assert.equal(await row.getAttribute('data-state'), 'cancelled');
    const list = await (await page.request.get(`${svc.origin}/__studio_media_list`, {
      headers: { 'X-Kovira-Token': await page.locator('meta[name="kovira-launch-token"]').getAttribute('content') },
    })).json();
    assert.equal(list.media.length, before, 'the catalogue is as it was');
  });

  test('a reload during an export finds the task again, and it can be waited for and downloaded', async () => {
    await pictureTimeline(8);
    await openExport('Reloaded');
    await page.click('#export-start');
    await exportUnderway();
    const [dl] = await Promise.all([
      page.waitForEvent('download', { timeout: 180000 }),
      (async () => {
        await page.reload();
        // The dialog is open again on the same task, still running.
        await page.locator('#export-dialog[open] #export-status .task-percent').waitFor({ timeout: 60000 });
      })(),
    ]);
    assert.match(dl.suggestedFilename(), /^Reloaded_[0-9a-f]{8}\.mp4$/);
    await page.locator('#export-status .notice-success').waitFor();
    assert.equal(await page.locator('#export-status .task-percent').textContent(), '100 %');
    assert.deepEqual(await page.evaluate(() => localStorage.getItem('kovira.studio.tasks')), '[]');
  });
});
