// Narration: speaking typed text with one of the installed voices (the
// result joins the bin and, on request, a narration track), and combining
// chosen narration clips, in order and with a gap, into one MP3 download.

import { api } from './api.js';
import { clipEnd, findClip } from './state.js';
import { forPerson } from './messages.js';
import { showWhenSlow, wasCancelled } from './tasks.js';
import { $, codePoints, download, failureNotice, formatTime, h, icon, round, toast } from './ui.js';

export const MAX_NARRATION = 40000;

export class NarrationPanel {
  constructor(root, store, catalogue, { timeline, mediaInfo }) {
    this.root = root;
    this.store = store;
    this.catalogue = catalogue;
    this.timeline = timeline;
    this.mediaInfo = mediaInfo;
    this.order = []; // clip ids in the order chosen for combining
    this.unchecked = new Set();
    this.voicesLoaded = false;

    this.voice = $('#tts-voice', root);
    this.voiceNote = $('#tts-voice-note', root);
    this.text = $('#tts-text', root);
    this.count = $('#tts-count', root);
    this.rate = $('#tts-rate', root);
    this.rateOut = $('#tts-rate-value', root);
    this.name = $('#tts-name', root);
    this.place = $('#tts-place', root);
    this.speakButton = $('#tts-speak', root);
    this.speakStatus = $('#tts-status', root);
    this.list = $('#combine-list', root);
    this.gap = $('#combine-gap', root);
    this.combineName = $('#combine-name', root);
    this.combineButton = $('#combine-start', root);
    this.combineStatus = $('#combine-status', root);

    this.text.addEventListener('input', () => this.updateCount());
    this.rate.addEventListener('input', () => {
      this.rateOut.textContent = this.rate.value > 0 ? `+${this.rate.value}` : this.rate.value;
    });
    $('#tts-form', root).addEventListener('submit', (e) => {
      e.preventDefault();
      this.speak();
    });
    $('#combine-form', root).addEventListener('submit', (e) => {
      e.preventDefault();
      this.combine();
    });
    store.addEventListener('change', (e) => !e.detail?.live && this.renderCombine());
    this.updateCount();
    this.renderCombine();
  }

  /** Loads the installed voices once, when the panel is first shown. */
  async loadVoices() {
    if (this.voicesLoaded) return;
    this.voicesLoaded = true;
    this.voice.replaceChildren(h('option', { value: '' }, 'Loading voices…'));
    this.voice.disabled = true;
    try {
      const answer = await api.voices();
      const voices = (Array.isArray(answer?.voices) ? answer.voices : []).filter((v) => v && typeof v.name === 'string');
      if (!voices.length) {
        this.voice.replaceChildren(h('option', { value: '' }, 'No installed voice'));
        this.voiceNote.textContent = 'No system voice is installed. Record a voice-over and import it instead.';
        return;
      }
      voices.sort((a, b) => a.name.localeCompare(b.name));
      this.voice.replaceChildren(
        h('option', { value: '' }, 'System default voice'),
        ...voices.map((v) => h('option', { value: v.name }, [v.name, v.culture, v.gender].filter(Boolean).join(' · '))),
      );
      this.voice.disabled = false;
      this.voiceNote.textContent = `${voices.length} voice${voices.length === 1 ? '' : 's'} installed`;
    } catch (err) {
      this.voicesLoaded = false;
      this.voice.replaceChildren(h('option', { value: '' }, 'Voices unavailable'));
      this.voiceNote.textContent = err.message;
    } finally {
      this.updateCount();
    }
  }

  updateCount() {
    const n = codePoints(this.text.value);
    const ok = this.text.value.trim().length > 0 && n <= MAX_NARRATION;
    this.count.textContent = `${n.toLocaleString('en')} / ${MAX_NARRATION.toLocaleString('en')}`;
    this.count.classList.toggle('over', n > MAX_NARRATION);
    this.speakButton.disabled = !ok || this.speaking === true;
    return ok;
  }

  async speak() {
    if (!this.updateCount()) return;
    this.speaking = true;
    this.updateCount();
    this.speakStatus.replaceChildren(h('p', { class: 'notice notice-info', role: 'status' }, 'Speaking…'));
    const task = showWhenSlow('speech', this.speakStatus, 'Speech progress');
    try {
      const request = { Text: this.text.value, Voice: this.voice.value, Rate: Number(this.rate.value), Name: this.name.value.trim() };
      const record = await api.speak(request, task.id);
      task.end();
      this.catalogue.add(record);
      let placed = '';
      if (this.place.checked) {
        const at = this.store.playhead;
        const id = this.timeline.addMedia(record, { kind: 'narration', at });
        if (id) {
          const f = findClip(this.store.project, id);
          if (f) this.store.setPlayhead(round(clipEnd(f.clip), 4), 'key');
          placed = ' and placed on the narration track';
        }
      }
      this.speakStatus.replaceChildren(h('p', { class: 'notice notice-success', role: 'status' }, `Added ${record.name} (${formatTime(record.duration)}) to the media bin${placed}.`));
    } catch (err) {
      task.end();
      if (wasCancelled(err)) this.speakStatus.replaceChildren(h('p', { class: 'notice notice-info', role: 'status' }, 'Speaking was cancelled. Nothing was added.'));
      else this.speakStatus.replaceChildren(failureNotice(forPerson('speech', err.message)));
    } finally {
      this.speaking = false;
      this.updateCount();
    }
  }

