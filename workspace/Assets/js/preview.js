// The preview: composes the frame at the playhead from the visual tracks
// (pictures fitted into their boxes, with opacity, rotation and the fades of
// their transitions, text overlays on top), plays the timeline with sound,
// and lets the selected clip's box be moved and resized on the frame.

import { MISSING_MEDIA, mediaUrl } from './api.js';
import { renderText } from './overlay.js';
import { clipEnd, findClip, isAudioTrack, isVisualTrack, projectDuration } from './state.js';
import { clamp, formatTime } from './ui.js';

const DRIFT = 0.3; // seconds a playing element may wander before it is re-seeked

/** 0..1: how far a layer is faded in at local time `lt` of a clip of length `len`. */
export function transitionRamp(clip, lt, len) {
  if (!clip.transition || clip.transition === 'cut') return 1;
  const d = clamp(clip.transitionDuration, 0, len / 2);
  if (d <= 0) return 1;
  return clamp(Math.min(lt / d, (len - lt) / d), 0, 1);
}

/** Gain of an audio clip at local time `lt`: volume and fades. */
export function clipGain(clip, lt) {
  const len = clip.duration;
  let g = clamp(clip.volume, 0, 2);
  const fi = clamp(clip.fadeIn, 0, len);
  const fo = clamp(clip.fadeOut, 0, len);
  if (fi > 0 && lt < fi) g *= lt / fi;
  if (fo > 0 && lt > len - fo) g *= Math.max(0, (len - lt) / fo);
  return g;
}

export class Preview {
  constructor(root, store, catalogue, { mediaInfo }) {
    this.root = root;
    this.store = store;
    this.catalogue = catalogue;
    this.mediaInfo = mediaInfo;
    this.stage = root.querySelector('.stage');
    this.canvas = root.querySelector('#preview-canvas');
    this.ctx = this.canvas.getContext('2d');
    this.playing = false;
    this.players = new Map(); // clip id -> { el, mediaId, gain }
    this.images = new Map(); // media id -> HTMLImageElement
    this.frameRequested = false;
    this.audio = null;
    this.boxDrag = null;

    this.playButton = root.querySelector('#btn-play');
    this.scrub = root.querySelector('#playhead-range');
    this.timeText = root.querySelector('#preview-time');

    root.querySelector('#btn-start').addEventListener('click', () => this.seek(0));
    root.querySelector('#btn-end').addEventListener('click', () => this.seek(projectDuration(store.project)));
    root.querySelector('#btn-prev-frame').addEventListener('click', () => this.step(-1));
    root.querySelector('#btn-next-frame').addEventListener('click', () => this.step(1));
    this.playButton.addEventListener('click', () => this.toggle());
    this.scrub.addEventListener('input', () => store.setPlayhead(Number(this.scrub.value), 'scrub'));

    new ResizeObserver(() => this.layout()).observe(this.stage);
    store.addEventListener('change', () => {
      this.layout();
      this.prune();
      this.syncPaused();
      this.requestDraw();
    });
    store.addEventListener('playhead', (e) => {
      if (e.detail?.source !== 'play') {
        if (this.playing) this.restartClock();
        else this.syncPaused();
      }
      this.updateTransport();
      this.requestDraw();
    });
    store.addEventListener('select', () => this.requestDraw());
    catalogue.addEventListener('change', () => this.requestDraw());
    this.wireBoxEditing();
    this.layout();
  }

  // ----- layout and transport --------------------------------------------

  layout() {
    const { width: W, height: H } = this.store.settings;
    const style = getComputedStyle(this.stage);
    const availW = this.stage.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const availH = this.stage.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
    if (availW <= 0 || availH <= 0) return;
    const scale = Math.min(availW / W, availH / H);
    const cssW = Math.max(2, Math.floor(W * scale));
    const cssH = Math.max(2, Math.floor(H * scale));
    const dpr = window.devicePixelRatio || 1;
    const pxW = Math.min(W, Math.round(cssW * dpr));
    const pxH = Math.round((pxW * H) / W);
    this.canvas.style.width = `${cssW}px`;
    this.canvas.style.height = `${cssH}px`;
    if (this.canvas.width !== pxW || this.canvas.height !== pxH) {
      this.canvas.width = pxW;
      this.canvas.height = pxH;
    }
    this.updateTransport();
    this.requestDraw();
  }

