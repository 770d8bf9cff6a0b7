// The timeline: track headers (name, solo, mute, hide, order), lanes of
// clips on a zoomable time ruler, moving and trimming clips with snapping,
// dropping media from the bin, and the edit commands the shortcuts call.

import { MISSING_MEDIA } from './api.js';
import { drawPeaks, filmstripFor, peaksFor, posterFor } from './catalogue.js';
import { deleteClip, moveClip, partners, placeMedia, splitClip, trimClip, unlinkClip } from './edits.js';
import { MEDIA_DRAG_TYPE } from './media-bin.js';
import {
  MIN_CLIP,
  TRACK_KINDS,
  acceptsMedia,
  clipEnd,
  defaultText,
  findClip,
  floorFrame,
  findTrack,
  isAudioTrack,
  isStill,
  isVisualTrack,
  newClip,
  newTrack,
  projectDuration,
  toFrame,
} from './state.js';
import { clamp, formatTime, h, icon, round, toast } from './ui.js';

const HEAD = 232; // width of the track headers, in CSS pixels
const MIN_PPS = 0.1; // a two-hour timeline fits in 720 px
const MAX_PPS = 480;
const SNAP_PX = 8;
const DRAG_START_PX = 3;

export class Timeline {
  constructor(root, store, catalogue, { mediaInfo }) {
    this.root = root;
    this.store = store;
    this.catalogue = catalogue;
    this.mediaInfo = mediaInfo;
    this.pps = Number(localStorage.getItem('kovira.timeline.pps')) || 48;
    this.snapping = localStorage.getItem('kovira.timeline.snap') !== 'off';
    this.drag = null;

    this.scroller = root.querySelector('.tl-scroll');
    this.content = root.querySelector('.tl-content');
    this.rulerRow = root.querySelector('.tl-ruler-row');
    this.ruler = root.querySelector('.tl-ruler');
    this.rows = root.querySelector('.tl-rows');
    this.playheadEl = root.querySelector('.tl-playhead');
    this.snapLine = root.querySelector('.tl-snapline');
    this.dropGhost = root.querySelector('.tl-drop-ghost');
    this.zoomInput = root.querySelector('#zoom');
    this.snapButton = root.querySelector('#btn-snap');

    this.wireToolbar();
    this.wirePointer();
    this.wireDrop();
    this.scroller.addEventListener('scroll', () => this.drawRuler());
    new ResizeObserver(() => {
      this.layoutWidth();
      this.drawRuler();
    }).observe(this.scroller);
    this.scroller.addEventListener(
      'wheel',
      (e) => {
        if (!e.ctrlKey && !e.metaKey) return;
        e.preventDefault();
        this.zoomAround(e.deltaY < 0 ? 1.2 : 1 / 1.2, e.clientX);
      },
      { passive: false },
    );

    store.addEventListener('change', (e) => this.render(e.detail));
    store.addEventListener('select', () => this.renderSelection());
    store.addEventListener('playhead', (e) => this.renderPlayhead(e.detail?.source));
    catalogue.addEventListener('change', () => this.render({}));
    this.render({});
  }

  // ----- toolbar -------------------------------------------------------

  wireToolbar() {
    for (const kind of Object.keys(TRACK_KINDS)) {
      this.root.querySelector(`#add-track-${kind}`)?.addEventListener('click', () => this.addTrack(kind));
    }
    this.root.querySelector('#btn-add-text').addEventListener('click', () => this.addText());
    this.root.querySelector('#btn-split').addEventListener('click', () => this.splitSelected());
    this.root.querySelector('#btn-duplicate').addEventListener('click', () => this.duplicateSelected());
    this.root.querySelector('#btn-delete-clip').addEventListener('click', () => this.deleteSelected());
    this.snapButton.addEventListener('click', () => this.toggleSnap());
    this.root.querySelector('#btn-zoom-in').addEventListener('click', () => this.zoomBy(1.4));
    this.root.querySelector('#btn-zoom-out').addEventListener('click', () => this.zoomBy(1 / 1.4));
    this.root.querySelector('#btn-zoom-fit').addEventListener('click', () => this.zoomToFit());
    this.zoomInput.addEventListener('input', () => {
      const pps = MIN_PPS * (MAX_PPS / MIN_PPS) ** (Number(this.zoomInput.value) / 100);
      this.setZoom(pps, this.scroller.getBoundingClientRect().left + HEAD + this.xOf(this.store.playhead) - this.scroller.scrollLeft);
    });
    this.updateToolbar();
  }

