// The inspector: every value of the selected clip (timing, speed, sound,
// box, opacity, rotation, transition, text), or the selected track and the
// project's facts when no clip is selected.

import { MISSING_MEDIA } from './api.js';
import { maxLength, setFrame, setFrameRate, setSpeed, syncLinked, unlinkClip } from './edits.js';
import { FRAME_RATES, SIZE_PRESETS } from './export.js';
import { FONTS, TRACK_KINDS, TRANSITIONS, findClip, findTrack, isAudioTrack, isStill, minLength, projectDuration, toFrame } from './state.js';
import { clamp, formatBytes, formatTime, h, round } from './ui.js';

let fieldCounter = 0;

export class Inspector {
  constructor(root, store, catalogue, { mediaInfo }) {
    this.root = root;
    this.store = store;
    this.catalogue = catalogue;
    this.mediaInfo = mediaInfo;
    this.fields = [];
    this.shownFor = null;
    store.addEventListener('select', () => this.render());
    store.addEventListener('change', (e) => {
      if (e.detail?.live) this.refresh();
      else this.render();
    });
    catalogue.addEventListener('change', () => this.render(true));
    this.render();
  }

  /** Rebuilds the form when the selection changed; otherwise refreshes values. */
  render(force = false) {
    const found = this.store.selectedClip;
    const key = found ? `clip:${found.clip.id}:${found.track.type}:${found.clip.kind}:${found.clip.link ? 'linked' : ''}` : `track:${this.store.selection.trackId}`;
    if (!force && key === this.shownFor) {
      this.refresh();
      return;
    }
    this.shownFor = key;
    this.fields = [];
    const body = found ? this.clipForm(found) : this.trackForm();
    this.root.replaceChildren(...body);
    this.refresh();
  }

  refresh() {
    const found = this.store.selectedClip;
    for (const f of this.fields) {
      if (document.activeElement === f.input) continue;
      f.update(found?.clip, found?.track);
    }
    if (!found) this.updateSummary();
  }

  // ----- building blocks ----------------------------------------------------

  section(title, ...children) {
    return h('section', { class: 'insp-section' }, h('h3', {}, title), ...children);
  }

  /** A numeric value of the clip, with its bounds and an optional slider. */
  number({ label, key, unit = '', step = 0.01, min = -Infinity, max = () => Infinity, slider, scale = 1, decimals = 3, disabled = false, title, time = false, apply }) {
    const id = `insp-${(fieldCounter += 1)}`;
    const input = h('input', { id, type: 'number', step: String(step), class: 'num', inputmode: 'decimal', dataset: { field: key }, disabled, title });
    const range = slider ? h('input', { type: 'range', min: String(slider[0]), max: String(slider[1]), step: String(step), 'aria-label': `${label} slider`, tabindex: '-1', disabled }) : null;
    const limits = (clip, track) => [typeof min === 'function' ? min(clip, track) : min, typeof max === 'function' ? max(clip, track) : max];
    const write = (raw, commit) => {
      const v = Number(raw) / scale;
      if (!Number.isFinite(v)) return;
      const found = this.store.selectedClip;
      if (!found) return;
      const [lo, hi] = limits(found.clip, found.track);
      const fps = this.store.settings.fps;
      const value = time ? clamp(toFrame(v, fps), lo, hi) : round(clamp(v, lo, hi), 4);
      this.store.live((p) => {
        if (apply) apply(p, found.clip.id, value);
        else {
          findClip(p, found.clip.id).clip[key] = value;
          if (time) syncLinked(p, found.clip.id);
        }
      });
      if (commit) this.store.commit(`Change ${label.toLowerCase()}`);
    };
    input.addEventListener('input', () => input.value !== '' && write(input.value, false));
    input.addEventListener('change', () => {
      write(input.value, true);
      this.fieldUpdate(key);
    });
    range?.addEventListener('input', () => write(range.value, false));
    range?.addEventListener('change', () => write(range.value, true));
    this.fields.push({
      key,
      input,
      update: (clip) => {
        if (!clip) return;
        const shown = round(clip[key] * scale, decimals);
        input.value = String(shown);
        if (range) range.value = String(shown);
      },
    });
    return h('div', { class: 'field' }, h('label', { for: id }, label), h('div', { class: 'field-control' }, range, input, unit ? h('span', { class: 'unit' }, unit) : null));
  }

  fieldUpdate(key) {
    const found = this.store.selectedClip;
    for (const f of this.fields) if (f.key === key && found) f.update(found.clip, found.track);
  }

