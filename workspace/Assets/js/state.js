// The project model (tracks of clips, output settings) and the store that
// holds it: every edit goes through `change` or `live`/`commit`, which keep
// the undo and redo history, and listeners hear about it through events.

import { clamp, uid } from './ui.js';

export const PROJECT_FORMAT = 'kovira-project';
export const PROJECT_VERSION = 1;

/** Track kinds: one visual kind and the three sound buses. */
export const TRACK_KINDS = {
  video: { label: 'Video', visual: true },
  audio: { label: 'Audio', visual: false },
  narration: { label: 'Narration', visual: false },
  music: { label: 'Music', visual: false },
};

export const TRANSITIONS = [
  { value: 'cut', label: 'Cut' },
  { value: 'cross', label: 'Cross dissolve' },
  { value: 'white', label: 'Fade through white' },
  { value: 'black', label: 'Fade through black' },
];

export const FONTS = [
  { value: 'system-ui, sans-serif', label: 'Sans' },
  { value: 'Georgia, "DejaVu Serif", serif', label: 'Serif' },
  { value: '"DejaVu Sans Mono", monospace', label: 'Mono' },
  { value: '"DejaVu Sans Condensed", "Arial Narrow", sans-serif', label: 'Condensed' },
  { value: '"Comic Neue", "Comic Sans MS", cursive', label: 'Handwritten' },
];

export const MIN_CLIP = 0.1;
export const MAX_TIMELINE = 7200;

/** The nearest whole frame at `fps`, as seconds; never below 0. */
export function toFrame(t, fps) {
  const n = Math.round((Number(t) || 0) * fps);
  return Math.max(0, n) / fps;
}

/** The whole frame at or below `t` (a length that must not exceed `t`). */
export function floorFrame(t, fps) {
  const n = Math.floor((Number(t) || 0) * fps + 1e-6);
  return Math.max(0, n) / fps;
}

/** Whether `t` lies on a whole frame at `fps`. */
export function onFrame(t, fps) {
  return Math.abs(t * fps - Math.round(t * fps)) < 1e-6;
}

/** The shortest clip the timeline keeps: MIN_CLIP rounded up to a frame. */
export function minLength(fps) {
  return Math.ceil(MIN_CLIP * fps - 1e-6) / fps;
}


export const isAudioTrack = (track) => track && track.type !== 'video' && track.type in TRACK_KINDS;
export const isVisualTrack = (track) => track && !isAudioTrack(track);

export function newTrack(type, name) {
  return { id: uid('t'), type, name: name ?? TRACK_KINDS[type].label, solo: false, muted: false, visible: true, clips: [] };
}

export function defaultSettings() {
  return { width: 1920, height: 1080, fps: 30, fitMode: 'contain', duckMusic: false, normalizeAudio: false };
}

export function newProject() {
  return {
    format: PROJECT_FORMAT,
    version: PROJECT_VERSION,
    name: 'Untitled project',
    settings: defaultSettings(),
    tracks: [newTrack('video', 'Video 1'), newTrack('narration', 'Narration'), newTrack('music', 'Music')],
    media: {},
  };
}

export function defaultText() {
  return {
    content: 'Your title',
    font: FONTS[0].value,
    size: 96,
    color: '#ffffff',
    bold: true,
    italic: false,
    align: 'center',
    background: '#000000',
    backgroundOpacity: 0.55,
  };
}

/** A clip with every value the renderer reads, at its neutral default. */
export function newClip(settings, fields = {}) {
  return {
    id: uid('c'),
    kind: 'media',
    mediaId: '',
    name: '',
    start: 0,
    duration: 5,
    trimStart: 0,
    speed: 1,
    volume: 1,
    fadeIn: 0,
    fadeOut: 0,
    muted: false,
    x: 0,
    y: 0,
    w: settings.width,
    h: settings.height,
    opacity: 1,
    rotation: 0,
    transition: 'cut',
    transitionDuration: 0,
    text: null,
    link: '',
    ...fields,
  };
}

export function clipEnd(clip) {
  return clip.start + clip.duration;
}

/** Length of the timeline: the end of its last clip. */
export function projectDuration(project) {
  let end = 0;
  for (const t of project.tracks) for (const c of t.clips) end = Math.max(end, clipEnd(c));
  return end;
}

export function findClip(project, clipId) {
  for (let ti = 0; ti < project.tracks.length; ti += 1) {
    const track = project.tracks[ti];
    const ci = track.clips.findIndex((c) => c.id === clipId);
    if (ci >= 0) return { track, clip: track.clips[ci], trackIndex: ti, clipIndex: ci };
  }
  return null;
}

export function findTrack(project, trackId) {
  return project.tracks.find((t) => t.id === trackId) ?? null;
}

/** Whether a clip's source is a picture without time of its own. */
export function isStill(clip, media) {
  return clip.kind === 'text' || media?.type === 'image';
}