  updateToolbar() {
    this.snapButton.setAttribute('aria-pressed', String(this.snapping));
    this.zoomInput.value = String(Math.round((100 * Math.log(this.pps / MIN_PPS)) / Math.log(MAX_PPS / MIN_PPS)));
    const sel = this.store.selectedClip;
    for (const id of ['#btn-split', '#btn-duplicate', '#btn-delete-clip']) this.root.querySelector(id).disabled = !sel;
  }

  toggleSnap() {
    this.snapping = !this.snapping;
    localStorage.setItem('kovira.timeline.snap', this.snapping ? 'on' : 'off');
    this.updateToolbar();
    toast(this.snapping ? 'Snapping on' : 'Snapping off', 'info', 1500);
  }

  // ----- zoom and coordinates --------------------------------------------

  xOf(t) {
    return t * this.pps;
  }

  /** Timeline seconds under a client x coordinate. */
  timeAt(clientX) {
    const left = this.content.getBoundingClientRect().left + HEAD;
    return Math.max(0, (clientX - left) / this.pps);
  }

  setZoom(pps, anchorClientX) {
    const next = clamp(pps, MIN_PPS, MAX_PPS);
    const anchorT = this.timeAt(anchorClientX);
    const offset = anchorClientX - this.scroller.getBoundingClientRect().left;
    this.pps = next;
    localStorage.setItem('kovira.timeline.pps', String(round(next, 2)));
    this.render({ zoom: true });
    this.scroller.scrollLeft = Math.max(0, HEAD + anchorT * next - offset);
    this.updateToolbar();
  }

  zoomAround(factor, clientX) {
    this.setZoom(this.pps * factor, clientX);
  }

  zoomBy(factor) {
    const rect = this.scroller.getBoundingClientRect();
    const px = HEAD + this.xOf(this.store.playhead) - this.scroller.scrollLeft;
    const anchor = px > HEAD && px < rect.width ? rect.left + px : rect.left + HEAD;
    this.setZoom(this.pps * factor, anchor);
  }

  zoomToFit() {
    const d = Math.max(projectDuration(this.store.project), 5);
    const avail = this.scroller.clientWidth - HEAD - 24;
    this.pps = clamp(avail / d, MIN_PPS, MAX_PPS);
    this.render({ zoom: true });
    this.scroller.scrollLeft = 0;
    this.updateToolbar();
  }

  layoutWidth() {
    const d = projectDuration(this.store.project);
    this.laidOutFor = d;
    const viewSeconds = (this.scroller.clientWidth - HEAD) / this.pps;
    const seconds = Math.max(d + Math.max(10, viewSeconds * 0.5), viewSeconds);
    this.content.style.width = `${HEAD + seconds * this.pps}px`;
  }

  // ----- rendering --------------------------------------------------------

  render(detail = {}) {
    if (detail.live && detail.clips && this.updateClips(detail.clips)) return;
    const focusKey = document.activeElement?.closest?.('[data-key]')?.dataset.key;
    const project = this.store.project;
    this.layoutWidth();
    this.clipEls = new Map();
    const rows = project.tracks.map((track, index) => this.renderRow(track, index));
    rows.push(this.renderNewRow());
    this.rows.replaceChildren(...rows);
    this.renderPlayhead();
    this.drawRuler();
    this.updateToolbar();
    if (focusKey && !detail.live) this.root.querySelector(`[data-key="${CSS.escape(focusKey)}"]`)?.focus({ preventScroll: true });
  }

  /** Puts moved or trimmed clips at their new place; false when a full render is needed. */
  updateClips(ids) {
    for (const id of ids) {
      const found = findClip(this.store.project, id);
      const el = this.clipEls?.get(id);
      if (!found || !el || !el.isConnected || el.parentElement.dataset.trackId !== found.track.id) return false;
      const { clip } = found;
      el.style.left = `${this.xOf(clip.start)}px`;
      el.style.width = `${Math.max(4, this.xOf(clip.duration))}px`;
    }
    const d = projectDuration(this.store.project);
    if (d !== this.laidOutFor) this.layoutWidth();
    return true;
  }

