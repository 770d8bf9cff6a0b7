// The timeline document the export route reads, made from a project without
// touching it: an export at another frame size scales the whole composition
// (boxes and titles) into that frame for that export only. Loaded by the
// page and by node's test runner.

import { isVisualTrack, projectDuration, toFrame } from './state.js';

/** The most clips the renderer takes in one export. */
export const MAX_EXPORT_CLIPS = 300;

/** Checks a frame size as the renderer will; returns a sentence or null. */
export function sizeProblem(w, h) {
  if (!Number.isInteger(w) || !Number.isInteger(h) || w < 128 || h < 128 || w > 3840 || h > 2160 || w % 2 || h % 2) {
    return 'Choose an even output size between 128 and 3840×2160';
  }
  return null;
}

/** Clips the renderer counts: those of the tracks it walks (not hidden, muted or left out by solo). */
export function exportedClipCount(project) {
  const solo = project.tracks.some((t) => t.solo);
  let n = 0;
  for (const t of project.tracks) {
    if (isVisualTrack(t) ? !t.visible : t.muted || (solo && !t.solo)) continue;
    n += t.clips.length;
  }
  return n;
}

/** The sentence for a timeline with more clips than one export takes, or null. */
export function clipLimitProblem(project) {
  const n = exportedClipCount(project);
  if (n <= MAX_EXPORT_CLIPS) return null;
  return `This timeline has ${n} clips; one export takes at most ${MAX_EXPORT_CLIPS}. Remove ${n - MAX_EXPORT_CLIPS} or hide a track, or export it in parts.`;
}

/**
 * How the project's frame maps into an output frame: uniform scale k and
 * the offsets that centre the scaled frame (contain, with bars).
 */
export function frameMapping(settings, W, H) {
  const k = Math.min(W / settings.width, H / settings.height);
  return { k, ox: (W - settings.width * k) / 2, oy: (H - settings.height * k) / 2 };
}

/**
 * The document for the export route. `options`: width, height and fps of
 * the output (the project's by default), duckMusic, normalizeAudio;
 * `renderOverlay(clip)` gives a text clip's PNG data URL.
 */
export function buildDocument(project, name, options = {}, renderOverlay = () => '') {
  const s = project.settings;
  const W = options.width ?? s.width;
  const H = options.height ?? s.height;
  const { k, ox, oy } = frameMapping(s, W, H);
  const fps = s.fps;
  const time = (t) => toFrame(t, fps);
  return {
    name,
    duration: time(projectDuration(project)),
    width: W,
    height: H,
    fps: options.fps ?? s.fps,
    fitMode: s.fitMode,
    duckMusic: options.duckMusic ?? s.duckMusic,
    normalizeAudio: options.normalizeAudio ?? s.normalizeAudio,
    tracks: project.tracks.map((t) => ({
      type: t.type,
      name: t.name,
      solo: t.solo,
      muted: t.muted,
      visible: t.visible,
      clips: t.clips.map((c) => {
        const clip = {
          start: time(c.start),
          duration: time(c.duration),
          trimStart: time(c.trimStart),
          speed: c.speed,
          volume: c.volume,
          fadeIn: time(c.fadeIn),
          fadeOut: time(c.fadeOut),
          muted: c.muted,
          x: Math.round(ox + c.x * k),
          y: Math.round(oy + c.y * k),
          w: Math.min(2 * W, Math.max(2, Math.round(c.w * k))),
          h: Math.min(2 * H, Math.max(2, Math.round(c.h * k))),
          opacity: c.opacity,
          rotation: c.rotation,
          transition: c.transition,
          transitionDuration: time(c.transitionDuration),
        };
        if (c.kind === 'text') clip.renderDataUrl = renderOverlay(c);
        else clip.mediaId = c.mediaId;
        return clip;
      }),
    })),
  };
}