  updateTransport() {
    const d = projectDuration(this.store.project);
    this.scrub.max = String(Math.max(d, 0.01));
    this.scrub.step = String(1 / this.store.settings.fps);
    this.scrub.value = String(this.store.playhead);
    this.scrub.setAttribute('aria-valuetext', formatTime(this.store.playhead));
    this.timeText.textContent = `${formatTime(this.store.playhead)} / ${formatTime(d)}`;
    this.root.querySelector('#stage-hint').hidden = d > 0;
    this.playButton.setAttribute('aria-pressed', String(this.playing));
    this.playButton.setAttribute('aria-label', this.playing ? 'Pause' : 'Play');
    this.playButton.title = this.playing ? 'Pause (Space)' : 'Play (Space)';
    this.playButton.classList.toggle('playing', this.playing);
  }

  seek(t) {
    this.store.setPlayhead(t, 'key');
  }

  step(frames) {
    const { fps } = this.store.settings;
    this.seek((Math.round(this.store.playhead * fps) + frames) / fps);
  }

  // ----- media elements ----------------------------------------------------

  image(mediaId) {
    let img = this.images.get(mediaId);
    if (!img) {
      img = new Image();
      img.decoding = 'async';
      img.addEventListener('load', () => this.requestDraw());
      img.src = mediaUrl(mediaId, 'proxy');
      this.images.set(mediaId, img);
    }
    return img.complete && img.naturalWidth ? img : null;
  }

  /** The element that plays one clip (a video for pictures, audio for sound). */
  player(clip, sound) {
    let p = this.players.get(clip.id);
    if (p && (p.mediaId !== clip.mediaId || p.sound !== sound)) {
      this.dropPlayer(clip.id);
      p = null;
    }
    if (!p) {
      const el = document.createElement(sound ? 'audio' : 'video');
      el.preload = 'auto';
      el.muted = !sound;
      el.playsInline = true;
      el.addEventListener('seeked', () => this.requestDraw());
      el.addEventListener('loadeddata', () => {
        if (!this.playing) this.syncPaused();
        this.requestDraw();
      });
      el.src = mediaUrl(clip.mediaId, 'proxy');
      p = { el, mediaId: clip.mediaId, sound, node: null };
      this.players.set(clip.id, p);
    }
    return p;
  }

  dropPlayer(id) {
    const p = this.players.get(id);
    if (!p) return;
    p.el.pause();
    p.node?.disconnect();
    p.el.removeAttribute('src');
    p.el.load();
    this.players.delete(id);
  }

  /** Forgets players of clips that left the project. */
  prune() {
    for (const id of [...this.players.keys()]) {
      const f = findClip(this.store.project, id);
      if (!f || (f.clip.kind !== 'media')) this.dropPlayer(id);
    }
  }

  playable(clip) {
    return clip.kind === 'media' && clip.mediaId && !this.catalogue.isMissing(clip.mediaId) && this.mediaInfo(clip.mediaId);
  }

  /** Which clips play at time t: pictures and sounds, with their source times. */
  activeAt(t) {
    const tracks = this.store.project.tracks;
    const solo = tracks.some((tr) => tr.solo);
    const pictures = [];
    const sounds = [];
    for (let i = tracks.length - 1; i >= 0; i -= 1) {
      const track = tracks[i];
      const audible = isAudioTrack(track) && !track.muted && (!solo || track.solo);
      for (const clip of track.clips) {
        if (t < clip.start || t >= clipEnd(clip)) continue;
        const src = clip.trimStart + (t - clip.start) * clip.speed;
        if (isVisualTrack(track)) {
          if (track.visible) pictures.push({ clip, src });
        } else if (audible && !clip.muted && this.playable(clip)) {
          const media = this.mediaInfo(clip.mediaId);
          if (media.type === 'audio' || media.hasAudio) sounds.push({ clip, src });
        }
      }
    }
    return { pictures, sounds };
  }