  renderRow(track, index) {
    const kind = TRACK_KINDS[track.type];
    const sel = this.store.selection;
    const tracks = this.store.project.tracks;
    const toggles = [];
    if (isAudioTrack(track)) {
      toggles.push(
        this.toggle(track, 'solo', 'S', `Solo ${track.name}`, track.solo),
        this.toggle(track, 'muted', 'M', `Mute ${track.name}`, track.muted),
      );
    } else {
      toggles.push(this.toggle(track, 'visible', icon(track.visible ? 'eye' : 'eye-off'), `Hide ${track.name}`, !track.visible));
    }
    const name = h('input', {
      class: 'track-name',
      value: track.name,
      'aria-label': `Name of track ${index + 1}`,
      dataset: { key: `name-${track.id}` },
      spellcheck: false,
    });
    name.addEventListener('change', () => {
      const value = name.value.trim() || kind.label;
      this.store.change('Rename track', (p) => {
        findTrack(p, track.id).name = value;
      });
    });
    name.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === 'Escape') {
        if (e.key === 'Escape') name.value = track.name;
        name.blur();
      }
    });
    const button = (label, iconName, key, disabled, fn) => {
      const b = h('button', { type: 'button', class: 'icon-button small', 'aria-label': label, title: label, disabled, dataset: { key } }, icon(iconName));
      b.addEventListener('click', fn);
      return b;
    };
    const head = h(
      'div',
      {
        class: `tl-head kind-${track.type}${sel.trackId === track.id && !sel.clipId ? ' selected' : ''}`,
        dataset: { trackId: track.id },
      },
      h('div', { class: 'tl-head-top' }, h('span', { class: 'kind-chip', title: kind.label }, icon(track.type === 'video' ? 'film' : track.type === 'music' ? 'music' : track.type === 'narration' ? 'mic' : 'wave')), name),
      h(
        'div',
        { class: 'tl-head-tools' },
        h('span', { class: 'kind-label' }, kind.label),
        ...toggles,
        h('span', { class: 'spacer' }),
        button(`Move ${track.name} up`, 'up', `up-${track.id}`, index === 0, () => this.moveTrack(track.id, -1)),
        button(`Move ${track.name} down`, 'down', `down-${track.id}`, index === tracks.length - 1, () => this.moveTrack(track.id, 1)),
        button(`Remove ${track.name}`, 'trash', `rm-${track.id}`, false, () => this.removeTrack(track.id)),
      ),
    );
    head.addEventListener('pointerdown', (e) => {
      if (e.target === head || e.target.classList.contains('tl-head-top') || e.target.classList.contains('kind-label')) {
        this.store.select(null, track.id);
      }
    });
    const lane = h('div', {
      class: `tl-lane kind-${track.type}${track.muted || !track.visible ? ' dimmed' : ''}`,
      dataset: { trackId: track.id },
      'aria-label': `${kind.label} track ${track.name}`,
      role: 'list',
    });
    for (const clip of track.clips) lane.append(this.renderClip(track, clip));
    return h('div', { class: 'tl-row', dataset: { trackId: track.id, kind: track.type } }, head, lane);
  }

  toggle(track, prop, content, label, pressed) {
    const b = h(
      'button',
      {
        type: 'button',
        class: `toggle toggle-${prop}`,
        'aria-pressed': String(pressed),
        'aria-label': label,
        title: label,
        dataset: { key: `${prop}-${track.id}` },
      },
      content,
    );
    b.addEventListener('click', () => {
      this.store.change(prop === 'visible' ? 'Hide track' : prop === 'solo' ? 'Solo track' : 'Mute track', (p) => {
        const t = findTrack(p, track.id);
        t[prop] = !t[prop];
      });
    });
    return b;
  }

  renderNewRow() {
    return h(
      'div',
      { class: 'tl-row tl-new-row' },
      h('div', { class: 'tl-head tl-new-head' }, 'Drop media here for a new track'),
      h('div', { class: 'tl-lane tl-new-lane', dataset: { newTrack: '1' } }),
    );
  }

  clipLabel(clip) {
    if (clip.kind === 'text') return clip.text?.content?.split('\n')[0] || 'Text';
    return clip.name || this.mediaInfo(clip.mediaId)?.name || 'Clip';
  }

  renderClip(track, clip) {
    const media = clip.kind === 'media' ? this.mediaInfo(clip.mediaId) : null;
    const missing = clip.kind === 'media' && this.catalogue.isMissing(clip.mediaId);
    const selected = this.store.selection.clipId === clip.id;
    const label = this.clipLabel(clip);
    const el = h(
      'div',
      {
        class: `clip kind-${clip.kind === 'text' ? 'text' : track.type}${selected ? ' selected' : ''}${missing ? ' missing' : ''}${clip.muted && isAudioTrack(track) ? ' muted' : ''}${clip.link ? ' linked' : ''}`,
        role: 'listitem',
        tabindex: '0',
        dataset: { clipId: clip.id, key: `clip-${clip.id}` },
        'aria-label': `${label}, starts ${formatTime(clip.start)}, lasts ${formatTime(clip.duration)}${clip.speed !== 1 ? `, speed ${clip.speed}×` : ''}${missing ? `. ${MISSING_MEDIA}` : ''}`,
        'aria-current': selected ? 'true' : null,
        title: missing ? MISSING_MEDIA : `${label} — ${formatTime(clip.start)} to ${formatTime(clipEnd(clip))}`,
        style: { left: `${this.xOf(clip.start)}px`, width: `${Math.max(4, this.xOf(clip.duration))}px` },
      },
      h('div', { class: 'clip-fill' }),
      h('span', { class: 'clip-label' }, missing ? icon('warn', 'Missing media') : null, label),
      clip.speed !== 1 && clip.kind === 'media' ? h('span', { class: 'clip-speed', title: `Speed ${clip.speed}×` }, `${clip.speed}×`) : null,
      clip.link ? h('span', { class: 'clip-link', title: 'Linked with its picture or sound' }, '🔗') : null,
      missing ? h('span', { class: 'clip-missing' }, MISSING_MEDIA) : null,
      h('div', { class: 'trim trim-l', 'aria-hidden': 'true' }),
      h('div', { class: 'trim trim-r', 'aria-hidden': 'true' }),
    );
    if (isAudioTrack(track)) {
      if (clip.fadeIn > 0) el.append(h('div', { class: 'fade fade-in', style: { width: `${this.xOf(Math.min(clip.fadeIn, clip.duration))}px` } }));
      if (clip.fadeOut > 0) el.append(h('div', { class: 'fade fade-out', style: { width: `${this.xOf(Math.min(clip.fadeOut, clip.duration))}px` } }));
    } else if (clip.transition !== 'cut' && clip.transitionDuration > 0) {
      const w = `${this.xOf(Math.min(clip.transitionDuration, clip.duration / 2))}px`;
      el.append(h('div', { class: `trans trans-in trans-${clip.transition}`, style: { width: w } }), h('div', { class: `trans trans-out trans-${clip.transition}`, style: { width: w } }));
    }
    if (media && !missing) this.decorate(el, track, clip, media);
    this.clipEls?.set(clip.id, el);
    return el;
  }

  decorate(el, track, clip, media) {
    const fill = el.querySelector('.clip-fill');
    if (isVisualTrack(track) && media.type === 'video') {
      filmstripFor(media).then((strip) => {
        if (!strip || !el.isConnected) return;
        // The strip spans the whole source; the clip shows its trimmed stretch of it.
        const shown = Math.max(1e-6, clip.duration * clip.speed);
        const width = Math.max(4, this.xOf(clip.duration));
        fill.classList.add('filmstrip');
        fill.style.backgroundImage = `url("${strip.url}")`;
        fill.style.backgroundSize = `${(media.duration / shown) * width}px 100%`;
        fill.style.backgroundPosition = `${-(clip.trimStart / shown) * width}px 0`;
      });
    } else if (isVisualTrack(track) && media.type === 'image') {
      posterFor(media).then((src) => {
        if (src) fill.style.backgroundImage = `url("${src}")`;
      });
    } else if (isAudioTrack(track) && (media.type === 'audio' || media.hasAudio === true)) {
      peaksFor(media).then((peaks) => {
        if (!peaks || !el.isConnected) return;
        const width = Math.min(4000, Math.max(4, Math.round(this.xOf(clip.duration))));
        const canvas = h('canvas', { class: 'clip-wave', width, height: 40 });
        drawPeaks(canvas, peaks, clip.trimStart, clip.trimStart + clip.duration * clip.speed, 'rgba(255,255,255,0.55)');
        fill.replaceChildren(canvas);
      });
    }
  }

  renderSelection() {
    const { clipId, trackId } = this.store.selection;
    for (const el of this.rows.querySelectorAll('.clip')) {
      const on = el.dataset.clipId === clipId;
      el.classList.toggle('selected', on);
      if (on) el.setAttribute('aria-current', 'true');
      else el.removeAttribute('aria-current');
    }
    for (const el of this.rows.querySelectorAll('.tl-head[data-track-id]')) {
      el.classList.toggle('selected', !clipId && el.dataset.trackId === trackId);
    }
    this.updateToolbar();
  }

  renderPlayhead(source) {
    const x = HEAD + this.xOf(this.store.playhead);
    this.playheadEl.style.transform = `translateX(${x}px)`;
    this.root.querySelector('#tl-time').textContent = formatTime(this.store.playhead);
    this.drawRuler();
    if (source === 'play' || source === 'key') this.ensureVisible(this.store.playhead);
  }

  ensureVisible(t) {
    const x = HEAD + this.xOf(t);
    const left = this.scroller.scrollLeft + HEAD;
    const right = this.scroller.scrollLeft + this.scroller.clientWidth - 24;
    if (x < left) this.scroller.scrollLeft = Math.max(0, x - HEAD - 40);
    else if (x > right) this.scroller.scrollLeft = x - this.scroller.clientWidth * 0.3;
  }

  /** Tick marks and labels for the visible stretch of time. */
  drawRuler() {
    const canvas = this.ruler;
    const width = Math.max(1, this.scroller.clientWidth - HEAD);
    const dpr = window.devicePixelRatio || 1;
    const height = 28;
    if (canvas.width !== Math.round(width * dpr)) {
      canvas.width = Math.round(width * dpr);
      canvas.height = Math.round(height * dpr);
      canvas.style.width = `${width}px`;
      canvas.style.height = `${height}px`;
    }
    const ctx = canvas.getContext('2d');
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, width, height);
    const styles = getComputedStyle(this.root);
    ctx.fillStyle = styles.getPropertyValue('--ruler-text').trim() || '#9aa1ad';
    ctx.strokeStyle = styles.getPropertyValue('--ruler-tick').trim() || '#3a3f4b';
    ctx.font = '11px system-ui, sans-serif';
    const steps = [0.1, 0.25, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];
    const major = steps.find((s) => s * this.pps >= 80) ?? 3600;
    const minor = major / (major >= 60 ? 6 : major === 15 || major === 30 ? 3 : 5);
    const t0 = this.scroller.scrollLeft / this.pps;
    const t1 = t0 + width / this.pps;
    ctx.beginPath();
    const perMajor = Math.round(major / minor);
    for (let i = Math.floor(t0 / minor); i * minor <= t1; i += 1) {
      const t = round(i * minor, 4);
      const x = Math.round((t - t0) * this.pps) + 0.5;
      const isMajor = i % perMajor === 0;
      ctx.moveTo(x, isMajor ? 12 : 20);
      ctx.lineTo(x, height);
      if (isMajor) ctx.fillText(formatTime(t, { fraction: major < 1 }), x + 4, 11);
    }
    ctx.stroke();
    const px = (this.store.playhead - t0) * this.pps;
    if (px >= -6 && px <= width + 6) {
      ctx.fillStyle = '#ff5d5d';
      ctx.beginPath();
      ctx.moveTo(px - 6, 14);
      ctx.lineTo(px + 6, 14);
      ctx.lineTo(px + 6, 20);
      ctx.lineTo(px, height);
      ctx.lineTo(px - 6, 20);
      ctx.closePath();
      ctx.fill();
    }
  }

  // ----- pointer: scrubbing, moving and trimming ------------------------

  wirePointer() {
    this.content.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      const clipEl = e.target.closest('.clip');
      if (clipEl) {
        this.startClipDrag(e, clipEl);
        return;
      }
      const onRuler = e.target.closest('.tl-ruler-row');
      const onLane = e.target.closest('.tl-lane');
      if (onRuler || onLane) {
        if (onLane && !onLane.dataset.newTrack) this.store.select(null, onLane.dataset.trackId);
        this.startScrub(e);
      }
    });
    // Moving through clips with Tab selects them, so the inspector follows.
    this.rows.addEventListener('focusin', (e) => {
      const clipEl = e.target.closest?.('.clip');
      if (clipEl && this.store.selection.clipId !== clipEl.dataset.clipId) this.store.select(clipEl.dataset.clipId);
    });
    window.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && this.drag) {
        this.store.cancelLive();
        this.endDrag();
      }
    });
  }

  startScrub(e) {
    e.preventDefault();
    const move = (ev) => this.store.setPlayhead(this.timeAt(ev.clientX), 'scrub');
    move(e);
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  }

  startClipDrag(e, clipEl) {
    const found = findClip(this.store.project, clipEl.dataset.clipId);
    if (!found) return;
    e.preventDefault();
    clipEl.focus({ preventScroll: true });
    if (this.store.selection.clipId !== found.clip.id) this.store.select(found.clip.id);
    const mode = e.target.classList.contains('trim-l') ? 'trim-l' : e.target.classList.contains('trim-r') ? 'trim-r' : 'move';
    const media = found.clip.kind === 'media' ? this.mediaInfo(found.clip.mediaId) : null;
    this.drag = {
      mode,
      clipId: found.clip.id,
      x0: e.clientX,
      started: false,
      orig: { ...found.clip },
      still: isStill(found.clip, media),
      media,
      ids: [found.clip.id, ...partners(this.store.project, found.clip.id).map((c) => c.id)],
    };
    const move = (ev) => this.dragMove(ev);
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', up);
      if (this.drag?.started) this.store.commit(this.drag.mode === 'move' ? 'Move clip' : 'Trim clip');
      this.endDrag();
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', up);
  }

  endDrag() {
    this.drag = null;
    this.snapLine.hidden = true;
    this.root.classList.remove('dragging');
  }

  snapCandidates(exceptId) {
    const out = [0, this.store.playhead];
    const except = new Set([exceptId, ...(exceptId ? partners(this.store.project, exceptId).map((c) => c.id) : [])]);
    for (const t of this.store.project.tracks) {
      for (const c of t.clips) {
        if (except.has(c.id)) continue;
        out.push(c.start, clipEnd(c));
      }
    }
    return out;
  }

  /** Pulls the given edge times to the nearest candidate; returns the shift. */
  snap(edges, exceptId) {
    if (!this.snapping) return { shift: 0, at: null };
    const limit = SNAP_PX / this.pps;
    let best = { shift: 0, at: null, dist: limit };
    for (const c of this.snapCandidates(exceptId)) {
      for (const edge of edges) {
        const d = Math.abs(c - edge);
        if (d < best.dist) best = { shift: c - edge, at: c, dist: d };
      }
    }
    return best;
  }

  showSnap(at) {
    if (at === null) {
      this.snapLine.hidden = true;
      return;
    }
    this.snapLine.hidden = false;
    this.snapLine.style.transform = `translateX(${HEAD + this.xOf(at)}px)`;
  }

  dragMove(ev) {
    const d = this.drag;
    if (!d) return;
    if (!d.started) {
      if (Math.abs(ev.clientX - d.x0) < DRAG_START_PX && d.mode !== 'move') return;
      if (Math.abs(ev.clientX - d.x0) < DRAG_START_PX && !this.rowChanged(ev, d)) return;
      d.started = true;
      this.root.classList.add('dragging');
    }
    const dt = (ev.clientX - d.x0) / this.pps;
    const o = d.orig;
    const fps = this.store.settings.fps;
    if (d.mode === 'move') {
      let start = Math.max(0, o.start + dt);
      const s = this.snap([start, start + o.duration], d.clipId);
      start = Math.max(0, start + s.shift);
      this.showSnap(s.at);
      const target = this.rowUnder(ev);
      const f0 = findClip(this.store.project, d.clipId);
      const crossing = target && f0 && target !== f0.track.id;
      this.store.live((p) => {
        const f = findClip(p, d.clipId);
        if (!f) return;
        moveClip(p, d.clipId, start);
        if (crossing) {
          const dest = findTrack(p, target);
          if (dest && isVisualTrack(dest) === isVisualTrack(f.track) && (f.clip.kind !== 'text' || isVisualTrack(dest))) {
            f.track.clips.splice(f.clipIndex, 1);
            dest.clips.push(f.clip);
          }
        }
      }, crossing ? {} : { clips: d.ids });
    } else {
      const edge = d.mode === 'trim-l' ? 'left' : 'right';
      let at = edge === 'left' ? o.start + dt : o.start + o.duration + dt;
      const s = this.snap([at], d.clipId);
      if (s.at !== null) at = s.at;
      this.store.live((p) => {
        const f = findClip(p, d.clipId);
        if (!f) return;
        Object.assign(f.clip, { start: o.start, duration: o.duration, trimStart: o.trimStart });
        trimClip(p, d.clipId, edge, at, d.still ? { type: 'image' } : d.media);
      }, { clips: d.ids });
      const c = findClip(this.store.project, d.clipId)?.clip;
      const shown = c && (edge === 'left' ? c.start : clipEnd(c));
      this.showSnap(s.at !== null && c && Math.abs(shown - toFrame(s.at, fps)) < 1e-9 ? s.at : null);
    }
  }

  rowUnder(ev) {
    const el = document.elementFromPoint(ev.clientX, ev.clientY)?.closest?.('.tl-row[data-track-id]');
    return el?.dataset.trackId ?? null;
  }

  rowChanged(ev, d) {
    const row = this.rowUnder(ev);
    const f = findClip(this.store.project, d.clipId);
    return row && f && row !== f.track.id;
  }

  // ----- dropping media from the bin ------------------------------------

  /**
   * Where files dropped from the desktop go: a function that puts each
   * imported record on the lane under the drop, or null outside the lanes.
   */
  placementFor(e) {
    const lane = e.target.closest?.('.tl-lane');
    if (!lane || !this.rows.contains(lane)) return null;
    this.dropGhost.hidden = true;
    const at = this.timeAt(e.clientX);
    if (lane.dataset.newTrack) {
      let trackId = null;
      return (record) => {
        const track = trackId && findTrack(this.store.project, trackId);
        if (track && acceptsMedia(track, record)) return this.addMedia(record, { trackId, at });
        const id = this.addMedia(record, { newTrack: true, at });
        trackId = id ? findClip(this.store.project, id)?.track.id : null;
        return id;
      };
    }
    const trackId = lane.dataset.trackId;
    return (record) => {
      const track = findTrack(this.store.project, trackId);
      return acceptsMedia(track, record) ? this.addMedia(record, { trackId, at }) : this.addMedia(record, { at });
    };
  }

  wireDrop() {
    const isMedia = (e) => {
      const types = [...(e.dataTransfer?.types ?? [])];
      return types.includes(MEDIA_DRAG_TYPE) || types.includes('Files');
    };
    this.rows.addEventListener('dragover', (e) => {
      if (!isMedia(e)) return;
      const lane = e.target.closest('.tl-lane');
      if (!lane) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'copy';
      const t = this.timeAt(e.clientX);
      this.dropGhost.hidden = false;
      const laneRect = lane.getBoundingClientRect();
      const contentRect = this.content.getBoundingClientRect();
      this.dropGhost.style.transform = `translate(${HEAD + this.xOf(t)}px, ${laneRect.top - contentRect.top}px)`;
      this.dropGhost.style.height = `${laneRect.height}px`;
    });
    this.rows.addEventListener('dragleave', (e) => {
      if (!this.rows.contains(e.relatedTarget)) this.dropGhost.hidden = true;
    });
    this.rows.addEventListener('drop', (e) => {
      if (![...(e.dataTransfer?.types ?? [])].includes(MEDIA_DRAG_TYPE)) return;
      const lane = e.target.closest('.tl-lane');
      if (!lane) return;
      e.preventDefault();
      e.stopPropagation();
      this.dropGhost.hidden = true;
      const record = this.catalogue.get(e.dataTransfer.getData(MEDIA_DRAG_TYPE));
      if (!record) return;
      let t = this.timeAt(e.clientX);
      const s = this.snap([t], null);
      t += s.shift;
      if (lane.dataset.newTrack) this.addMedia(record, { newTrack: true, at: t });
      else this.addMedia(record, { trackId: lane.dataset.trackId, at: t, exact: true });
    });
  }

  // ----- edit commands ---------------------------------------------------

  /** Puts a media item on a track; returns the new clip's id or null. */
  addMedia(record, { trackId, at, exact = false, newTrack: wantNew = false, kind } = {}) {
    const project = this.store.project;
    const visual = record.type === 'image' || (record.type === 'video' && kind === undefined);
    let track = trackId ? findTrack(project, trackId) : null;
    if (track && !acceptsMedia(track, record)) {
      toast(
        isVisualTrack(track)
          ? `${record.name} has no picture; put it on an audio, narration or music track.`
          : `${record.name} has no sound; put it on a video track.`,
        'error',
      );
      return null;
    }
    const wanted = kind ?? (visual ? 'video' : 'audio');
    if (!track && !wantNew) {
      const sel = findTrack(project, this.store.selection.trackId);
      if (sel && acceptsMedia(sel, record) && (kind === undefined || sel.type === kind)) track = sel;
      else track = project.tracks.find((t) => t.type === wanted) ?? null;
    }
    const fps = this.store.settings.fps;
    const duration = record.type === 'image' ? 5 : Math.max(MIN_CLIP, floorFrame(Number(record.duration) || 5, fps));
    let start = toFrame(Math.max(0, at ?? this.store.playhead), fps);
    if (!exact && track) {
      const overlaps = track.clips.some((c) => c.start < start + duration && clipEnd(c) > start);
      if (overlaps) start = Math.max(...track.clips.map(clipEnd));
    }
    let id = null;
    this.store.change('Add clip', (p) => {
      id = placeMedia(p, record, { trackId: track?.id, newTrackKind: wanted, start });
    });
    this.store.select(id);
    this.ensureVisible(start);
    return id;
  }

  addTrack(kind) {
    const project = this.store.project;
    const track = newTrack(kind, `${TRACK_KINDS[kind].label} ${project.tracks.filter((t) => t.type === kind).length + 1}`);
    this.store.change('Add track', (p) => {
      if (kind === 'video') p.tracks.unshift(track);
      else p.tracks.push(track);
    });
    this.store.select(null, track.id);
    this.rows.querySelector(`[data-key="name-${track.id}"]`)?.focus();
  }

  removeTrack(trackId) {
    const track = findTrack(this.store.project, trackId);
    if (!track) return;
    this.store.change('Remove track', (p) => {
      p.tracks = p.tracks.filter((t) => t.id !== trackId);
    });
    toast(`Removed ${track.name}. Undo with Ctrl+Z.`, 'info', 3000);
  }

  moveTrack(trackId, delta) {
    this.store.change('Reorder tracks', (p) => {
      const i = p.tracks.findIndex((t) => t.id === trackId);
      const j = i + delta;
      if (i < 0 || j < 0 || j >= p.tracks.length) return;
      [p.tracks[i], p.tracks[j]] = [p.tracks[j], p.tracks[i]];
    });
  }

  /** A text overlay at the playhead on the top visual track. */
  addText() {
    const { width: W, height: H } = this.store.settings;
    const start = this.store.playhead;
    const duration = 3;
    const text = { ...defaultText(), size: Math.round(H * 0.075) };
    const w = Math.round(W * 0.8);
    const hh = Math.round(H * 0.2);
    const clip = newClip(this.store.settings, {
      kind: 'text',
      name: 'Text',
      start: toFrame(start, this.store.settings.fps),
      duration,
      x: Math.round((W - w) / 2),
      y: Math.round(H * 0.72),
      w,
      h: hh,
      text,
    });
    this.store.change('Add text', (p) => {
      let track = p.tracks.find((t) => isVisualTrack(t));
      const busy = track?.clips.some((c) => c.start < start + duration && clipEnd(c) > start);
      if (!track || busy) {
        track = newTrack('video', `Titles ${p.tracks.filter((t) => t.name.startsWith('Titles')).length + 1}`);
        p.tracks.unshift(track);
      }
      track.clips.push(clip);
    });
    this.store.select(clip.id);
    return clip.id;
  }

  splitSelected() {
    const found = this.store.selectedClip;
    if (!found) return;
    const t = this.store.playhead;
    const { clip } = found;
    if (t <= clip.start + MIN_CLIP / 2 || t >= clipEnd(clip) - MIN_CLIP / 2) {
      toast('Put the playhead inside the selected clip to split it.', 'info');
      return;
    }
    const media = clip.kind === 'media' ? this.mediaInfo(clip.mediaId) : null;
    const still = isStill(clip, media);
    let rightId = null;
    this.store.change('Split clip', (p) => {
      rightId = splitClip(p, clip.id, t, still);
    });
    if (rightId) this.store.select(rightId);
  }

  duplicateSelected() {
    const found = this.store.selectedClip;
    if (!found) return;
    const copy = { ...structuredClone(found.clip), id: uid('c'), link: '', start: clipEnd(found.clip) };
    this.store.change('Duplicate clip', (p) => {
      findTrack(p, found.track.id).clips.push(copy);
    });
    this.store.select(copy.id);
  }

  deleteSelected() {
    const found = this.store.selectedClip;
    if (!found) return;
    const next = this.rows.querySelector(`[data-clip-id="${CSS.escape(found.clip.id)}"]`)?.nextElementSibling?.closest?.('.clip');
    this.store.change('Delete clip', (p) => deleteClip(p, found.clip.id));
    if (next?.dataset.clipId) {
      this.store.select(next.dataset.clipId);
      this.rows.querySelector(`[data-clip-id="${CSS.escape(next.dataset.clipId)}"]`)?.focus();
    } else this.store.select(null, found.track.id);
  }

  /** Moves the selected clip by `dt` seconds (keyboard nudge). */
  nudgeSelected(dt) {
    const found = this.store.selectedClip;
    if (!found) return false;
    this.store.change('Move clip', (p) => moveClip(p, found.clip.id, Math.max(0, found.clip.start + dt)));
    return true;
  }

  /** Lets the selected clip's picture and sound be edited apart. */
  unlinkSelected() {
    const found = this.store.selectedClip;
    if (!found?.clip.link) return;
    this.store.change('Unlink clips', (p) => unlinkClip(p, found.clip.id));
  }

  /** Selects the previous or next clip on the selected clip's track. */
  selectNeighbour(delta) {
    const els = [...this.rows.querySelectorAll('.clip')];
    if (!els.length) return;
    const i = els.findIndex((el) => el.dataset.clipId === this.store.selection.clipId);
    const next = els[clamp(i < 0 ? 0 : i + delta, 0, els.length - 1)];
    this.store.select(next.dataset.clipId);
    next.focus();
  }
}
