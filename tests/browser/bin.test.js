// The media bin: finished uploads fold away, search, sort and a type filter,
// and the list is one tab stop that arrow keys move through.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, startService, tempDir } from './support/harness.js';

let svc;
let ui;
let work;

before(async () => {
  work = tempDir('bin');
  svc = await startService();
  ui = await openBrowser();
});

after(async () => {
  await ui?.close();
  await svc?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('the bin folds finished uploads away, searches, sorts, filters, and is one tab stop', async () => {
  const { page } = ui;
  const files = [
    ['b Long tone.wav', ['-f', 'lavfi', '-i', 'sine=frequency=300:duration=4']],
    ['a Short tone.wav', ['-f', 'lavfi', '-i', 'sine=frequency=500:duration=1']],
    ['c Card.png', ['-f', 'lavfi', '-i', 'color=c=0x30a050:s=320x240', '-frames:v', '1']],
  ].map(([name, args]) => {
    const file = path.join(work, name);
    execFileSync('ffmpeg', ['-v', 'error', '-y', ...args, file]);
    return file;
  });
  await page.goto(`${svc.origin}/`);
  await page.setInputFiles('#import-input', files);
  await page.waitForFunction(() => document.querySelectorAll('#media-list .media-item').length === 3, null, { timeout: 120000 });
  // Finished rows fold away by themselves.
  await page.waitForFunction(() => document.querySelectorAll('#upload-list .upload').length === 0, null, { timeout: 30000 });

  const names = () => page.locator('#media-list .media-name').allTextContents();
  await page.selectOption('#media-sort', 'name');
  assert.deepEqual(await names(), ['a Short tone.wav', 'b Long tone.wav', 'c Card.png']);
  await page.selectOption('#media-sort', 'duration');
  assert.deepEqual(await names(), ['c Card.png', 'b Long tone.wav', 'a Short tone.wav']);
  await page.selectOption('#media-type', 'audio');
  assert.deepEqual(await names(), ['b Long tone.wav', 'a Short tone.wav']);
  await page.fill('#media-search', 'short');
  assert.deepEqual(await names(), ['a Short tone.wav']);
  await page.fill('#media-search', '');
  await page.selectOption('#media-type', 'all');
  await page.selectOption('#media-sort', 'name');

  // One tab stop for the whole list; arrows move inside it, Enter adds.
  const stops = await page.evaluate(() => [...document.querySelectorAll('#media-list *')].filter((el) => el.tabIndex >= 0).length);
  assert.equal(stops, 1);
  await page.focus('#media-type');
  await page.keyboard.press('Tab');
  const focused = () => page.evaluate(() => document.activeElement.closest('.media-item')?.querySelector('.media-name').textContent ?? null);
  assert.equal(await focused(), 'a Short tone.wav');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'c Card.png');
  await page.keyboard.press('ArrowUp');
  assert.equal(await focused(), 'b Long tone.wav');
  await page.keyboard.press('Enter');
  const clips = await page.evaluate(() => window.kovira.store.project.tracks.flatMap((t) => t.clips.map((c) => c.name)));
  assert.deepEqual(clips, ['b Long tone.wav']);
  await page.keyboard.press('Tab');
  assert.equal(await focused(), null, 'Tab leaves the list');
  ui.expectClean();
});