  /** While paused: park every video element on its frame, silence all sound. */
  syncPaused() {
    if (this.playing) return;
    const { pictures } = this.activeAt(this.store.playhead);
    for (const p of this.players.values()) if (!p.el.paused) p.el.pause();
    for (const { clip, src } of pictures) {
      if (!this.playable(clip) || this.mediaInfo(clip.mediaId).type !== 'video') continue;
      const { el } = this.player(clip, false);
      if (el.readyState >= 1 && Math.abs(el.currentTime - src) > 0.01) el.currentTime = src;
    }
  }

  ensureAudioGraph(p) {
    if (!this.audio) {
      try {
        this.audio = new AudioContext();
      } catch {
        this.audio = false;
      }
    }
    if (this.audio && !p.node) {
      try {
        const source = this.audio.createMediaElementSource(p.el);
        p.node = this.audio.createGain();
        source.connect(p.node).connect(this.audio.destination);
      } catch {
        p.node = null;
      }
    }
    if (this.audio?.state === 'suspended') this.audio.resume().catch(() => {});
  }

  syncPlaying(t) {
    const { pictures, sounds } = this.activeAt(t);
    const live = new Set();
    for (const { clip, src } of pictures) {
      if (!this.playable(clip) || this.mediaInfo(clip.mediaId).type !== 'video') continue;
      const p = this.player(clip, false);
      live.add(clip.id);
      this.run(p, clip, src);
    }
    for (const { clip, src } of sounds) {
      const p = this.player(clip, true);
      live.add(clip.id);
      this.ensureAudioGraph(p);
      const gain = clipGain(clip, t - clip.start);
      if (p.node) {
        p.node.gain.value = gain;
        p.el.volume = 1;
      } else {
        p.el.volume = clamp(gain, 0, 1);
      }
      this.run(p, clip, src);
    }
    for (const [id, p] of this.players) if (!live.has(id) && !p.el.paused) p.el.pause();
  }

  run(p, clip, src) {
    const { el } = p;
    if (el.readyState < 1) return;
    if (el.playbackRate !== clip.speed) el.playbackRate = clip.speed;
    if (el.paused) {
      el.currentTime = src;
      el.play().catch(() => {});
    } else if (Math.abs(el.currentTime - src) > DRIFT) {
      el.currentTime = src;
    }
  }

  // ----- playback ------------------------------------------------------------

  toggle() {
    if (this.playing) this.pause();
    else this.play();
  }

