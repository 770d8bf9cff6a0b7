// One person's session in the studio, against the real service: import,
// a timeline built by drag and drop, a text overlay, an export probed with
// ffprobe, narration spoken and combined, the team directory, keeping the
// project, and quitting. The steps share one service and one page.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { formatBytes } from '../../workspace/Assets/js/ui.js';
import { dragFromBin, frameColour, frames, makeMedia, openBrowser, pageEvents, pageToken, probe, settle, startService, tempDir } from './support/harness.js';

const MISSING = 'Media is missing; reopen its portable project or import it again';

describe('studio session', { concurrency: false }, () => {
  let svc;
  let ui;
  let page;
  let media;
  let work;

  const project = () => page.evaluate(() => window.kovira.store.project);
  const trackOf = async (type) => (await project()).tracks.find((t) => t.type === type);
  const pps = () => page.evaluate(() => window.kovira.timeline.pps);
  const lane = (type, nth = 0) => page.locator(`.tl-row[data-kind="${type}"] .tl-lane`).nth(nth);

  async function download(trigger) {
    const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 180000 }), trigger()]);
    const file = path.join(work, dl.suggestedFilename());
    await dl.saveAs(file);
    return file;
  }

  /** Drags a clip by dx pixels, grabbing it at `at` ("body", "right", "left"), and waits for the edit. */
  async function dragClip(locator, dx, at = 'body') {
    const { edits } = await pageEvents(page);
    const box = await locator.boundingBox();
    const x = at === 'right' ? box.x + box.width - 3 : at === 'left' ? box.x + 3 : box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + dx / 2, y, { steps: 4 });
    await page.mouse.move(x + dx, y, { steps: 4 });
    await page.mouse.up();
    await settle(async () => (await pageEvents(page)).edits > edits);
  }

  before(async () => {
    work = tempDir('work');
    media = makeMedia(work);
    svc = await startService();
    ui = await openBrowser();
    page = ui.page;
  });

  let step = 0;
  afterEach(async (t) => {
    step += 1;
    const slug = t.name.toLowerCase().replace(/[^a-z0-9]+/g, '-').slice(0, 48).replace(/-+$/, '');
    await ui.shot(`${String(step).padStart(2, '0')}-${slug}`).catch(() => {});
    // A failed step must not leave a dialog over the page for the next one.
    await page.evaluate(() => document.querySelectorAll('dialog[open]').forEach((d) => d.close())).catch(() => {});
    ui.expectClean();
  });

  after(async () => {
    await ui?.close();
    await svc?.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test('opens from the service and shows that the engine is ready', async () => {
    await page.goto(`${svc.origin}/`);
    assert.match(await pageToken(page), /^[0-9a-f]{32}$/);
    await page.locator('#engine-pill[data-state="ready"]').waitFor();
    assert.equal(await page.locator('#engine-pill').textContent(), 'Engine ready');
    assert.equal(await page.locator('#engine-banner').isHidden(), true);
    const icon = await fetch(`${svc.origin}/favicon.ico`);
    assert.equal(icon.status, 200);
    assert.deepEqual([...new Uint8Array(await icon.arrayBuffer()).slice(0, 4)], [0, 0, 1, 0]);
  });

  test('imports several files with a progress bar each and shows the failure of one', async () => {
    ui.allow(/status of 400/);
    await page.evaluate(() => {
      window.uploadProgress = {};
      const list = document.getElementById('upload-list');
      new MutationObserver(() => {
        for (const row of list.querySelectorAll('.upload')) {
          const name = row.querySelector('.upload-name').textContent;
          const value = Number(row.querySelector('progress')?.value ?? 0);
          window.uploadProgress[name] = Math.max(window.uploadProgress[name] ?? 0, value);
        }
      }).observe(list, { subtree: true, attributes: true, childList: true });
    });
    const refusals = [];
    page.on('response', (res) => {
      if (res.url().endsWith('/__studio_import') && res.status() === 400) refusals.push(res.text());
    });
    await page.setInputFiles('#import-input', [media.video, media.picture, media.tone, media.broken]);
    await page.waitForFunction(() => document.querySelectorAll('#media-list .media-item').length === 3, null, { timeout: 120000 });
    const failed = page.locator('.upload[data-state="failed"]');
    await failed.waitFor({ timeout: 120000 });
    assert.equal(await failed.locator('.upload-name').textContent(), 'Broken.mp4');

    // The row says it in a person's words; the service's answer is one click away.
    assert.equal(refusals.length, 1);
    const answer = (await refusals[0]).trim();
    assert.match(answer, /^Media processing failed: /);
    assert.equal(await failed.locator('.upload-status').textContent(), 'This file is not a video, picture or sound that Kovira can read.');
    assert.equal(await failed.locator('.failure-text').isVisible(), false);
    await failed.locator('.failure-details summary').click();
    assert.equal(await failed.locator('.failure-text').textContent(), answer);

    const progress = await page.evaluate(() => window.uploadProgress);
    for (const name of ['Clip one.mp4', 'Blue card.png', 'Tone.wav']) assert.equal(progress[name], 1, `progress of ${name}`);

    const video = page.locator('.media-item[data-type="video"]');
    assert.equal(await video.locator('.media-facts').textContent(), 'Video · 640×360');
    // The original's kind and size, with the editing copy's facts beside them.
    const size = (file) => formatBytes(fs.statSync(file).size);
    await page.waitForFunction((want) => document.querySelector('.media-item[data-type="video"] .media-original')?.textContent === want, `MP4 · ${size(media.video)}`);
    await page.waitForFunction((want) => document.querySelector('.media-item[data-type="audio"] .media-original')?.textContent === want, `WAV · ${size(media.tone)}`);
    assert.match(await video.locator('.media-codecs').textContent(), /^Editing copy: h264 · aac · \d+ KB$/);
    await page.waitForFunction(() => document.querySelector('.media-item[data-type="video"] .thumb img')?.src.startsWith('data:image/jpeg'));
    await page.waitForFunction(() => document.querySelector('.media-item[data-type="image"] .thumb img')?.naturalWidth === 800);
    await page.waitForFunction(() => document.querySelector('.media-item[data-type="audio"] .thumb canvas.wave'));
    assert.equal(await page.locator('.media-item[data-type="image"] .duration-badge').textContent(), '0:05');

    // Dropping a file from the desktop onto the bin imports it too.
    const bytes = fs.readFileSync(media.music).toString('base64');
    await page.evaluate(({ b64, name }) => {
      const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([data], name, { type: 'audio/wav' }));
      const target = document.getElementById('media-list');
      for (const type of ['dragenter', 'dragover', 'drop']) target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
    }, { b64: bytes, name: 'Music bed.wav' });
    await page.waitForFunction(() => document.querySelectorAll('#media-list .media-item').length === 4, null, { timeout: 120000 });
    assert.equal(await page.locator('#drop-shade').isHidden(), true);
  });

  test('builds a timeline by dragging media onto tracks, then moves, trims, undoes and redoes', async () => {
    await page.click('#add-track-audio');
    const scale = await pps();
    const on = (type, name) => async () => (await project()).tracks.some((t) => t.type === type && t.clips.some((c) => c.name === name));
    await dragFromBin(page, 'Clip one.mp4', lane('video'), { x: 4, y: 20 }, on('video', 'Clip one.mp4'));
    await dragFromBin(page, 'Blue card.png', lane('video'), { x: Math.round(4 * scale) + 3, y: 20 }, on('video', 'Blue card.png'));
    await dragFromBin(page, 'Tone.wav', lane('audio'), { x: Math.round(5 * scale), y: 20 }, on('audio', 'Tone.wav'));
    await dragFromBin(page, 'Music bed.wav', lane('music'), { x: 5, y: 20 }, on('music', 'Music bed.wav'));

    const p = await project();
    const video = p.tracks.find((t) => t.type === 'video');
    // The clip lasts the source's whole frames at the project's rate.
    const fps = p.settings.fps;
    const length = Math.floor(p.media[video.clips[0].mediaId].duration * fps + 1e-6) / fps;
    assert.ok(Math.abs(length - 4) < 0.1);
    assert.deepEqual(video.clips.map((c) => [c.name, c.start, c.duration]), [['Clip one.mp4', 0, length], ['Blue card.png', length, 5]]);
    // The video's own sound came along as a linked clip on the audio track.
    const audioClips = (await trackOf('audio')).clips;
    const sound = audioClips.find((c) => c.name === 'Clip one.mp4');
    assert.deepEqual([sound.start, sound.duration, sound.mediaId], [0, length, video.clips[0].mediaId]);
    assert.ok(sound.link && sound.link === video.clips[0].link);
    const tone = audioClips.find((c) => c.name === 'Tone.wav');
    assert.ok(Math.abs(tone.start - 5) < 2 / scale, `tone starts near 5 s, not ${tone.start}`);
    assert.equal((await trackOf('music')).clips[0].start, 0);

    // Dropping sound on a video track is refused with a hint.
    await dragFromBin(page, 'Tone.wav', lane('video'), { x: Math.round(12 * scale), y: 20 }, async () => true);
    assert.equal((await trackOf('video')).clips.length, 2);
    await page.locator('.toast-error', { hasText: 'Tone.wav has no picture' }).waitFor();

    // Move the tone one second later; trim the picture's end by two seconds.
    await dragClip(page.locator('.tl-row[data-kind="audio"] .clip', { hasText: 'Tone.wav' }), scale);
    const moved = (await trackOf('audio')).clips.find((c) => c.name === 'Tone.wav').start;
    assert.ok(Math.abs(moved - (tone.start + 1)) < 2 / scale, `tone moved to ${moved}`);
    await dragClip(page.locator('.clip', { hasText: 'Blue card.png' }), -2 * scale, 'right');
    assert.ok(Math.abs((await trackOf('video')).clips[1].duration - 3) < 2 / scale);

    // Trimming the start of a moving picture moves its trim point along.
    await dragClip(page.locator('.clip.kind-video', { hasText: 'Clip one.mp4' }), scale, 'left');
    let first = (await trackOf('video')).clips[0];
    assert.ok(Math.abs(first.start - 1) < 2 / scale && Math.abs(first.trimStart - 1) < 2 / scale && Math.abs(first.duration - (length - 1)) < 2 / scale);
    const follows = (await trackOf('audio')).clips.find((c) => c.link === first.link);
    assert.deepEqual([follows.start, follows.trimStart, follows.duration], [first.start, first.trimStart, first.duration]);
    await page.keyboard.press('Control+z');
    first = (await trackOf('video')).clips[0];
    assert.deepEqual([first.start, first.trimStart, first.duration], [0, 0, length]);
    await page.keyboard.press('Control+Shift+z');
    assert.ok(Math.abs((await trackOf('video')).clips[0].start - 1) < 2 / scale);
    await page.keyboard.press('Control+z');

    // Track controls: mute, solo, hide, reorder.
    const musicRow = page.locator('.tl-row[data-kind="music"]');
    await musicRow.locator('.toggle-muted').click();
    assert.equal(await musicRow.locator('.toggle-muted').getAttribute('aria-pressed'), 'true');
    assert.equal((await trackOf('music')).muted, true);
    await musicRow.locator('.toggle-muted').click();
    await page.locator('.tl-row[data-kind="audio"] .toggle-solo').click();
    assert.equal((await trackOf('audio')).solo, true);
    await page.locator('.tl-row[data-kind="audio"] .toggle-solo').click();
    await page.locator('.tl-row[data-kind="video"] .toggle-visible').click();
    assert.equal((await trackOf('video')).visible, false);
    await page.locator('.tl-row[data-kind="video"] .toggle-visible').click();
    const order = async () => (await project()).tracks.map((t) => t.type).join(',');
    const before = await order();
    await page.getByRole('button', { name: 'Move Audio 1 up' }).click();
    assert.notEqual(await order(), before);
    await page.getByRole('button', { name: 'Move Audio 1 down' }).click();
    assert.equal(await order(), before);

    // A file dropped from the desktop onto the free lane below the tracks is
    // imported and placed on a new track; one undo takes the clip and track away.
    const tracksBefore = (await project()).tracks.length;
    const logo = fs.readFileSync(media.logo).toString('base64');
    await page.locator('.tl-new-lane').scrollIntoViewIfNeeded();
    const newLane = await page.locator('.tl-new-lane').boundingBox();
    await page.evaluate(({ b64, x, y }) => {
      const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([data], 'Logo.png', { type: 'image/png' }));
      const target = document.querySelector('.tl-new-lane');
      for (const type of ['dragenter', 'dragover', 'drop']) target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt, clientX: x, clientY: y }));
    }, { b64: logo, x: newLane.x + 10 * scale, y: newLane.y + newLane.height / 2 });
    await page.waitForFunction((n) => window.kovira.store.project.tracks.length === n + 1, tracksBefore, { timeout: 120000 });
    const placed = (await project()).tracks.find((t) => t.clips.some((c) => c.name === 'Logo.png'));
    assert.equal(placed.type, 'video');
    assert.ok(Math.abs(placed.clips[0].start - 10) < 2 / scale);
    await page.keyboard.press('Control+z');
    assert.equal((await project()).tracks.length, tracksBefore);
    assert.equal(await page.locator('.media-item', { hasText: 'Logo.png' }).count(), 1);

    // The inspector edits the selected clip.
    await page.locator('.clip', { hasText: 'Blue card.png' }).click();
    const rotation = page.locator('#inspector input[data-field="rotation"]');
    await rotation.fill('12');
    await rotation.press('Enter');
    assert.equal((await trackOf('video')).clips[1].rotation, 12);
    await page.locator('#inspector input[data-field="rotation"]').fill('0');
    await page.locator('#inspector input[data-field="rotation"]').press('Tab');
    assert.equal((await trackOf('video')).clips[1].rotation, 0);
  });

  test('adds a text overlay that the preview shows with its box and colours', async () => {
    const scale = await pps();
    const scroll = await page.evaluate(() => document.querySelector('.tl-scroll').scrollLeft);
    await page.locator('.tl-ruler').click({ position: { x: Math.round(5 * scale - scroll), y: 14 } });
    assert.ok(Math.abs((await page.evaluate(() => window.kovira.store.playhead)) - 5) < 2 / scale);
    await page.click('#btn-add-text');
    // Look inside the overlay's time, past its first frame.
    await page.locator('.tl-ruler').click({ position: { x: Math.round(6 * scale - scroll), y: 14 } });
    await page.locator('#inspector .text-content').fill('Hello Kovira');
    await page.locator('#inspector .text-content').press('Tab');
    await page.getByLabel('Colour', { exact: true }).fill('#111111');
    await page.getByLabel('Background', { exact: true }).fill('#ffd000');
    await page.getByLabel('Background opacity', { exact: true }).fill('1');
    const clip = (await project()).tracks.flatMap((t) => t.clips).find((c) => c.kind === 'text');
    assert.equal(clip.text.content, 'Hello Kovira');
    assert.equal(clip.text.background, '#ffd000');
    assert.equal(clip.text.backgroundOpacity, 1);
    assert.equal(await page.locator('.clip.kind-text .clip-label').textContent(), 'Hello Kovira');

    // The preview's pixels inside the box carry the background colour, once it has drawn the edit.
    const yellowish = (px) => px[0] > 200 && px[1] > 170 && px[2] < 80;
    const pixel = await settle(() => page.evaluate(({ x, y }) => {
      const canvas = document.getElementById('preview-canvas');
      const k = canvas.width / window.kovira.store.settings.width;
      return [...canvas.getContext('2d').getImageData(Math.round(x * k), Math.round(y * k), 1, 1).data];
    }, { x: clip.x + clip.w * 0.04, y: clip.y + clip.h / 2 }), yellowish);
    assert.ok(yellowish(pixel), `overlay pixel ${pixel}`);
  });

  test('plays the timeline with picture and sound from the playhead', async () => {
    await page.locator('#btn-start').click();
    await page.locator('#btn-play').click();
    assert.equal(await page.locator('#btn-play').getAttribute('aria-pressed'), 'true');
    // The video clip and the music bed both start within the first seconds.
    const playing = await page.waitForFunction(() => {
      const kinds = [...window.kovira.preview.players.values()].filter((p) => !p.el.paused && p.el.currentTime > 0).map((p) => (p.sound ? 'sound' : 'picture'));
      return kinds.includes('sound') && kinds.includes('picture') && window.kovira.store.playhead > 0.3 && kinds;
    }, null, { timeout: 60000 });
    assert.ok((await playing.jsonValue()).length >= 2);
    await page.locator('#btn-play').click();
    assert.equal(await page.locator('#btn-play').getAttribute('aria-pressed'), 'false');
    const stopped = await page.evaluate(() => window.kovira.store.playhead);
    // Playing moves the playhead on every animation frame: after some frames it must not have moved.
    await frames(page, 15);
    assert.equal(await page.evaluate(() => window.kovira.store.playhead), stopped);
  });

  test('exports the timeline, shows the busy state, and downloads a file with picture and sound', async () => {
    await page.click('#btn-export');
    await page.selectOption('#export-size', '640x360');
    await page.selectOption('#export-fps', '30');
    await page.fill('#export-name', 'Browser export');
    await page.check('#export-duck');
    const file = await download(async () => {
      await page.click('#export-start');
      await page.locator('#export-status .busy .elapsed').waitFor();
    });
    assert.match(path.basename(file), /^Browser_export_[0-9a-f]{8}\.mp4$/);
    await page.locator('#export-status .notice-success').waitFor();

    const p = await project();
    const length = Math.max(...p.tracks.flatMap((t) => t.clips.map((c) => c.start + c.duration)));
    const info = probe(file);
    const picture = info.streams.find((s) => s.codec_type === 'video');
    assert.equal(picture.width, 640);
    assert.equal(picture.height, 360);
    assert.ok(info.streams.some((s) => s.codec_type === 'audio'), 'the export has sound');
    assert.ok(Math.abs(Number(info.format.duration) - length) < 0.25, `duration ${info.format.duration} against ${length}`);

    // The boxes were scaled to the new frame: the picture is contain-fitted
    // blue in the middle, the text box is yellow where there is no text.
    const blue = frameColour(file, 4.5, { x: 300, y: 60, w: 40, h: 40 });
    assert.ok(blue[2] > 180 && blue[0] < 90, `picture colour ${blue}`);
    const text = (await project()).tracks.flatMap((t) => t.clips).find((c) => c.kind === 'text');
    const k = 640 / p.settings.width;
    const yellow = frameColour(file, text.start + 1.2, { x: Math.round(text.x * k + 4), y: Math.round((text.y + text.h / 2) * k - 3), w: 6, h: 6 });
    assert.ok(yellow[0] > 180 && yellow[1] > 150 && yellow[2] < 110, `overlay colour ${yellow}`);
  });

  test('speaks narration onto a narration track and combines two clips into one MP3', async () => {
    await page.click('#tab-btn-narration');
    await page.waitForFunction(() => document.querySelectorAll('#tts-voice option').length > 1, null, { timeout: 60000 });
    const voice = await page.locator('#tts-voice option').nth(1).getAttribute('value');
    await page.selectOption('#tts-voice', voice);

    await page.fill('#tts-text', 'a'.repeat(40001));
    assert.equal(await page.locator('#tts-count').textContent(), '40,001 / 40,000');
    assert.equal(await page.locator('#tts-speak').isDisabled(), true);

    await page.locator('#tts-text').fill('Welcome to the studio.');
    assert.equal(await page.locator('#tts-count').textContent(), '22 / 40,000');
    await page.locator('#tts-rate').fill('3');
    await page.fill('#tts-name', 'Intro');
    await page.click('#tts-speak');
    await page.locator('#tts-status .notice-success').waitFor({ timeout: 120000 });
    await page.locator('#tts-text').fill('Thanks for watching.');
    await page.fill('#tts-name', 'Outro');
    await page.click('#tts-speak');
    await page.waitForFunction(() => document.querySelector('#tts-status .notice-success')?.textContent.includes('Outro'), null, { timeout: 120000 });

    const narration = (await trackOf('narration')).clips;
    assert.deepEqual(narration.map((c) => c.name), ['Intro.wav', 'Outro.wav']);
    assert.ok(Math.abs(narration[1].start - (narration[0].start + narration[0].duration)) < 0.01, 'the second follows the first');
    assert.equal(await page.locator('.media-item', { hasText: 'Outro.wav' }).count(), 1);

    assert.equal(await page.locator('#combine-list .combine-item').count(), 2);
    await page.fill('#combine-gap', '0.5');
    await page.fill('#combine-name', 'Voice');
    const file = await download(() => page.click('#combine-start'));
    assert.match(path.basename(file), /^Voice_[0-9a-f]{8}\.mp3$/);
    const info = probe(file);
    assert.equal(info.streams[0].codec_name, 'mp3');
    assert.equal(info.streams[0].sample_rate, '48000');
    const expected = narration[0].duration + 0.5 + narration[1].duration;
    assert.ok(Math.abs(Number(info.format.duration) - expected) < 0.3, `combined ${info.format.duration} against ${expected}`);
  });

  test('keeps a team directory: first use, add, edit, remove, and after a reload', async () => {
    await page.click('#btn-team');
    await page.locator('#team-first').waitFor();
    await page.click('#team-first-add');
    const addContact = async (name, role, email) => {
      await page.fill('#team-name', name);
      await page.fill('#team-role', role);
      await page.fill('#team-email', email);
      await page.locator('#team-form button[type="submit"]').click();
      await page.waitForFunction((n) => [...document.querySelectorAll('#team-list .contact-name')].some((e) => e.textContent === n), name);
    };
    await addContact('Ada Lovelace', 'Producer', 'ada@example.org');
    await page.click('#team-add');
    await addContact('Grace Hopper', 'ase', 'grace@example.org');
    await page.click('#team-add');
    await addContact('Temp Person', 'Runner', 'temp@example.org');
    await page.getByRole('button', { name: 'Edit Ada Lovelace' }).click();
    await page.fill('#team-role', 'Executive producer');
    await page.locator('#team-form button[type="submit"]').click();
    await page.waitForFunction(() => document.querySelector('#team-list .contact-role')?.textContent === 'Executive producer');
    await page.getByRole('button', { name: 'Remove Temp Person' }).click();
    await page.waitForFunction(() => document.querySelectorAll('#team-list .contact').length === 2);

    await page.reload();
    await page.click('#btn-team');
    await page.waitForFunction(() => document.querySelectorAll('#team-list .contact').length === 2);
    assert.equal(await page.locator('#team-first').isHidden(), true);
    assert.deepEqual(await page.locator('#team-list .contact-role').allTextContents(), ['Executive producer', 'ase']);
    const stored = await (await fetch(`${svc.origin}/__kovira/success-team-directory`, { headers: { 'X-Kovira-Token': await pageToken(page) } })).json();
    assert.deepEqual(stored.contacts.map((c) => [c.name, c.role, c.directorySchema]), [['Ada Lovelace', 'Executive producer', 2], ['Grace Hopper', 'ase', 2]]);
  });

  test('keeps the project through a reload and a portable file, and marks clips whose media is missing', async () => {
    const before = await project();
    await page.reload();
    await page.locator('.tl-row[data-kind="video"] .clip').first().waitFor();
    assert.deepEqual(await project(), before);
    // Clips are marked missing against the catalogue, which the page loads from the service.
    await page.waitForFunction(() => window.kovira.catalogue.loaded);

    const file = await download(() => page.click('#btn-save'));
    const saved = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.equal(saved.format, 'kovira-project');
    const videoTrack = saved.tracks.find((t) => t.clips.some((c) => c.name === 'Clip one.mp4'));
    const videoClip = videoTrack.clips.find((c) => c.name === 'Clip one.mp4');
    assert.equal(saved.media[videoClip.mediaId].name, 'Clip one.mp4');

    videoTrack.clips.push({ ...videoClip, id: 'c-gone', mediaId: 'f'.repeat(32), name: 'Gone.mp4', start: 20 });
    saved.name = 'Reopened project';
    const edited = path.join(work, 'reopened.kovira.json');
    fs.writeFileSync(edited, JSON.stringify(saved));
    await page.setInputFiles('#open-input', edited);
    await page.waitForFunction(() => window.kovira.store.project.name === 'Reopened project');
    const missing = page.locator('.clip.missing');
    assert.equal(await missing.count(), 1);
    assert.equal(await missing.getAttribute('title'), MISSING);
    assert.equal(await missing.locator('.clip-missing').textContent(), MISSING);
    assert.equal(await page.locator('.clip.kind-video', { hasText: 'Clip one.mp4' }).evaluate((e) => e.classList.contains('missing')), false);
    await missing.click();
    assert.equal(await page.locator('#inspector .notice-error').textContent(), MISSING);

    // Exporting it fails, and the dialog shows the service's sentence.
    ui.allow(/status of 400/);
    await page.click('#btn-export');
    await page.locator('#export-problems .warning').waitFor();
    await page.click('#export-start');
    await page.locator('#export-status .notice-error').waitFor({ timeout: 120000 });
    assert.equal(await page.locator('#export-status .notice-error').textContent(), MISSING);
  });

  test('quits the service from the page', async () => {
    await page.click('#btn-quit');
    await page.click('#confirm-dialog .confirm-ok');
    await page.locator('#stopped-screen').waitFor();
    const { code } = await Promise.race([svc.exited, new Promise((_, reject) => setTimeout(() => reject(new Error('kovira did not stop')), 30000))]);
    assert.equal(code, 0);
  });
});
