// The project reader on damaged and foreign input, and the timeline
// document the page sends for export.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { buildDocument, clipLimitProblem, exportedClipCount, sizeProblem } from '../../workspace/Assets/js/export-doc.js';
import { newClip, newProject, normalizeProject } from '../../workspace/Assets/js/state.js';

const base = () => JSON.parse(JSON.stringify(newProject()));
const withClips = (...clips) => {
  const p = base();
  p.tracks[0].clips = clips;
  return p;
};

describe('project reader', () => {
  const refused = [
    ['nothing', null],
    ['a number', 7],
    ['an array', []],
    ['another format', { format: 'other', tracks: [] }],
    ['tracks that are no list', { format: 'kovira-project', tracks: {} }],
  ];
  for (const [name, raw] of refused) {
    test(`refuses ${name}`, () => assert.throws(() => normalizeProject(raw), { message: 'This file is not a Kovira project.' }));
  }
  test('refuses a project of a newer version', () => {
    assert.throws(() => normalizeProject({ ...base(), version: 99 }), /newer Kovira/);
  });

  const settings = [
    ['odd width', { width: 1281 }, { width: 1920 }],
    ['width too small', { width: 64 }, { width: 1920 }],
    ['height as text', { height: '720' }, { height: 720 }],
    ['frame rate beyond 60', { fps: 240 }, { fps: 60 }],
    ['frame rate not a number', { fps: 'fast' }, { fps: 30 }],
    ['fitting of another spelling', { fitMode: 'Fill' }, { fitMode: 'contain' }],
    ['fill fitting', { fitMode: 'fill' }, { fitMode: 'fill' }],
  ];
  for (const [name, given, want] of settings) {
    test(`settings: ${name}`, () => {
      const p = normalizeProject({ ...base(), settings: { ...base().settings, ...given } });
      for (const [k, v] of Object.entries(want)) assert.equal(p.settings[k], v);
    });
  }

  const clips = [
    ['negative start', { start: -4, duration: 2 }, { start: 0 }],
    ['times off the frame grid', { start: 1.01, duration: 2.0001, trimStart: 0.349 }, { start: 1, duration: 2, trimStart: 0.3333333333333333 }],
    ['speed beyond bounds', { speed: 40 }, { speed: 4 }],
    ['speed as text', { speed: '2' }, { speed: 2 }],
    ['volume below zero', { volume: -1 }, { volume: 0 }],
    ['a transition of another kind', { transition: 'wipe' }, { transition: 'cut' }],
    ['a box beyond twice the frame', { w: 99999 }, { w: 3840 }],
    ['a link is kept when both halves are there', { link: 'l-1' }, { link: 'l-1' }],
  ];
  for (const [name, given, want] of clips) {
    test(`clips: ${name}`, () => {
      const clip = { ...newClip({ width: 1920, height: 1080 }), mediaId: 'm', duration: 5, ...given };
      const p = normalizeProject(withClips(clip, { ...clip, id: 'other', start: 20 }));
      for (const [k, v] of Object.entries(want)) assert.equal(p.tracks[0].clips[0][k], v, k);
    });
  }

  test('drops clips that are not objects or last no frame, and tracks that are no objects', () => {
    const ok = { ...newClip({ width: 1920, height: 1080 }), duration: 1 };
    const raw = withClips(ok, null, 'clip', { ...ok, id: 'tiny', duration: 0.001 }, { ...ok, id: 'none', duration: 'long' });
    raw.tracks.push(null, 5);
    const p = normalizeProject(raw);
    assert.deepEqual(p.tracks[0].clips.map((c) => c.id), [ok.id]);
    assert.equal(p.tracks.length, 3);
  });

  test('a link whose other half is gone is dropped', () => {
    const clip = { ...newClip({ width: 1920, height: 1080 }), duration: 1, link: 'l-lonely' };
    assert.equal(normalizeProject(withClips(clip)).tracks[0].clips[0].link, '');
  });

  test('a text clip with a damaged text gets the default text', () => {
    const clip = { ...newClip({ width: 1920, height: 1080 }), kind: 'text', duration: 2, text: 'Hello', link: 'x' };
    const c = normalizeProject(withClips(clip)).tracks[0].clips[0];
    assert.equal(c.text.content, 'Your title');
    assert.equal(c.link, '');
  });
});

