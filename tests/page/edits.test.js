// The page's edit operations on a project: move, trim, split, speed, link
// and unlink, delete, and undo and redo through the store.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  deleteClip,
  moveClip,
  onFrame,
  placeMedia,
  setFrameRate,
  setSpeed,
  splitClip,
  trimClip,
  unlinkClip,
} from '../../workspace/Assets/js/edits.js';
import { Store, findClip, newProject } from '../../workspace/Assets/js/state.js';

const VIDEO = { id: 'v1', name: 'Talk.mp4', type: 'video', hasAudio: true, duration: 10.018 };
const SILENT = { id: 'v2', name: 'Silent.mp4', type: 'video', hasAudio: false, duration: 6 };
const PICTURE = { id: 'p1', name: 'Card.png', type: 'image', hasAudio: false, duration: 5 };
const SOUND = { id: 'a1', name: 'Tone.wav', type: 'audio', hasAudio: true, duration: 3 };

/** A project with one item placed at `start` on the first video track. */
function withClip(record, start = 0) {
  const p = newProject();
  const id = placeMedia(p, record, { trackId: p.tracks[0].id, start });
  return { p, id };
}
const all = (p) => p.tracks.flatMap((t) => t.clips.map((c) => ({ ...c, track: t.type })));
const timing = (p) => all(p).map((c) => [c.track, c.start, c.duration, c.trimStart, c.speed]);
const everyTimeOnFrame = (p) =>
  all(p).every((c) => ['start', 'duration', 'trimStart', 'fadeIn', 'fadeOut', 'transitionDuration'].every((k) => onFrame(c[k], p.settings.fps)));

describe('placing media', () => {
  const cases = [
    { name: 'a video with sound brings a linked sound clip', record: VIDEO, clips: [['video', 0.5, 10]], sound: true },
    { name: 'a silent video comes alone', record: SILENT, clips: [['video', 0.5, 6]], sound: false },
    { name: 'a picture lasts five seconds', record: PICTURE, clips: [['video', 0.5, 5]], sound: false },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const { p, id } = withClip(c.record, 0.51);
      const list = all(p);
      assert.equal(list.length, c.sound ? 2 : 1);
      assert.deepEqual(list.filter((x) => x.track === 'video').map((x) => [x.track, x.start, x.duration]), c.clips);
      if (c.sound) {
        const [pic, snd] = list;
        assert.equal(pic.id, id);
        assert.equal(snd.track, 'audio');
        assert.ok(pic.link && pic.link === snd.link);
        assert.deepEqual([snd.mediaId, snd.start, snd.duration], [pic.mediaId, pic.start, pic.duration]);
      } else assert.equal(list[0].link, '');
      assert.ok(everyTimeOnFrame(p));
    });
  }

  test('the linked sound goes to a new audio track when the audio tracks are busy there', () => {
    const { p } = withClip(VIDEO, 0);
    placeMedia(p, VIDEO, { trackId: p.tracks[0].id, start: 2 });
    const audio = p.tracks.filter((t) => t.type === 'audio');
    assert.deepEqual(audio.map((t) => t.clips.map((c) => c.start)), [[0], [2]]);
  });
});

describe('timing edits', () => {
  // Each case: an edit of the video clip of a linked pair, and the timing
  // both clips have afterwards.
  const cases = [
    { name: 'move', edit: (p, id) => moveClip(p, id, 2.01), want: [2, 10, 0, 1] },
    { name: 'move below zero stops at zero', edit: (p, id) => moveClip(p, id, -3), want: [0, 10, 0, 1] },
    { name: 'trim the end', edit: (p, id) => trimClip(p, id, 'right', 4, VIDEO), want: [0, 4, 0, 1] },
    { name: 'trim the end past the source stops at its end', edit: (p, id) => trimClip(p, id, 'right', 30, VIDEO), want: [0, 10, 0, 1] },
    { name: 'trim the start moves the trim point', edit: (p, id) => trimClip(p, id, 'left', 1.5, VIDEO), want: [1.5, 8.5, 1.5, 1] },
    { name: 'trim the start before the source stops at its start', edit: (p, id) => trimClip(p, id, 'left', -2, VIDEO), want: [0, 10, 0, 1] },
    { name: 'speed 2 halves the length', edit: (p, id) => setSpeed(p, id, 2, VIDEO), want: [0, 5, 0, 2] },
    { name: 'speed 0.5 is limited by what the source holds', edit: (p, id) => setSpeed(p, id, 0.5, VIDEO), want: [0, 20, 0, 0.5] },
    { name: 'speed beyond 4 is held at 4', edit: (p, id) => setSpeed(p, id, 9, VIDEO), want: [0, 2.5, 0, 4] },
    {
      name: 'a slower speed after a trim stops at the source end',
      edit: (p, id) => {
        trimClip(p, id, 'left', 8, VIDEO);
        setSpeed(p, id, 0.5, VIDEO);
      },
      want: [8, 4, 8, 0.5],
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const { p, id } = withClip(VIDEO);
      c.edit(p, id);
      const [start, duration, trimStart, speed] = c.want;
      assert.deepEqual(timing(p), [['video', start, duration, trimStart, speed], ['audio', start, duration, trimStart, speed]]);
      assert.ok(everyTimeOnFrame(p));
    });
  }

  test('a still keeps its length at any speed and moves no trim point', () => {
    const { p, id } = withClip(PICTURE);
    setSpeed(p, id, 2, PICTURE);
    trimClip(p, id, 'left', 1, PICTURE);
    trimClip(p, id, 'right', 60, PICTURE);
    assert.deepEqual(timing(p), [['video', 1, 59, 0, 1]]);
  });

  test('a sound clip of its own follows its speed too', () => {
    const p = newProject();
    const id = placeMedia(p, SOUND, { trackId: p.tracks[1].id, start: 0 });
    setSpeed(p, id, 1.5, SOUND);
    assert.deepEqual(timing(p), [['narration', 0, 2, 0, 1.5]]);
  });
});