  /** A property of the clip's text (content, font, colours …). */
  textField(label, prop, control, { event = 'change', liveEvent = 'input', read = (el) => el.value, writeBack = (el, v) => (el.value = v) } = {}) {
    const id = `insp-${(fieldCounter += 1)}`;
    control.id = id;
    const write = (commit) => {
      const found = this.store.selectedClip;
      if (!found || !found.clip.text) return;
      const value = read(control);
      this.store.live((p) => {
        findClip(p, found.clip.id).clip.text[prop] = value;
      });
      if (commit) this.store.commit('Edit text');
    };
    if (liveEvent) control.addEventListener(liveEvent, () => write(false));
    control.addEventListener(event, () => write(true));
    this.fields.push({ key: `text.${prop}`, input: control, update: (clip) => clip?.text && writeBack(control, clip.text[prop]) });
    return h('div', { class: 'field' }, h('label', { for: id }, label), h('div', { class: 'field-control' }, control));
  }

  // ----- clip form --------------------------------------------------------------

  clipForm({ clip, track }) {
    const { width: W, height: H } = this.store.settings;
    const media = clip.kind === 'media' ? this.mediaInfo(clip.mediaId) : null;
    const missing = clip.kind === 'media' && this.catalogue.isMissing(clip.mediaId);
    const still = isStill(clip, media);
    const maxSource = () => (still || !media?.duration ? Infinity : media.duration);
    const fps = () => this.store.settings.fps;
    const parts = [];
    const title = clip.kind === 'text' ? 'Text overlay' : clip.name || media?.name || 'Clip';
    parts.push(h('header', { class: 'insp-title' }, h('h2', {}, title), h('span', { class: `kind-chip kind-${clip.kind === 'text' ? 'text' : track.type}` }, clip.kind === 'text' ? 'Text' : TRACK_KINDS[track.type].label)));
    if (missing) parts.push(h('p', { class: 'notice notice-error', role: 'alert' }, MISSING_MEDIA));
    else if (media) {
      const type = String(media.type ?? '');
      const facts = [type.charAt(0).toUpperCase() + type.slice(1), formatTime(media.duration), formatBytes(media.size)];
      if (media.width) facts.push(`${media.width}×${media.height}`);
      const codecs = [media.videoCodec, media.audioCodec].filter(Boolean).join(' / ');
      parts.push(h('p', { class: 'insp-facts' }, facts.join(' · '), codecs ? h('br') : null, codecs));
    }
    if (clip.kind === 'text') parts.push(this.textSection());
    parts.push(
      this.section(
        'Timing',
        this.number({ label: 'Start', key: 'start', unit: 's', min: 0, max: 7200, time: true }),
        this.number({ label: 'Duration', key: 'duration', unit: 's', min: () => minLength(fps()), max: (c) => maxLength(c, still ? null : media, c.speed, fps()), time: true }),
        this.number({ label: 'Trim start', key: 'trimStart', unit: 's', min: 0, max: () => Math.max(0, maxSource() - minLength(fps())), disabled: still, title: still ? 'A still picture has no time of its own' : undefined, time: true }),
        this.number({
          label: 'Speed',
          key: 'speed',
          unit: '×',
          min: 0.25,
          max: 4,
          step: 0.05,
          slider: [0.25, 4],
          disabled: still,
          title: still ? 'A still picture has no time of its own' : 'The clip gets shorter as it gets faster',
          apply: (p, id, value) => setSpeed(p, id, value, media),
        }),
      ),
    );
    if (clip.link) {
      const unlink = h('button', { type: 'button', class: 'small-button', id: 'btn-unlink' }, 'Unlink picture and sound');
      unlink.addEventListener('click', () => this.store.change('Unlink clips', (p) => unlinkClip(p, clip.id)));
      parts.push(h('div', { class: 'button-row' }, unlink, h('span', { class: 'hint' }, 'Moved, trimmed and cut together with its linked clip.')));
    }
    if (isAudioTrack(track)) {
      const muted = h('input', { type: 'checkbox', id: `insp-${(fieldCounter += 1)}` });
      muted.addEventListener('change', () => {
        this.store.change(muted.checked ? 'Mute clip' : 'Unmute clip', (p) => {
          findClip(p, clip.id).clip.muted = muted.checked;
        });
      });
      this.fields.push({ key: 'muted', input: muted, update: (c) => c && (muted.checked = c.muted) });
      parts.push(
        this.section(
          'Sound',
          this.number({ label: 'Volume', key: 'volume', unit: '%', min: 0, max: 2, step: 1, scale: 100, decimals: 0, slider: [0, 200] }),
          this.number({ label: 'Fade in', key: 'fadeIn', unit: 's', min: 0, max: (c) => c.duration }),
          this.number({ label: 'Fade out', key: 'fadeOut', unit: 's', min: 0, max: (c) => c.duration }),
          h('div', { class: 'field field-check' }, muted, h('label', { for: muted.id }, 'Mute this clip')),
        ),
      );
    } else {
      const fill = h('button', { type: 'button', class: 'small-button' }, 'Fill frame');
      fill.addEventListener('click', () =>
        this.store.change('Fill frame', (p) => {
          Object.assign(findClip(p, clip.id).clip, { x: 0, y: 0, w: W, h: H });
        }),
      );
      const centre = h('button', { type: 'button', class: 'small-button' }, 'Centre');
      centre.addEventListener('click', () =>
        this.store.change('Centre box', (p) => {
          const c = findClip(p, clip.id).clip;
          c.x = Math.round((W - c.w) / 2);
          c.y = Math.round((H - c.h) / 2);
        }),
      );
      parts.push(
        this.section(
          'Frame',
          h(
            'div',
            { class: 'field-grid' },
            this.number({ label: 'X', key: 'x', unit: 'px', step: 1, decimals: 0 }),
            this.number({ label: 'Y', key: 'y', unit: 'px', step: 1, decimals: 0 }),
            this.number({ label: 'Width', key: 'w', unit: 'px', step: 1, decimals: 0, min: 2, max: 2 * W }),
            this.number({ label: 'Height', key: 'h', unit: 'px', step: 1, decimals: 0, min: 2, max: 2 * H }),
          ),
          h('div', { class: 'button-row' }, fill, centre),
          this.number({ label: 'Opacity', key: 'opacity', unit: '%', min: 0, max: 1, step: 1, scale: 100, decimals: 0, slider: [0, 100] }),
          this.number({ label: 'Rotation', key: 'rotation', unit: '°', step: 1, decimals: 1, min: -3600, max: 3600, slider: [-180, 180] }),
        ),
      );
      const kind = h('select', { id: `insp-${(fieldCounter += 1)}` }, TRANSITIONS.map((t) => h('option', { value: t.value }, t.label)));
      kind.addEventListener('change', () => {
        this.store.change('Change transition', (p) => {
          const c = findClip(p, clip.id).clip;
          c.transition = kind.value;
          if (kind.value !== 'cut' && c.transitionDuration <= 0) c.transitionDuration = round(Math.min(0.5, c.duration / 2), 4);
        });
      });
      this.fields.push({ key: 'transition', input: kind, update: (c) => c && (kind.value = c.transition) });
      parts.push(
        this.section(
          'Transition',
          h('div', { class: 'field' }, h('label', { for: kind.id }, 'Kind'), h('div', { class: 'field-control' }, kind)),
          this.number({ label: 'Length', key: 'transitionDuration', unit: 's', min: 0, max: (c) => c.duration / 2 }),
          h('p', { class: 'hint' }, 'Fades the clip in at its start and out at its end.'),
        ),
      );
    }
    return parts;
  }