describe('export document', () => {
  const project = () => {
    const p = normalizeProject(base());
    p.tracks[0].clips.push(
      { ...newClip(p.settings), mediaId: 'v', start: 0, duration: 4, x: 0, y: 0, w: 1920, h: 1080 },
      { ...newClip(p.settings), kind: 'text', start: 1, duration: 2, x: 192, y: 778, w: 1536, h: 216, text: { content: 'T', size: 81 } },
    );
    p.tracks[1].clips.push({ ...newClip(p.settings), mediaId: 'a', start: 0.5, duration: 3, volume: 0.5 });
    return p;
  };

  const sizes = [
    // size, expected boxes of the video clip and of the title
    ['the project size', {}, [0, 0, 1920, 1080], [192, 778, 1536, 216]],
    ['a third of it', { width: 640, height: 360 }, [0, 0, 640, 360], [64, 259, 512, 72]],
    ['a square: contained with bars', { width: 1080, height: 1080 }, [0, 236, 1080, 608], [108, 674, 864, 122]],
    ['a taller frame', { width: 1080, height: 1920 }, [0, 656, 1080, 608], [108, 1094, 864, 122]],
  ];
  for (const [name, options, videoBox, titleBox] of sizes) {
    test(`at ${name} the composition is scaled and the project left alone`, () => {
      const p = project();
      const before = JSON.stringify(p);
      const doc = buildDocument(p, 'Film', options, () => 'data:image/png;base64,AA==');
      assert.equal(JSON.stringify(p), before);
      assert.deepEqual([doc.width, doc.height], [options.width ?? 1920, options.height ?? 1080]);
      const [v, t] = doc.tracks[0].clips;
      assert.deepEqual([v.x, v.y, v.w, v.h], videoBox);
      assert.deepEqual([t.x, t.y, t.w, t.h], titleBox);
      assert.equal(t.renderDataUrl, 'data:image/png;base64,AA==');
      assert.equal(t.mediaId, undefined);
      assert.equal(v.mediaId, 'v');
    });
  }

  test('carries the sound clips, the length, and the options', () => {
    const doc = buildDocument(project(), 'Film', { fps: 25, duckMusic: true });
    assert.equal(doc.duration, 4);
    assert.equal(doc.fps, 25);
    assert.equal(doc.duckMusic, true);
    assert.equal(doc.normalizeAudio, false);
    assert.equal(doc.fitMode, 'contain');
    assert.deepEqual(doc.tracks.map((t) => t.type), ['video', 'narration', 'music']);
    const [sound] = doc.tracks[1].clips;
    assert.deepEqual([sound.mediaId, sound.start, sound.duration, sound.volume], ['a', 0.5, 3, 0.5]);
  });

  test('sends every time as a whole number of frames', () => {
    const p = project();
    p.tracks[1].clips[0].start = 0.51234;
    p.tracks[1].clips[0].fadeIn = 0.0101;
    const [sound] = buildDocument(p, 'Film').tracks[1].clips;
    assert.deepEqual([sound.start, sound.fadeIn], [0.5, 0]);
  });

  const counts = [
    ['300 clips are fine', 300, {}, null],
    ['301 clips are too many', 301, {}, /has 301 clips; one export takes at most 300/],
    ['clips of a hidden track do not count', 301, { visible: false }, null],
  ];
  for (const [name, n, track, want] of counts) {
    test(name, () => {
      const p = normalizeProject(base());
      Object.assign(p.tracks[0], track);
      for (let i = 0; i < n; i += 1) p.tracks[0].clips.push({ ...newClip(p.settings), start: i, duration: 1 });
      const problem = clipLimitProblem(p);
      if (want) assert.match(problem, want);
      else assert.equal(problem, null);
    });
  }

  test('a solo sound track leaves the other sound tracks out of the count', () => {
    const p = normalizeProject(base());
    p.tracks[1].clips.push({ ...newClip(p.settings), duration: 1 });
    p.tracks[2].clips.push({ ...newClip(p.settings), duration: 1 }, { ...newClip(p.settings), start: 1, duration: 1 });
    p.tracks[1].solo = true;
    assert.equal(exportedClipCount(p), 1);
  });

  const frames = [
    [[1920, 1080], null],
    [[128, 128], null],
    [[1921, 1080], /even output size/],
    [[3842, 2160], /even output size/],
    [[126, 300], /even output size/],
    [[1280.5, 720], /even output size/],
  ];
  for (const [[w, h], want] of frames) {
    test(`frame size ${w}×${h}`, () => {
      if (want) assert.match(sizeProblem(w, h), want);
      else assert.equal(sizeProblem(w, h), null);
    });
  }
});