describe('split, delete, unlink', () => {
  test('a split cuts both clips; the right halves are linked with each other', () => {
    const { p, id } = withClip(VIDEO);
    setSpeed(p, id, 2, VIDEO);
    const right = splitClip(p, id, 2);
    assert.ok(right);
    assert.deepEqual(timing(p).sort(), [
      ['audio', 0, 2, 0, 2],
      ['audio', 2, 3, 4, 2],
      ['video', 0, 2, 0, 2],
      ['video', 2, 3, 4, 2],
    ]);
    const left = findClip(p, id).clip;
    const r = findClip(p, right).clip;
    const links = all(p).map((c) => c.link);
    assert.equal(links.filter((l) => l === left.link).length, 2);
    assert.equal(links.filter((l) => l === r.link).length, 2);
    assert.notEqual(left.link, r.link);
  });

  const outside = [
    ['at its start', 0],
    ['before the shortest length', 0.05],
    ['at its end', 10],
    ['beyond it', 12],
  ];
  for (const [name, t] of outside) {
    test(`no split ${name}`, () => {
      const { p, id } = withClip(VIDEO);
      assert.equal(splitClip(p, id, t), null);
      assert.equal(all(p).length, 2);
    });
  }

  test('deleting either half deletes both; unlinked, each goes alone', () => {
    for (const which of ['video', 'audio']) {
      const { p } = withClip(VIDEO);
      deleteClip(p, all(p).find((c) => c.track === which).id);
      assert.equal(all(p).length, 0);
    }
    const { p, id } = withClip(VIDEO);
    unlinkClip(p, id);
    assert.deepEqual(all(p).map((c) => c.link), ['', '']);
    moveClip(p, id, 3);
    assert.deepEqual(timing(p).map((x) => x[1]), [3, 0]);
    deleteClip(p, id);
    assert.deepEqual(all(p).map((c) => c.track), ['audio']);
  });

  test('a new frame rate puts every time on its frames', () => {
    const { p, id } = withClip(VIDEO);
    setSpeed(p, id, 3, VIDEO);
    setFrameRate(p, 24);
    assert.ok(everyTimeOnFrame(p));
    assert.equal(p.settings.fps, 24);
  });
});

describe('undo and redo', () => {
  test('each edit is one step back and forth, a drag in progress included', () => {
    const { p, id } = withClip(VIDEO);
    const store = new Store(p);
    const heard = [];
    store.addEventListener('change', (e) => heard.push(e.detail));
    const states = [JSON.stringify(store.project)];
    store.change('Speed', (q) => setSpeed(q, id, 2, VIDEO));
    states.push(JSON.stringify(store.project));
    store.live((q) => moveClip(q, id, 1), { clips: [id] });
    store.live((q) => moveClip(q, id, 3), { clips: [id] });
    assert.deepEqual(heard.at(-1), { clips: [id], live: true });
    store.commit('Move clip');
    states.push(JSON.stringify(store.project));
    assert.equal(store.undoStack.length, 2);
    store.undo();
    assert.equal(JSON.stringify(store.project), states[1]);
    store.undo();
    assert.equal(JSON.stringify(store.project), states[0]);
    assert.equal(store.canUndo, false);
    store.redo();
    store.redo();
    assert.equal(JSON.stringify(store.project), states[2]);
    assert.equal(store.canRedo, false);
  });

  test('an edit that changes nothing leaves no step; a cancelled drag restores the project', () => {
    const { p, id } = withClip(VIDEO);
    const store = new Store(p);
    const before = JSON.stringify(store.project);
    assert.equal(store.change('Nothing', (q) => moveClip(q, id, 0)), false);
    store.live((q) => moveClip(q, id, 4));
    store.cancelLive();
    assert.equal(JSON.stringify(store.project), before);
    assert.equal(store.undoStack.length, 0);
  });

  test('the playhead stands on whole frames', () => {
    const store = new Store(withClip(VIDEO).p);
    for (let i = 0; i < 30; i += 1) store.setPlayhead(store.playhead + 1 / 30);
    assert.equal(store.playhead, 1);
    store.setPlayhead(2.0101);
    assert.equal(store.playhead, 2);
  });
});
