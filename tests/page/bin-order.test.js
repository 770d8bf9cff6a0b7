// The bin's search, type filter and sort.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { binOrder } from '../../workspace/Assets/js/bin-order.js';

const records = [
  { id: '1', name: 'Clip 10.mp4', type: 'video', duration: 12, createdAt: '2026-01-02T10:00:00Z' },
  { id: '2', name: 'clip 9.mp4', type: 'video', duration: 3, createdAt: '2026-01-03T10:00:00Z' },
  { id: '3', name: 'Voice.wav', type: 'audio', duration: 30, createdAt: '2026-01-01T10:00:00Z' },
  { id: '4', name: 'Card.png', type: 'image', duration: 5, createdAt: '2026-01-03T10:00:00Z' },
];

const cases = [
  ['newest first, names breaking ties', {}, ['Card.png', 'clip 9.mp4', 'Clip 10.mp4', 'Voice.wav']],
  ['by name, numbers in order and case aside', { sort: 'name' }, ['Card.png', 'clip 9.mp4', 'Clip 10.mp4', 'Voice.wav']],
  ['longest first', { sort: 'duration' }, ['Voice.wav', 'Clip 10.mp4', 'Card.png', 'clip 9.mp4']],
  ['videos only', { type: 'video', sort: 'name' }, ['clip 9.mp4', 'Clip 10.mp4']],
  ['search in any case, every word', { search: '  CLIP 1 ' }, ['Clip 10.mp4']],
  ['search and type that match nothing', { search: 'clip', type: 'audio' }, []],
  ['an unknown sort is newest first', { sort: 'colour' }, ['Card.png', 'clip 9.mp4', 'Clip 10.mp4', 'Voice.wav']],
];

test('bin order', () => {
  for (const [name, options, want] of cases) {
    assert.deepEqual(binOrder([...records], options).map((m) => m.name), want, name);
  }
});