/** Which track kinds accept a media record. */
export function acceptsMedia(track, media) {
  if (!track || !media) return false;
  if (isVisualTrack(track)) return media.type === 'image' || media.type === 'video';
  return media.hasAudio === true || media.type === 'audio';
}

function num(v, fallback) {
  const n = typeof v === 'string' ? Number(v) : v;
  return typeof n === 'number' && Number.isFinite(n) ? n : fallback;
}
const str = (v, fallback = '') => (typeof v === 'string' ? v : fallback);
const bool = (v, fallback) => (typeof v === 'boolean' ? v : fallback);

/** Brings any stored or opened project into the current form, or throws. */
export function normalizeProject(raw) {
  if (!raw || typeof raw !== 'object' || raw.format !== PROJECT_FORMAT || !Array.isArray(raw.tracks)) {
    throw new Error('This file is not a Kovira project.');
  }
  if (num(raw.version, 0) > PROJECT_VERSION) {
    throw new Error('This project was saved by a newer Kovira. Update Kovira to open it.');
  }
  const base = defaultSettings();
  const s = raw.settings ?? {};
  const even = (v, lo, hi, d) => {
    const n = Math.trunc(num(v, d));
    return n >= lo && n <= hi && n % 2 === 0 ? n : d;
  };
  const settings = {
    width: even(s.width, 128, 3840, base.width),
    height: even(s.height, 128, 2160, base.height),
    fps: clamp(Math.trunc(num(s.fps, base.fps)), 15, 60),
    fitMode: s.fitMode === 'fill' ? 'fill' : 'contain',
    duckMusic: bool(s.duckMusic, false),
    normalizeAudio: bool(s.normalizeAudio, false),
  };
  const tracks = raw.tracks
    .filter((t) => t && typeof t === 'object')
    .map((t) => {
      const type = t.type in TRACK_KINDS ? t.type : 'video';
      const track = { ...newTrack(type, str(t.name, TRACK_KINDS[type].label)), id: str(t.id) || uid('t') };
      track.solo = bool(t.solo, false);
      track.muted = bool(t.muted, false);
      track.visible = bool(t.visible, true);
      track.clips = (Array.isArray(t.clips) ? t.clips : [])
        .filter((c) => c && typeof c === 'object')
        .map((c) => normalizeClip(c, settings))
        .filter((c) => c.duration > 0);
      return track;
    });
  // A link needs both halves: a clip whose partner is gone is edited alone.
  const links = new Map();
  for (const t of tracks) for (const c of t.clips) if (c.link) links.set(c.link, (links.get(c.link) ?? 0) + 1);
  for (const t of tracks) for (const c of t.clips) if (c.link && links.get(c.link) < 2) c.link = '';
  const media = {};
  if (raw.media && typeof raw.media === 'object') {
    for (const [id, rec] of Object.entries(raw.media)) if (rec && typeof rec === 'object') media[id] = rec;
  }
  return {
    format: PROJECT_FORMAT,
    version: PROJECT_VERSION,
    name: str(raw.name, 'Untitled project') || 'Untitled project',
    settings,
    tracks,
    media,
  };
}

function normalizeClip(c, settings) {
  const d = newClip(settings);
  const clip = {
    ...d,
    id: str(c.id) || d.id,
    kind: c.kind === 'text' ? 'text' : 'media',
    mediaId: str(c.mediaId),
    name: str(c.name),
    start: toFrame(num(c.start, 0), settings.fps),
    duration: toFrame(num(c.duration, 0), settings.fps),
    trimStart: toFrame(num(c.trimStart, 0), settings.fps),
    speed: clamp(num(c.speed, 1), 0.25, 4),
    volume: clamp(num(c.volume, 1), 0, 2),
    fadeIn: toFrame(num(c.fadeIn, 0), settings.fps),
    fadeOut: toFrame(num(c.fadeOut, 0), settings.fps),
    muted: bool(c.muted, false),
    x: num(c.x, 0),
    y: num(c.y, 0),
    w: clamp(num(c.w, settings.width), 2, settings.width * 2),
    h: clamp(num(c.h, settings.height), 2, settings.height * 2),
    opacity: clamp(num(c.opacity, 1), 0, 1),
    rotation: num(c.rotation, 0),
    transition: TRANSITIONS.some((t) => t.value === c.transition) ? c.transition : 'cut',
    transitionDuration: toFrame(num(c.transitionDuration, 0), settings.fps),
    text: null,
    link: c.kind === 'text' ? '' : str(c.link),
  };
  if (clip.kind === 'text') {
    const t = c.text && typeof c.text === 'object' ? c.text : {};
    const dt = defaultText();
    clip.text = {
      content: str(t.content, dt.content),
      font: str(t.font, dt.font) || dt.font,
      size: clamp(num(t.size, dt.size), 6, 600),
      color: str(t.color, dt.color) || dt.color,
      bold: bool(t.bold, dt.bold),
      italic: bool(t.italic, dt.italic),
      align: ['left', 'center', 'right'].includes(t.align) ? t.align : dt.align,
      background: str(t.background, dt.background) || dt.background,
      backgroundOpacity: clamp(num(t.backgroundOpacity, dt.backgroundOpacity), 0, 1),
    };
  }
  return clip;
}

