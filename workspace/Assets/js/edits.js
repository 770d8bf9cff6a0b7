// Edit operations on a project, free of the page: times kept on whole
// frames, a clip's length following its speed, and a video's own sound
// kept as a linked audio clip that follows every timing edit of its picture.
// The timeline and the inspector call these inside a store edit; node's test
// runner loads them as they are.

import { TRACK_KINDS, clipEnd, findClip, findTrack, floorFrame, isAudioTrack, isVisualTrack, minLength, newClip, newTrack, toFrame } from './state.js';

export { floorFrame, minLength, onFrame, toFrame } from './state.js';
import { uid } from './ui.js';

/** Seconds of its source a media clip may show from its trim point on. */
export function sourceLeft(clip, media) {
  if (clip.kind === 'text' || media?.type === 'image' || !(media?.duration > 0)) return Infinity;
  return Math.max(0, media.duration - clip.trimStart);
}

/** The longest a clip may last at a speed, within what its source holds. */
export function maxLength(clip, media, speed, fps) {
  const left = sourceLeft(clip, media);
  return left === Infinity ? Infinity : Math.max(minLength(fps), floorFrame(left / speed, fps));
}

/** The clips linked with `clipId` (its picture or its sound), without it. */
export function partners(project, clipId) {
  const found = findClip(project, clipId);
  if (!found || !found.clip.link) return [];
  const out = [];
  for (const t of project.tracks) for (const c of t.clips) if (c.link === found.clip.link && c.id !== clipId) out.push(c);
  return out;
}

/** Copies a clip's timing to its linked clips. */
export function syncLinked(project, clipId) {
  const found = findClip(project, clipId);
  if (!found) return;
  for (const c of partners(project, clipId)) {
    c.start = found.clip.start;
    c.duration = found.clip.duration;
    c.trimStart = found.clip.trimStart;
    c.speed = found.clip.speed;
  }
}

/** Puts every time of every clip on a whole frame. */
export function quantizeProject(project) {
  const fps = project.settings.fps;
  for (const t of project.tracks) {
    for (const c of t.clips) {
      c.start = toFrame(c.start, fps);
      c.duration = Math.max(minLength(fps), toFrame(c.duration, fps));
      c.trimStart = toFrame(c.trimStart, fps);
      c.fadeIn = toFrame(c.fadeIn, fps);
      c.fadeOut = toFrame(c.fadeOut, fps);
      c.transitionDuration = toFrame(c.transitionDuration, fps);
    }
  }
}

/** Moves a clip (and its linked clips) to start at `start`. */
export function moveClip(project, clipId, start) {
  const found = findClip(project, clipId);
  if (!found) return;
  found.clip.start = toFrame(start, project.settings.fps);
  syncLinked(project, clipId);
}

/**
 * Trims one edge of a clip to the timeline time `at`: the left edge moves
 * the trim point along (not for stills), the right edge stops where the
 * source ends. Linked clips follow.
 */
export function trimClip(project, clipId, edge, at, media) {
  const found = findClip(project, clipId);
  if (!found) return;
  const fps = project.settings.fps;
  const c = found.clip;
  const min = minLength(fps);
  const still = sourceLeft({ ...c, trimStart: 0 }, media) === Infinity;
  if (edge === 'left') {
    const end = c.start + c.duration;
    const earliest = still ? 0 : Math.max(0, c.start - c.trimStart / c.speed);
    const start = Math.min(Math.max(toFrame(at, fps), Math.ceil(earliest * fps - 1e-6) / fps), toFrame(end - min, fps));
    if (!still) c.trimStart = toFrame(Math.max(0, c.trimStart + (start - c.start) * c.speed), fps);
    c.duration = toFrame(end - start, fps);
    c.start = start;
  } else {
    const longest = maxLength(c, media, c.speed, fps);
    c.duration = Math.min(Math.max(toFrame(at - c.start, fps), min), longest);
  }
  syncLinked(project, clipId);
}

/**
 * Changes a clip's speed: it keeps showing the same stretch of its source,
 * so its length changes by the inverse, within what the source holds.
 */
export function setSpeed(project, clipId, speed, media) {
  const found = findClip(project, clipId);
  if (!found) return;
  const fps = project.settings.fps;
  const c = found.clip;
  if (c.kind === 'text' || media?.type === 'image') return;
  const s = Math.min(4, Math.max(0.25, Number(speed) || 1));
  const span = c.duration * c.speed;
  c.speed = s;
  c.duration = Math.min(Math.max(minLength(fps), toFrame(span / s, fps)), maxLength(c, media, s, fps));
  syncLinked(project, clipId);
}

/**
 * Splits a clip and its linked clips at timeline time `t`; the right halves
 * are linked with each other. Returns the id of the dragged clip's right half,
 * or null when `t` is not inside the clip.
 */