  /** Narration clips of the timeline, in the chosen order. */
  narrationClips() {
    const clips = [];
    for (const t of this.store.project.tracks) {
      if (t.type !== 'narration') continue;
      for (const c of t.clips) if (c.kind === 'media') clips.push(c);
    }
    clips.sort((a, b) => a.start - b.start);
    const ids = new Set(clips.map((c) => c.id));
    this.order = this.order.filter((id) => ids.has(id));
    for (const c of clips) if (!this.order.includes(c.id)) this.order.push(c.id);
    const byId = new Map(clips.map((c) => [c.id, c]));
    return this.order.map((id) => byId.get(id));
  }

  renderCombine() {
    const clips = this.narrationClips();
    if (!clips.length) {
      this.list.replaceChildren(h('li', { class: 'empty-note' }, 'Narration clips on the timeline appear here.'));
      this.combineButton.disabled = true;
      return;
    }
    const rows = clips.map((c, i) => {
      const check = h('input', { type: 'checkbox', id: `combine-${c.id}`, checked: !this.unchecked.has(c.id) });
      check.addEventListener('change', () => {
        if (check.checked) this.unchecked.delete(c.id);
        else this.unchecked.add(c.id);
        this.updateCombineButton();
      });
      const move = (delta, label, iconName) => {
        const b = h('button', { type: 'button', class: 'icon-button small', 'aria-label': `${label} ${c.name}`, disabled: i + delta < 0 || i + delta >= clips.length }, icon(iconName));
        b.addEventListener('click', () => {
          const j = i + delta;
          [this.order[i], this.order[j]] = [this.order[j], this.order[i]];
          this.renderCombine();
          this.list.querySelectorAll('li')[j]?.querySelector(`button[aria-label^="${label}"]`)?.focus();
        });
        return b;
      };
      const media = this.mediaInfo(c.mediaId);
      return h(
        'li',
        { class: 'combine-item' },
        check,
        h('label', { for: check.id }, h('span', { class: 'combine-name' }, c.name || media?.name || 'Narration'), h('span', { class: 'combine-len' }, formatTime(c.duration))),
        move(-1, 'Move up', 'up'),
        move(1, 'Move down', 'down'),
      );
    });
    this.list.replaceChildren(...rows);
    this.updateCombineButton();
  }

  chosen() {
    return this.narrationClips().filter((c) => !this.unchecked.has(c.id));
  }

  updateCombineButton() {
    const n = this.chosen().length;
    this.combineButton.disabled = n < 1 || n > 300 || this.combining === true;
    this.combineButton.textContent = n ? `Combine ${n} clip${n === 1 ? '' : 's'} into MP3` : 'Combine into MP3';
  }

  async combine() {
    const clips = this.chosen();
    if (!clips.length) return;
    this.combining = true;
    this.updateCombineButton();
    const started = performance.now();
    const status = h('p', { class: 'notice notice-info', role: 'status' }, 'Combining…');
    this.combineStatus.replaceChildren(status);
    const timer = setInterval(() => {
      status.textContent = `Combining… ${formatTime((performance.now() - started) / 1000, { fraction: false })}`;
    }, 500);
    const controller = new AbortController();
    const task = showWhenSlow('combine', this.combineStatus, 'Combine progress', () => controller.abort());
    try {
      const answer = await api.combineNarration({
        clips: clips.map((c) => ({ mediaId: c.mediaId })),
        gap: Number(this.gap.value),
        name: this.combineName.value.trim() || `${this.store.project.name} narration`,
      }, controller.signal, task.id);
      task.end();
      const again = h('a', { href: answer.url, download: answer.name, class: 'download-link' }, `Download ${answer.name} again`);
      this.combineStatus.replaceChildren(h('p', { class: 'notice notice-success', role: 'status' }, `Combined ${clips.length} clips into ${answer.name}.`), again);
      download(answer.url, answer.name);
      toast(`Combined narration: ${answer.name}`, 'success');
    } catch (err) {
      task.end();
      if (wasCancelled(err)) this.combineStatus.replaceChildren(h('p', { class: 'notice notice-info', role: 'status' }, 'Combining was cancelled. Nothing was saved.'));
      else this.combineStatus.replaceChildren(failureNotice(forPerson('combine', err.message)));
    } finally {
      clearInterval(timer);
      this.combining = false;
      this.updateCombineButton();
    }
  }
}