function sortClips(project) {
  for (const t of project.tracks) t.clips.sort((a, b) => a.start - b.start);
}

const HISTORY_LIMIT = 200;

/**
 * Holds the project, the selection and the playhead. Events: "change"
 * (project edited; detail.live during a drag), "select", "playhead".
 */
export class Store extends EventTarget {
  constructor(project) {
    super();
    this.project = project;
    this.undoStack = [];
    this.redoStack = [];
    this.pending = null;
    this.selection = { clipId: null, trackId: project.tracks[0]?.id ?? null };
    this.playhead = 0;
  }

  emit(type, detail = {}) {
    // Node 18 (Debian 12), where the page's logic is unit tested, has no global CustomEvent.
    const event = typeof CustomEvent === 'function' ? new CustomEvent(type, { detail }) : Object.assign(new Event(type), { detail });
    this.dispatchEvent(event);
  }

  get settings() {
    return this.project.settings;
  }

  /** One undoable edit: `fn` mutates the project in place. */
  change(label, fn) {
    this.commit();
    const before = JSON.stringify(this.project);
    fn(this.project);
    sortClips(this.project);
    if (JSON.stringify(this.project) === before) return false;
    this.pushUndo(label, before);
    this.fixSelection();
    this.emit('change', { label });
    return true;
  }

  /** An edit in progress (a drag, a slider): recorded once `commit` is called. */
  live(fn, detail = {}) {
    if (!this.pending) this.pending = { state: JSON.stringify(this.project) };
    fn(this.project);
    this.emit('change', { ...detail, live: true });
  }

  commit(label = 'Edit') {
    if (!this.pending) return;
    const { state } = this.pending;
    this.pending = null;
    sortClips(this.project);
    if (JSON.stringify(this.project) !== state) {
      this.pushUndo(label, state);
      this.emit('change', { label });
    }
  }

  /** Drops an edit in progress, restoring the project from before it. */
  cancelLive() {
    if (!this.pending) return;
    this.project = JSON.parse(this.pending.state);
    this.pending = null;
    this.emit('change', { label: 'Cancel' });
  }

  pushUndo(label, state) {
    this.undoStack.push({ label, state });
    if (this.undoStack.length > HISTORY_LIMIT) this.undoStack.shift();
    this.redoStack = [];
  }

  get canUndo() {
    return this.undoStack.length > 0 || this.pending !== null;
  }

  get canRedo() {
    return this.redoStack.length > 0;
  }

  undo() {
    this.commit();
    const step = this.undoStack.pop();
    if (!step) return;
    this.redoStack.push({ label: step.label, state: JSON.stringify(this.project) });
    this.project = JSON.parse(step.state);
    this.fixSelection();
    this.emit('change', { label: `Undo ${step.label}`, history: true });
  }

  redo() {
    this.commit();
    const step = this.redoStack.pop();
    if (!step) return;
    this.undoStack.push({ label: step.label, state: JSON.stringify(this.project) });
    this.project = JSON.parse(step.state);
    this.fixSelection();
    this.emit('change', { label: `Redo ${step.label}`, history: true });
  }

  /** Loads another project (opened file, new project); history starts afresh. */
  replace(project) {
    this.pending = null;
    this.project = project;
    this.undoStack = [];
    this.redoStack = [];
    this.selection = { clipId: null, trackId: project.tracks[0]?.id ?? null };
    this.playhead = 0;
    this.emit('change', { label: 'Open', replaced: true });
    this.emit('select');
    this.emit('playhead');
  }

  fixSelection() {
    const { clipId, trackId } = this.selection;
    let changed = false;
    if (clipId && !findClip(this.project, clipId)) {
      this.selection.clipId = null;
      changed = true;
    }
    if (trackId && !findTrack(this.project, trackId)) {
      this.selection.trackId = this.project.tracks[0]?.id ?? null;
      changed = true;
    }
    if (changed) this.emit('select');
  }

  select(clipId, trackId) {
    const found = clipId ? findClip(this.project, clipId) : null;
    this.selection = { clipId: found ? clipId : null, trackId: found ? found.track.id : (trackId ?? this.selection.trackId) };
    this.emit('select');
  }

  get selectedClip() {
    return this.selection.clipId ? findClip(this.project, this.selection.clipId) : null;
  }

  setPlayhead(t, source) {
    const end = Math.max(projectDuration(this.project), 0);
    const next = toFrame(clamp(Number(t) || 0, 0, Math.max(end, MAX_TIMELINE)), this.project.settings.fps);
    if (next === this.playhead) return;
    this.playhead = next;
    this.emit('playhead', { source });
  }
}
