// The page's copy of the service's media catalogue, plus the pictures the
// page makes for it: poster frames of videos and waveforms of sound.

import { api, fetchBytes, mediaUrl } from './api.js';

/** Holds the Media records; fires "change" when the list changes. */
export class Catalogue extends EventTarget {
  constructor() {
    super();
    this.records = new Map();
    this.loaded = false;
    this.error = null;
  }

  async load() {
    try {
      const answer = await api.mediaList();
      const list = Array.isArray(answer?.media) ? answer.media : [];
      // An import that finished while the list was on its way is kept: the list may predate it.
      this.records = new Map([...list.map((m) => [m.id, m]), ...this.records]);
      this.loaded = true;
      this.error = null;
    } catch (err) {
      this.error = err.message;
    }
    this.dispatchEvent(new Event('change'));
  }

  add(record) {
    this.records.set(record.id, record);
    this.dispatchEvent(new Event('change'));
  }

  get(id) {
    return this.records.get(id) ?? null;
  }

  /** True once the catalogue is known and lacks the id. */
  isMissing(id) {
    return this.loaded && !this.records.has(id);
  }

  /** Newest first. */
  list() {
    return [...this.records.values()].sort(
      (a, b) => String(b.createdAt).localeCompare(String(a.createdAt)) || String(a.name).localeCompare(String(b.name)),
    );
  }
}

// Poster frames: one small JPEG data URL per video item, made in the page.
const posters = new Map();
let posterQueue = Promise.resolve();

export function posterFor(record) {
  if (record.type === 'image') return Promise.resolve(mediaUrl(record.id, 'thumb'));
  if (record.type !== 'video') return Promise.resolve(null);
  if (!posters.has(record.id)) {
    const job = posterQueue.then(() => grabPoster(record)).catch(() => null);
    posterQueue = job.then(() => undefined);
    posters.set(record.id, job);
  }
  return posters.get(record.id);
}

function grabPoster(record) {
  return new Promise((resolve) => {
    const video = document.createElement('video');
    video.muted = true;
    video.preload = 'auto';
    video.playsInline = true;
    let settled = false;
    const finish = (value) => {
      if (settled) return;
      settled = true;
      video.removeAttribute('src');
      video.load();
      resolve(value);
    };
    const timer = setTimeout(() => finish(null), 15000);
    video.addEventListener('loadedmetadata', () => {
      const d = Number.isFinite(video.duration) ? video.duration : record.duration || 0;
      video.currentTime = Math.min(1, d * 0.25);
    });
    video.addEventListener('seeked', () => {
      clearTimeout(timer);
      try {
        const w = 320;
        const hgt = Math.max(2, Math.round((w * (video.videoHeight || 9)) / (video.videoWidth || 16)));
        const canvas = document.createElement('canvas');
        canvas.width = w;
        canvas.height = hgt;
        canvas.getContext('2d').drawImage(video, 0, 0, w, hgt);
        finish(canvas.toDataURL('image/jpeg', 0.8));
      } catch {
        finish(null);
      }
    });
    video.addEventListener('error', () => {
      clearTimeout(timer);
      finish(null);
    });
    video.src = mediaUrl(record.id, 'proxy');
  });
}

// Filmstrips: frames along a video, read from its editing copy once and
// kept for the page's life; one picture of FRAMES frames side by side.
export const FILMSTRIP_FRAMES = 10;
const FRAME_W = 96;
const strips = new Map();
let stripQueue = Promise.resolve();

export function filmstripFor(record) {
  if (record.type !== 'video' || !(record.duration > 0)) return Promise.resolve(null);
  if (!strips.has(record.id)) {
    const job = stripQueue.then(() => grabStrip(record)).catch(() => null);
    stripQueue = job.then(() => undefined);
    strips.set(record.id, job);
  }
  return strips.get(record.id);
}