export function splitClip(project, clipId, t, still = false) {
  const found = findClip(project, clipId);
  if (!found) return null;
  const fps = project.settings.fps;
  const at = toFrame(t, fps);
  const min = minLength(fps);
  const c = found.clip;
  if (at < c.start + min || at > clipEnd(c) - min) return null;
  const group = [c, ...partners(project, clipId)];
  const link = c.link ? uid('l') : '';
  let rightId = null;
  for (const left of group) {
    const track = project.tracks.find((tr) => tr.clips.includes(left));
    const cut = at - left.start;
    const right = {
      ...structuredClone(left),
      id: uid('c'),
      link,
      start: at,
      duration: toFrame(left.duration - cut, fps),
      trimStart: still && left === c ? left.trimStart : toFrame(left.trimStart + cut * left.speed, fps),
      fadeIn: 0,
    };
    left.duration = toFrame(cut, fps);
    left.fadeOut = 0;
    track.clips.push(right);
    if (left === c) rightId = right.id;
  }
  return rightId;
}

/** Deletes a clip together with its linked clips. */
export function deleteClip(project, clipId) {
  const ids = new Set([clipId, ...partners(project, clipId).map((c) => c.id)]);
  for (const t of project.tracks) t.clips = t.clips.filter((c) => !ids.has(c.id));
}

/** Ends the link between a clip and its partners; each is edited alone afterwards. */
export function unlinkClip(project, clipId) {
  const group = [findClip(project, clipId)?.clip, ...partners(project, clipId)].filter(Boolean);
  for (const c of group) c.link = '';
}

/** Whether a media record is a video that carries its own sound. */
export const hasOwnSound = (record) => record?.type === 'video' && record.hasAudio === true;

/**
 * Places a media record: its clip on `trackId` (or a new track of `kind`)
 * at `start`, and for a video with sound on a visual track a linked sound
 * clip on the first audio track free over that time (or a new one).
 * Returns the new clip's id.
 */
export function placeMedia(project, record, { trackId, newTrackKind, start }) {
  const fps = project.settings.fps;
  const at = toFrame(start, fps);
  const length = record.type === 'image' ? 5 : Math.max(minLength(fps), floorFrame(Number(record.duration) || 5, fps));
  let track = trackId ? findTrack(project, trackId) : null;
  if (!track) {
    const kind = newTrackKind ?? (record.type === 'audio' ? 'audio' : 'video');
    track = newTrack(kind, `${TRACK_KINDS[kind].label} ${project.tracks.filter((t) => t.type === kind).length + 1}`);
    if (isVisualTrack(track)) {
      const lastVisual = project.tracks.map((t) => isVisualTrack(t)).lastIndexOf(true);
      project.tracks.splice(lastVisual + 1, 0, track);
    } else project.tracks.push(track);
  }
  const link = isVisualTrack(track) && hasOwnSound(record) ? uid('l') : '';
  const clip = newClip(project.settings, { mediaId: record.id, name: record.name, start: at, duration: length, link });
  track.clips.push(clip);
  project.media[record.id] = { ...record };
  if (link) {
    const free = (t) => t.type === 'audio' && !t.clips.some((c) => c.start < at + length && clipEnd(c) > at);
    let sound = project.tracks.find(free);
    if (!sound) {
      sound = newTrack('audio', `Audio ${project.tracks.filter((t) => t.type === 'audio').length + 1}`);
      project.tracks.push(sound);
    }
    sound.clips.push(newClip(project.settings, { mediaId: record.id, name: record.name, start: at, duration: length, link }));
  }
  return clip.id;
}

/** Whether a clip of an audio track plays the sound of a video. */
export const isLinkedSound = (track, clip) => isAudioTrack(track) && Boolean(clip.link);

/** Sets the project's frame: every box and title is scaled to the new size. */
export function setFrame(project, W, H) {
  const { width: oldW, height: oldH } = project.settings;
  if (oldW === W && oldH === H) return;
  const sx = W / oldW;
  const sy = H / oldH;
  for (const track of project.tracks) {
    if (!isVisualTrack(track)) continue;
    for (const c of track.clips) {
      c.x = Math.round(c.x * sx);
      c.y = Math.round(c.y * sy);
      c.w = Math.max(2, Math.min(2 * W, Math.round(c.w * sx)));
      c.h = Math.max(2, Math.min(2 * H, Math.round(c.h * sy)));
      if (c.text) c.text.size = Math.max(6, Math.round(c.text.size * Math.min(sx, sy)));
    }
  }
  project.settings.width = W;
  project.settings.height = H;
}

/** Sets the project's frame rate and puts every time on its frames. */
export function setFrameRate(project, fps) {
  project.settings.fps = fps;
  quantizeProject(project);
}