  play() {
    const end = projectDuration(this.store.project);
    if (end <= 0) return;
    if (this.store.playhead >= end - 0.01) this.store.setPlayhead(0, 'key');
    this.playing = true;
    if (this.audio?.state === 'suspended') this.audio.resume().catch(() => {});
    this.restartClock();
    this.updateTransport();
    const tick = () => {
      if (!this.playing) return;
      const t = this.clockT0 + (performance.now() - this.clockWall0) / 1000;
      const d = projectDuration(this.store.project);
      if (t >= d) {
        this.store.setPlayhead(d, 'play');
        this.pause();
        return;
      }
      this.store.setPlayhead(t, 'play');
      this.syncPlaying(t);
      this.draw();
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }

  restartClock() {
    this.clockT0 = this.store.playhead;
    this.clockWall0 = performance.now();
    for (const p of this.players.values()) if (!p.el.paused) p.el.pause();
  }

  /** Stops playback and lets go of every media element (before quitting). */
  shutdown() {
    this.pause();
    for (const id of [...this.players.keys()]) this.dropPlayer(id);
    this.audio?.close?.().catch(() => {});
  }

  pause() {
    if (!this.playing) return;
    this.playing = false;
    for (const p of this.players.values()) p.el.pause();
    this.updateTransport();
    this.syncPaused();
    this.requestDraw();
  }

  // ----- drawing ---------------------------------------------------------------

  requestDraw() {
    if (this.frameRequested || this.playing) return;
    this.frameRequested = true;
    requestAnimationFrame(() => {
      this.frameRequested = false;
      this.draw();
    });
  }

  draw() {
    const { ctx, canvas } = this;
    const { width: W } = this.store.settings;
    const k = canvas.width / W;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    const t = this.store.playhead;
    const { pictures } = this.activeAt(t);
    for (const { clip } of pictures) this.drawLayer(clip, t, k);
    if (!this.playing) this.drawSelection(k);
  }

  sourceOf(clip) {
    if (clip.kind === 'text') return { image: renderText(clip), w: Math.round(clip.w), h: Math.round(clip.h), overlay: true };
    if (this.catalogue.isMissing(clip.mediaId)) return { missing: true };
    const media = this.mediaInfo(clip.mediaId);
    if (!media) return null;
    if (media.type === 'image') {
      const img = this.image(clip.mediaId);
      return img ? { image: img, w: img.naturalWidth, h: img.naturalHeight } : null;
    }
    if (media.type === 'video') {
      const { el } = this.player(clip, false);
      if (el.readyState < 2 || !el.videoWidth) return null;
      return { image: el, w: el.videoWidth, h: el.videoHeight };
    }
    return null;
  }

  drawLayer(clip, t, k) {
    const { ctx } = this;
    const src = this.sourceOf(clip);
    if (!src) return;
    const bx = clip.x * k;
    const by = clip.y * k;
    const bw = Math.max(2, Math.trunc(clip.w)) * k;
    const bh = Math.max(2, Math.trunc(clip.h)) * k;
    const lt = t - clip.start;
    const len = clip.duration;
    const ramp = transitionRamp(clip, lt, len);
    const alpha = clamp(clip.opacity, 0, 1) * (clip.transition === 'cross' ? ramp : 1);
    ctx.save();
    const cx = bx + bw / 2;
    const cy = by + bh / 2;
    ctx.translate(cx, cy);
    if (clip.rotation) ctx.rotate((clip.rotation * Math.PI) / 180);
    ctx.translate(-cx, -cy);
    ctx.globalAlpha = alpha;
    let drawn = { x: bx, y: by, w: bw, h: bh };
    if (src.missing) {
      ctx.fillStyle = '#3b1d22';
      ctx.fillRect(bx, by, bw, bh);
      ctx.fillStyle = '#fca5a5';
      ctx.font = `${Math.max(10, Math.round(bh / 18))}px system-ui, sans-serif`;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText(MISSING_MEDIA, cx, cy, bw * 0.9);
    } else if (this.store.settings.fitMode === 'fill' && !src.overlay) {
      const scale = Math.max(bw / src.w, bh / src.h);
      const sw = bw / scale;
      const sh = bh / scale;
      ctx.drawImage(src.image, (src.w - sw) / 2, (src.h - sh) / 2, sw, sh, bx, by, bw, bh);
    } else {
      const scale = Math.min(bw / src.w, bh / src.h);
      const dw = src.w * scale;
      const dh = src.h * scale;
      drawn = { x: bx + (bw - dw) / 2, y: by + (bh - dh) / 2, w: dw, h: dh };
      ctx.drawImage(src.image, drawn.x, drawn.y, drawn.w, drawn.h);
    }
    if ((clip.transition === 'white' || clip.transition === 'black') && ramp < 1) {
      ctx.globalAlpha = alpha * (1 - ramp);
      ctx.fillStyle = clip.transition === 'white' ? '#fff' : '#000';
      ctx.fillRect(drawn.x, drawn.y, drawn.w, drawn.h);
    }
    ctx.restore();
  }

  drawSelection(k) {
    const found = this.store.selectedClip;
    if (!found || !isVisualTrack(found.track)) return;
    const { clip } = found;
    const t = this.store.playhead;
    if (t < clip.start || t >= clipEnd(clip)) return;
    const { ctx } = this;
    const bw = clip.w * k;
    const bh = clip.h * k;
    const bx = clip.x * k;
    const by = clip.y * k;
    ctx.save();
    ctx.translate(bx + bw / 2, by + bh / 2);
    if (clip.rotation) ctx.rotate((clip.rotation * Math.PI) / 180);
    ctx.strokeStyle = '#ffd166';
    ctx.lineWidth = Math.max(1, 2 * (window.devicePixelRatio || 1));
    ctx.setLineDash([6, 4]);
    ctx.strokeRect(-bw / 2, -bh / 2, bw, bh);
    ctx.setLineDash([]);
    ctx.fillStyle = '#ffd166';
    const s = 10 * (window.devicePixelRatio || 1);
    ctx.fillRect(bw / 2 - s / 2, bh / 2 - s / 2, s, s);
    ctx.restore();
  }

  // ----- moving and resizing boxes on the frame -----------------------------

  /** Project pixel coordinates of a pointer event. */
  toProject(e) {
    const rect = this.canvas.getBoundingClientRect();
    const { width: W, height: H } = this.store.settings;
    return { x: ((e.clientX - rect.left) / rect.width) * W, y: ((e.clientY - rect.top) / rect.height) * H };
  }

  hit(clip, pt) {
    const cx = clip.x + clip.w / 2;
    const cy = clip.y + clip.h / 2;
    const a = (-(clip.rotation || 0) * Math.PI) / 180;
    const dx = pt.x - cx;
    const dy = pt.y - cy;
    const x = dx * Math.cos(a) - dy * Math.sin(a);
    const y = dx * Math.sin(a) + dy * Math.cos(a);
    return { inside: Math.abs(x) <= clip.w / 2 && Math.abs(y) <= clip.h / 2, local: { x, y } };
  }

  wireBoxEditing() {
    this.canvas.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || this.playing) return;
      const pt = this.toProject(e);
      const { pictures } = this.activeAt(this.store.playhead);
      const handle = (this.store.settings.width / this.canvas.getBoundingClientRect().width) * 12;
      const sel = this.store.selectedClip;
      let target = null;
      let mode = 'move';
      if (sel && pictures.some((p) => p.clip.id === sel.clip.id)) {
        const { inside, local } = this.hit(sel.clip, pt);
        if (Math.abs(local.x - sel.clip.w / 2) < handle && Math.abs(local.y - sel.clip.h / 2) < handle) {
          target = sel.clip;
          mode = 'resize';
        } else if (inside) target = sel.clip;
      }
      if (!target) {
        for (let i = pictures.length - 1; i >= 0; i -= 1) {
          if (this.hit(pictures[i].clip, pt).inside) {
            target = pictures[i].clip;
            break;
          }
        }
      }
      if (!target) return;
      e.preventDefault();
      if (this.store.selection.clipId !== target.id) this.store.select(target.id);
      this.canvas.setPointerCapture(e.pointerId);
      this.boxDrag = { id: target.id, mode, p0: pt, orig: { x: target.x, y: target.y, w: target.w, h: target.h }, moved: false };
    });
    this.canvas.addEventListener('pointermove', (e) => {
      const d = this.boxDrag;
      if (!d) {
        this.canvas.style.cursor = this.cursorAt(e);
        return;
      }
      const pt = this.toProject(e);
      const dx = pt.x - d.p0.x;
      const dy = pt.y - d.p0.y;
      if (!d.moved && Math.hypot(dx, dy) < 2) return;
      d.moved = true;
      const { width: W, height: H } = this.store.settings;
      this.store.live((p) => {
        const f = findClip(p, d.id);
        if (!f) return;
        if (d.mode === 'move') {
          f.clip.x = Math.round(d.orig.x + dx);
          f.clip.y = Math.round(d.orig.y + dy);
        } else {
          let w = d.orig.w + dx;
          let hh = d.orig.h + dy;
          if (e.shiftKey) hh = (w * d.orig.h) / d.orig.w;
          f.clip.w = Math.round(clamp(w, 2, 2 * W));
          f.clip.h = Math.round(clamp(hh, 2, 2 * H));
        }
      });
    });
    const end = () => {
      if (!this.boxDrag) return;
      const { mode, moved } = this.boxDrag;
      this.boxDrag = null;
      if (moved) this.store.commit(mode === 'move' ? 'Move box' : 'Resize box');
    };
    this.canvas.addEventListener('pointerup', end);
    this.canvas.addEventListener('pointercancel', end);
  }

  cursorAt(e) {
    const sel = this.store.selectedClip;
    if (!sel || !isVisualTrack(sel.track) || this.playing) return 'default';
    const t = this.store.playhead;
    if (t < sel.clip.start || t >= clipEnd(sel.clip)) return 'default';
    const pt = this.toProject(e);
    const handle = (this.store.settings.width / this.canvas.getBoundingClientRect().width) * 12;
    const { inside, local } = this.hit(sel.clip, pt);
    if (Math.abs(local.x - sel.clip.w / 2) < handle && Math.abs(local.y - sel.clip.h / 2) < handle) return 'nwse-resize';
    return inside ? 'move' : 'default';
  }
}