  textSection() {
    const content = h('textarea', { rows: 3, spellcheck: true, class: 'text-content' });
    const font = h('select', {}, FONTS.map((f) => h('option', { value: f.value }, f.label)));
    const size = h('input', { type: 'number', min: '6', max: '600', step: '1', class: 'num' });
    const color = h('input', { type: 'color' });
    const background = h('input', { type: 'color' });
    const bgOpacity = h('input', { type: 'range', min: '0', max: '1', step: '0.05' });
    const align = h('select', {}, ['left', 'center', 'right'].map((a) => h('option', { value: a }, a[0].toUpperCase() + a.slice(1))));
    const bold = h('input', { type: 'checkbox' });
    const italic = h('input', { type: 'checkbox' });
    const checkbox = { event: 'change', liveEvent: null, read: (el) => el.checked, writeBack: (el, v) => (el.checked = v) };
    return this.section(
      'Text',
      this.textField('Text', 'content', content),
      this.textField('Font', 'font', font, { liveEvent: null }),
      this.textField('Size', 'size', size, { read: (el) => clamp(Number(el.value) || 6, 6, 600) }),
      h(
        'div',
        { class: 'field-grid' },
        this.textField('Colour', 'color', color),
        this.textField('Align', 'align', align, { liveEvent: null }),
        this.textField('Bold', 'bold', bold, checkbox),
        this.textField('Italic', 'italic', italic, checkbox),
      ),
      this.textField('Background', 'background', background),
      this.textField('Background opacity', 'backgroundOpacity', bgOpacity, { read: (el) => Number(el.value) }),
    );
  }