function grabStrip(record) {
  return new Promise((resolve) => {
    const video = document.createElement('video');
    video.muted = true;
    video.preload = 'auto';
    video.playsInline = true;
    let canvas = null;
    let ctx = null;
    let index = 0;
    let settled = false;
    const finish = (value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      video.removeAttribute('src');
      video.load();
      resolve(value);
    };
    const timer = setTimeout(() => finish(null), 30000);
    // Frame i shows the middle of the i-th tenth of the video.
    const at = (i) => ((i + 0.5) * record.duration) / FILMSTRIP_FRAMES;
    video.addEventListener('loadedmetadata', () => {
      const h = Math.max(2, Math.round((FRAME_W * (video.videoHeight || 9)) / (video.videoWidth || 16)));
      canvas = document.createElement('canvas');
      canvas.width = FRAME_W * FILMSTRIP_FRAMES;
      canvas.height = h;
      ctx = canvas.getContext('2d');
      video.currentTime = at(0);
    });
    video.addEventListener('seeked', () => {
      try {
        ctx.drawImage(video, index * FRAME_W, 0, FRAME_W, canvas.height);
      } catch {
        finish(null);
        return;
      }
      index += 1;
      if (index < FILMSTRIP_FRAMES) video.currentTime = at(index);
      else finish({ url: canvas.toDataURL('image/jpeg', 0.7), frames: FILMSTRIP_FRAMES, width: canvas.width, height: canvas.height });
    });
    video.addEventListener('error', () => finish(null));
    video.src = mediaUrl(record.id, 'proxy');
  });
}

// Waveforms: peak levels of a sound proxy, 50 per second, for the bin and
// the timeline. Very large proxies are skipped (the bin shows an icon).
const WAVE_LIMIT = 64 * 1024 * 1024;
export const PEAKS_PER_SECOND = 50;
const waves = new Map();

export function peaksFor(record) {
  const sound = record.type === 'audio' || (record.type === 'video' && record.hasAudio === true);
  if (!sound || (record.size ?? 0) > WAVE_LIMIT) return Promise.resolve(null);
  if (!waves.has(record.id)) waves.set(record.id, decodePeaks(record).catch(() => null));
  return waves.get(record.id);
}

async function decodePeaks(record) {
  const bytes = await fetchBytes(mediaUrl(record.id, 'proxy'));
  const ctx = new OfflineAudioContext(1, 1, 48000);
  const buffer = await ctx.decodeAudioData(bytes);
  const block = Math.max(1, Math.floor(buffer.sampleRate / PEAKS_PER_SECOND));
  const count = Math.ceil(buffer.length / block);
  const peaks = new Float32Array(count);
  const channels = [];
  for (let c = 0; c < buffer.numberOfChannels; c += 1) channels.push(buffer.getChannelData(c));
  for (let i = 0; i < count; i += 1) {
    let peak = 0;
    const end = Math.min(buffer.length, (i + 1) * block);
    for (const data of channels) {
      for (let j = i * block; j < end; j += 4) {
        const v = Math.abs(data[j]);
        if (v > peak) peak = v;
      }
    }
    peaks[i] = peak;
  }
  // Quiet recordings are drawn larger so their shape stays readable.
  const loudest = peaks.reduce((m, v) => Math.max(m, v), 0);
  const gain = loudest > 0 ? Math.min(4, 0.9 / loudest) : 1;
  for (let i = 0; i < count; i += 1) peaks[i] = Math.min(1, peaks[i] * gain);
  return peaks;
}

/** Draws peaks from `from` to `to` seconds into a canvas. */
export function drawPeaks(canvas, peaks, from, to, color) {
  const ctx = canvas.getContext('2d');
  const { width, height } = canvas;
  ctx.clearRect(0, 0, width, height);
  if (!peaks || to <= from) return;
  ctx.fillStyle = color;
  const mid = height / 2;
  for (let x = 0; x < width; x += 1) {
    const a = Math.floor((from + ((to - from) * x) / width) * PEAKS_PER_SECOND);
    const b = Math.max(a + 1, Math.floor((from + ((to - from) * (x + 1)) / width) * PEAKS_PER_SECOND));
    let peak = 0;
    for (let i = a; i < b && i < peaks.length; i += 1) if (peaks[i] > peak) peak = peaks[i];
    const hgt = Math.max(1, peak * (height - 2));
    ctx.fillRect(x, mid - hgt / 2, 1, hgt);
  }
}
