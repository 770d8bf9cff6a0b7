// Edits that mean what they say, against the real service and FFmpeg: a
// video with sound brings its sound as a linked clip, speed sets a clip's
// length, times stay on whole frames, the project's frame and fitting are
// project settings, and an export at another size leaves the project as it
// was. The exported files are probed.

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { frameColour, openBrowser, probe, startService, tempDir } from './support/harness.js';

/** Mean level in dB of a file's sound between two times, by FFmpeg's volume detector. */
function meanVolume(file, from, length) {
  const run = spawnSync('ffmpeg', ['-hide_banner', '-nostats', '-ss', String(from), '-t', String(length), '-i', file, '-vn', '-af', 'volumedetect', '-f', 'null', '-'], { encoding: 'utf8' });
  const m = /mean_volume: (-?[\d.]+) dB/.exec(run.stderr);
  assert.ok(m, `no level measured in ${file}: ${run.stderr.slice(-400)}`);
  return Number(m[1]);
}

describe('edits', { concurrency: false }, () => {
  let svc;
  let ui;
  let page;
  let work;
  let video;

  const project = () => page.evaluate(() => window.kovira.store.project);
  const clips = async () => (await project()).tracks.flatMap((t) => t.clips.map((c) => ({ ...c, track: t.type })));
  const field = (name) => page.locator(`#inspector input[data-field="${name}"]`);
  const select = (clipId) => page.locator(`.clip[data-clip-id="${clipId}"]`).click();
  const undo = () => page.click('#btn-undo');
  /** Leaves any field and clears the selection, as Escape does outside a field. */
  async function deselect() {
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Escape');
  }
  async function setField(name, value) {
    await field(name).fill(String(value));
    await field(name).press('Enter');
  }
  async function exportAt(size, name) {
    await page.click('#btn-export');
    await page.selectOption('#export-size', size);
    await page.fill('#export-name', name);
    const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 240000 }), page.click('#export-start')]);
    const file = path.join(work, dl.suggestedFilename());
    await dl.saveAs(file);
    await page.locator('#export-status .notice-success').waitFor();
    await page.click('#export-cancel');
    return file;
  }

  before(async () => {
    work = tempDir('edits');
    // Ten seconds of picture with a steady 1 kHz tone, with encoders every Debian FFmpeg has.
    video = path.join(work, 'Talk.mp4');
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30:duration=10',
      '-f', 'lavfi', '-i', 'sine=frequency=1000:duration=10:sample_rate=48000', '-c:v', 'libx264', '-preset', 'ultrafast',
      '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '128k', '-shortest', video]);
    svc = await startService();
    ui = await openBrowser();
    page = ui.page;
    await page.goto(`${svc.origin}/`);
    await page.locator('#engine-pill[data-state="ready"]').waitFor();
  });

  afterEach(async () => {
    await page.evaluate(() => document.querySelectorAll('dialog[open]').forEach((d) => d.close())).catch(() => {});
    ui.expectClean();
  });

  after(async () => {
    await ui?.close();
    await svc?.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test('a video with sound brings its sound as a linked clip that moves, splits, deletes and unlinks with it', async () => {
    await page.setInputFiles('#import-input', [video]);
    // The bin lists an item only once the service's finished record arrived.
    const item = page.locator('.media-item[data-type="video"]', { hasText: 'Talk.mp4' });
    await item.waitFor({ timeout: 180000 });
    const record = await page.evaluate(() => [...window.kovira.catalogue.records.values()].find((m) => m.name === 'Talk.mp4'));
    assert.equal(record.type, 'video');
    assert.equal(record.hasAudio, true);
    await item.getByRole('button', { name: 'Add Talk.mp4 to the timeline' }).click();

    let all = await clips();
    assert.equal(all.length, 2, 'picture and sound');
    const pic = all.find((c) => c.track === 'video');
    const snd = all.find((c) => c.track === 'audio');
    assert.ok(pic.link && pic.link === snd.link);
    assert.deepEqual([snd.mediaId, snd.start, snd.duration], [pic.mediaId, pic.start, pic.duration]);
    assert.equal(await page.locator('.clip.linked').count(), 2);
    // The picture shows a filmstrip made from the editing copy, the sound its waveform.
    await page.waitForFunction((id) => {
      const fill = document.querySelector(`.clip[data-clip-id="${id}"] .clip-fill.filmstrip`);
      return fill && fill.style.backgroundImage.startsWith('url("data:image/jpeg');
    }, pic.id, { timeout: 120000 });
    const strip = await page.evaluate(async (id) => {
      const url = document.querySelector(`.clip[data-clip-id="${id}"] .clip-fill`).style.backgroundImage.slice(5, -2);
      const img = new Image();
      img.src = url;
      await img.decode();
      // Frames differ along the strip: the test picture moves.
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      const frame = (i) => [...g.getImageData(i * 96, 0, 96, c.height).data];
      const a = frame(0);
      const b = frame(9);
      let diff = 0;
      for (let i = 0; i < a.length; i += 1) diff += Math.abs(a[i] - b[i]);
      return { width: img.naturalWidth, diff: diff / a.length };
    }, pic.id);
    assert.equal(strip.width, 960);
    assert.ok(strip.diff > 2, `the first and last frames of the strip differ (${strip.diff})`);
    await page.locator(`.clip[data-clip-id="${snd.id}"] canvas.clip-wave`).waitFor({ timeout: 120000 });

    // Moving the picture moves its sound.
    await select(pic.id);
    await setField('start', '1');
    all = await clips();
    assert.deepEqual(all.map((c) => c.start), [1, 1]);

    // Splitting cuts both; the right halves are linked with each other.
    await page.evaluate(() => window.kovira.store.setPlayhead(4, 'key'));
    await page.click('#btn-split');
    all = await clips();
    assert.equal(all.length, 4);
    const rights = all.filter((c) => c.start === 4);
    assert.equal(rights.length, 2);
    assert.ok(rights[0].link && rights[0].link === rights[1].link && rights[0].link !== pic.link);
    assert.deepEqual(rights.map((c) => c.trimStart), [3, 3]);
    await undo();
    assert.equal((await clips()).length, 2);

    // Deleting the sound deletes the picture; undo brings both back.
    await select(snd.id);
    await page.click('#btn-delete-clip');
    assert.equal((await clips()).length, 0);
    await undo();
    assert.equal((await clips()).length, 2);

    // Unlinked, each moves alone.
    await select(snd.id);
    await page.click('#btn-unlink');
    await setField('start', '2');
    all = await clips();
    assert.deepEqual(all.map((c) => [c.track, c.start, c.link]), [['video', 1, ''], ['audio', 2, '']]);
    await undo();
    await undo();
    all = await clips();
    assert.ok(all.every((c) => c.link === pic.link && c.start === 1));
  });

  test('speed sets the clip length within its source and the clip shows its speed', async () => {
    const pic = (await clips()).find((c) => c.track === 'video');
    await select(pic.id);
    await setField('start', '0');
    await setField('speed', '2');
    let all = await clips();
    assert.deepEqual(all.map((c) => [c.speed, c.duration]), [[2, 5], [2, 5]], 'ten source seconds at speed 2 last five');
    assert.equal(await page.locator(`.clip[data-clip-id="${pic.id}"] .clip-speed`).textContent(), '2×');
    // Slower than the source holds stops at its end: from a trim of 8 s at speed 0.5, twice what is left.
    const length = (await project()).media[pic.mediaId].duration;
    await setField('trimStart', '8');
    await setField('speed', '0.5');
    all = await clips();
    const longest = Math.floor(((length - 8) / 0.5) * 30 + 1e-6) / 30;
    assert.deepEqual(all.map((c) => [c.speed, c.trimStart, c.duration]), [[0.5, 8, longest], [0.5, 8, longest]]);
    await setField('trimStart', '0');
    await setField('speed', '2');
    await setField('duration', '5');
    assert.deepEqual((await clips()).map((c) => c.duration), [5, 5]);
    // The video's own speed field is live: its kind comes from the finished record.
    assert.equal(await field('speed').isDisabled(), false);
  });

  test('the sound plays in the preview and the export holds it at its own level, at the sped-up length', async () => {
    const snd = (await clips()).find((c) => c.track === 'audio');
    await select(snd.id);
    await page.locator('#inspector input[data-field="volume"]').fill('50');
    await page.locator('#inspector input[data-field="volume"]').press('Enter');
    assert.equal((await clips()).find((c) => c.track === 'audio').volume, 0.5);

    await page.locator('#btn-start').click();
    await page.locator('#btn-play').click();
    await page.waitForFunction((id) => {
      const p = window.kovira.preview.players.get(id);
      return p && p.sound && !p.el.paused && p.el.currentTime > 0;
    }, snd.id, { timeout: 60000 });
    await page.locator('#btn-play').click();

    const before = await project();
    const file = await exportAt('640x360', 'Sped up');
    const info = probe(file);
    const picture = info.streams.find((s) => s.codec_type === 'video');
    assert.deepEqual([picture.width, picture.height], [640, 360]);
    assert.ok(Math.abs(Number(info.format.duration) - 5) < 0.15, `duration ${info.format.duration}`);
    assert.ok(info.streams.some((s) => s.codec_type === 'audio'), 'the export has the video\'s sound');
    const source = meanVolume(video, 1, 3);
    const exported = meanVolume(file, 0.5, 3);
    assert.ok(Math.abs(exported - (source - 6.02)) < 1.5, `level ${exported} dB against ${source} dB at 50 %`);
    assert.deepEqual(await project(), before, 'exporting leaves the project as it was');
  });

  test('an export at another size scales titles for that file only, again and again', async () => {
    await deselect();
    await page.evaluate(() => window.kovira.store.setPlayhead(1, 'key'));
    await page.click('#btn-add-text');
    await page.locator('#inspector .text-content').fill('Title');
    await page.locator('#inspector .text-content').press('Tab');
    await page.getByLabel('Background', { exact: true }).fill('#ffd000');
    await page.getByLabel('Background opacity', { exact: true }).fill('1');
    const before = await project();
    const text = before.tracks.flatMap((t) => t.clips).find((c) => c.kind === 'text');
    for (const round of [1, 2]) {
      const file = await exportAt('1280x720', `Title ${round}`);
      const k = 1280 / before.settings.width;
      const yellow = frameColour(file, 2, { x: Math.round(text.x * k + 4), y: Math.round((text.y + text.h / 2) * k - 3), w: 6, h: 6 });
      assert.ok(yellow[0] > 180 && yellow[1] > 150 && yellow[2] < 110, `title box colour ${yellow} in export ${round}`);
    }
    const after = await project();
    assert.deepEqual(after, before);
    assert.equal(after.settings.width, 1920);
    assert.equal(after.tracks.flatMap((t) => t.clips).find((c) => c.kind === 'text').text.size, text.text.size);
  });

  test('frame steps land on whole frames and the project frame and fitting are project settings', async () => {
    await deselect();
    await page.evaluate(() => window.kovira.store.setPlayhead(0, 'key'));
    await page.keyboard.press('Home');
    for (let i = 0; i < 30; i += 1) await page.keyboard.press('ArrowRight');
    assert.equal(await page.evaluate(() => window.kovira.store.playhead), 1);
    assert.match(await page.locator('#tl-time').textContent(), /^0:01\.00$/);
    await page.keyboard.press('t');
    const selected = await page.evaluate(() => window.kovira.store.selection.clipId);
    const added = (await clips()).find((c) => c.id === selected);
    assert.equal(added.kind, 'text');
    assert.equal(added.start, 1);
    // Every time in the project is a whole number of frames.
    const fps = (await project()).settings.fps;
    for (const c of await clips()) {
      for (const key of ['start', 'duration', 'trimStart', 'fadeIn', 'fadeOut', 'transitionDuration']) {
        assert.ok(Math.abs(c[key] * fps - Math.round(c[key] * fps)) < 1e-6, `${key} ${c[key]} of ${c.name}`);
      }
    }
    await undo();

    await deselect();
    await page.selectOption('#project-size', '1080x1080');
    await page.selectOption('#project-fit', 'fill');
    const p = await project();
    assert.deepEqual([p.settings.width, p.settings.height, p.settings.fitMode], [1080, 1080, 'fill']);
    const shape = await page.evaluate(() => {
      const c = document.getElementById('preview-canvas');
      return c.width / c.height;
    });
    assert.ok(Math.abs(shape - 1) < 0.02, `preview shape ${shape}`);
    await undo();
    await undo();
    assert.equal((await project()).settings.width, 1920);
  });

  test('the export dialog says before Export that more than 300 clips are too many', async () => {
    await page.evaluate(() => {
      const { store } = window.kovira;
      store.change('Many titles', (p) => {
        const track = p.tracks.find((t) => t.type === 'video');
        for (let i = 0; i < 301; i += 1) {
          track.clips.push({ ...structuredClone(track.clips[0]), id: `many-${i}`, link: '', start: 20 + i });
        }
      });
    });
    await page.click('#btn-export');
    const problem = page.locator('#export-problems .problem', { hasText: 'at most 300' });
    await problem.waitFor();
    assert.match(await problem.textContent(), /has 30[0-9] clips/);
    assert.equal(await page.locator('#export-start').isDisabled(), true);
    await page.click('#export-cancel');

    // Fit the timeline shows all of its length, however long.
    await page.evaluate(() => {
      window.kovira.store.change('Long', (p) => {
        p.tracks.find((t) => t.type === 'video').clips.at(-1).start = 2160;
      });
    });
    await page.click('#btn-zoom-fit');
    const fit = await page.evaluate(() => {
      const tl = window.kovira.timeline;
      const end = Math.max(...window.kovira.store.project.tracks.flatMap((t) => t.clips.map((c) => c.start + c.duration)));
      return { shown: end * tl.pps, room: tl.scroller.clientWidth - 232 };
    });
    assert.ok(fit.shown <= fit.room, `${fit.shown} px of ${fit.room}`);
    await undo();
    await undo();
  });
});