  // ----- track and project -------------------------------------------------------

  trackForm() {
    const track = findTrack(this.store.project, this.store.selection.trackId);
    const parts = [];
    if (track) {
      const kind = TRACK_KINDS[track.type];
      parts.push(h('header', { class: 'insp-title' }, h('h2', {}, track.name), h('span', { class: `kind-chip kind-${track.type}` }, kind.label)));
      const flags = isAudioTrack(track)
        ? [track.solo ? 'Solo' : null, track.muted ? 'Muted' : null].filter(Boolean).join(', ') || 'Playing'
        : track.visible ? 'Visible' : 'Hidden';
      parts.push(
        h(
          'p',
          { class: 'insp-facts' },
          `${track.clips.length} clip${track.clips.length === 1 ? '' : 's'} · ${flags}`,
          h('br'),
          isAudioTrack(track)
            ? `${kind.label} tracks add sound only.${track.type === 'music' ? ' Music can be ducked under narration on export.' : ''}`
            : 'The first track of the list is the top layer of the picture.',
        ),
      );
    }
    this.summary = h('dl', { class: 'facts' });
    parts.push(this.section('Project', this.summary), this.settingsSection());
    parts.push(
      h(
        'p',
        { class: 'hint' },
        'Select a clip on the timeline to edit it. Drag media from the bin onto a track, or press Enter on an item to add it at the playhead.',
      ),
    );
    return parts;
  }

  /** The project's frame size, frame rate and fitting, which the preview shows. */
  settingsSection() {
    const size = h('select', { id: 'project-size' },
      SIZE_PRESETS.map((s) => h('option', { value: `${s.w}x${s.h}` }, `${s.w} × ${s.h} — ${s.label}`)));
    const fps = h('select', { id: 'project-fps' }, FRAME_RATES.map((f) => h('option', { value: String(f) }, `${f} fps`)));
    const fit = h('select', { id: 'project-fit' }, h('option', { value: 'contain' }, 'Contain — whole picture, bars where needed'), h('option', { value: 'fill' }, 'Fill — cover the box, crop the edges'));
    size.addEventListener('change', () => {
      const [W, H] = size.value.split('x').map(Number);
      this.store.change('Change frame size', (p) => setFrame(p, W, H));
    });
    fps.addEventListener('change', () => this.store.change('Change frame rate', (p) => setFrameRate(p, Number(fps.value))));
    fit.addEventListener('change', () =>
      this.store.change('Change fitting', (p) => {
        p.settings.fitMode = fit.value === 'fill' ? 'fill' : 'contain';
      }),
    );
    this.settingsControls = { size, fps, fit };
    const row = (label, control) => h('div', { class: 'field' }, h('label', { for: control.id }, label), h('div', { class: 'field-control' }, control));
    return this.section('Project settings', row('Frame size', size), row('Frame rate', fps), row('Fitting', fit));
  }

  updateSummary() {
    if (!this.summary) return;
    const p = this.store.project;
    if (this.settingsControls) {
      const { size, fps, fit } = this.settingsControls;
      const key = `${p.settings.width}x${p.settings.height}`;
      if (![...size.options].some((o) => o.value === key)) size.append(h('option', { value: key }, `${p.settings.width} × ${p.settings.height} — Custom`));
      size.value = key;
      fps.value = String(p.settings.fps);
      if (fps.value !== String(p.settings.fps)) {
        fps.append(h('option', { value: String(p.settings.fps) }, `${p.settings.fps} fps`));
        fps.value = String(p.settings.fps);
      }
      fit.value = p.settings.fitMode;
    }
    const clips = p.tracks.reduce((n, t) => n + t.clips.length, 0);
    const rows = [
      ['Frame', `${p.settings.width}×${p.settings.height}`],
      ['Frame rate', `${p.settings.fps} fps`],
      ['Fit', p.settings.fitMode === 'fill' ? 'Fill (crop)' : 'Contain (letterbox)'],
      ['Length', formatTime(projectDuration(p))],
      ['Tracks', String(p.tracks.length)],
      ['Clips', String(clips)],
    ];
    this.summary.replaceChildren(...rows.flatMap(([k, v]) => [h('dt', {}, k), h('dd', {}, v)]));
  }
}
