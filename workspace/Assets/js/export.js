// Export: the dialog for name, frame size, frame rate, fitting and sound
// options; turning the project into the timeline document the renderer
// reads; the busy state while it renders; and the download of the result.

import { MISSING_MEDIA, ServiceError, api } from './api.js';
import { buildDocument, clipLimitProblem, sizeProblem } from './export-doc.js';
import { textDataUrl } from './overlay.js';
import { MAX_TIMELINE, projectDuration } from './state.js';
import { forPerson } from './messages.js';
import { TaskProgress, cancelOrAbort, followTask, forgetTask, newTaskId, rememberTask, storedTasks, taskState, wasCancelled } from './tasks.js';
import { $, download, failureNotice, formatTime, h, toast } from './ui.js';

export { buildDocument, sizeProblem } from './export-doc.js';

export const SIZE_PRESETS = [
  { w: 3840, h: 2160, label: '4K UHD' },
  { w: 2560, h: 1440, label: 'QHD' },
  { w: 1920, h: 1080, label: 'Full HD' },
  { w: 1280, h: 720, label: 'HD' },
  { w: 854, h: 480, label: 'SD' },
  { w: 640, h: 360, label: 'Small' },
  { w: 1080, h: 1920, label: 'Vertical 9:16' },
  { w: 1080, h: 1350, label: 'Portrait 4:5' },
  { w: 1080, h: 1080, label: 'Square' },
  { w: 512, h: 512, label: 'Square small' },
  { w: 128, h: 128, label: 'Icon' },
];
export const FRAME_RATES = [15, 24, 25, 30, 50, 60];

export class ExportDialog {
  constructor(dialog, store, catalogue) {
    this.dialog = dialog;
    this.store = store;
    this.catalogue = catalogue;
    this.form = $('form', dialog);
    this.sizeSelect = $('#export-size', dialog);
    this.customBox = $('#export-custom', dialog);
    this.customW = $('#export-width', dialog);
    this.customH = $('#export-height', dialog);
    this.fpsSelect = $('#export-fps', dialog);
    this.nameInput = $('#export-name', dialog);
    this.status = $('#export-status', dialog);
    this.problems = $('#export-problems', dialog);
    this.startButton = $('#export-start', dialog);
    this.cancelButton = $('#export-cancel', dialog);
    this.busy = null;

    this.sizeSelect.append(
      ...SIZE_PRESETS.map((p) => h('option', { value: `${p.w}x${p.h}` }, `${p.w} × ${p.h} — ${p.label}`)),
      h('option', { value: 'custom' }, 'Custom…'),
    );
    this.fpsSelect.append(...FRAME_RATES.map((f) => h('option', { value: String(f) }, `${f} fps`)));
    this.sizeSelect.addEventListener('change', () => this.syncCustom());
    for (const el of [this.customW, this.customH]) el.addEventListener('input', () => this.validate());
    this.form.addEventListener('submit', (e) => {
      e.preventDefault();
      this.start();
    });
    this.cancelButton.addEventListener('click', () => {
      if (this.busy) this.busy.cancel();
      else dialog.close();
    });
    dialog.addEventListener('cancel', (e) => {
      if (this.busy) e.preventDefault();
    });
  }

  open() {
    const s = this.store.settings;
    const key = `${s.width}x${s.height}`;
    const preset = SIZE_PRESETS.some((p) => `${p.w}x${p.h}` === key);
    this.sizeSelect.value = preset ? key : 'custom';
    this.customW.value = String(s.width);
    this.customH.value = String(s.height);
    this.fpsSelect.value = FRAME_RATES.includes(s.fps) ? String(s.fps) : '30';
    this.nameInput.value = this.store.project.name;
    $('#export-fit', this.dialog).textContent = s.fitMode === 'fill' ? 'Fill (crop)' : 'Contain (letterbox)';
    $('#export-duck', this.dialog).checked = s.duckMusic;
    $('#export-normalize', this.dialog).checked = s.normalizeAudio;
    if (!this.busy) {
      this.setStatus('');
      this.cancelButton.textContent = 'Cancel';
    }
    this.syncCustom();
    this.dialog.showModal();
    this.nameInput.focus();
    this.nameInput.select();
  }

  syncCustom() {
    this.customBox.hidden = this.sizeSelect.value !== 'custom';
    this.validate();
  }

  chosenSize() {
    if (this.sizeSelect.value === 'custom') return [Number(this.customW.value), Number(this.customH.value)];
    return this.sizeSelect.value.split('x').map(Number);
  }

  /** Lists what keeps the export from working; returns true when it can start. */
  validate() {
    const items = [];
    const [w, hgt] = this.chosenSize();
    const sizeError = sizeProblem(w, hgt);
    if (sizeError) items.push(sizeError);
    const d = projectDuration(this.store.project);
    if (d <= 0) items.push('Add a clip to the timeline before exporting.');
    if (d > MAX_TIMELINE) items.push('Video duration must be between 0 and 7200 seconds');
    const tooMany = clipLimitProblem(this.store.project);
    if (tooMany) items.push(tooMany);
    const missing = this.store.project.tracks.some((t) => t.clips.some((c) => c.kind === 'media' && this.catalogue.isMissing(c.mediaId)));
    const warnings = missing ? [MISSING_MEDIA] : [];
    this.problems.replaceChildren(
      ...items.map((m) => h('li', { class: 'problem' }, m)),
      ...warnings.map((m) => h('li', { class: 'warning' }, m)),
    );
    $('#export-length', this.dialog).textContent = formatTime(d);
    this.startButton.disabled = items.length > 0 || this.busy !== null;
    return items.length === 0;
  }

  setStatus(text, kind = 'info', extra = null) {
    this.status.replaceChildren(text ? h('p', { class: `notice notice-${kind}`, role: kind === 'error' ? 'alert' : 'status' }, text) : '', extra ?? '');
  }

  async start() {
    if (!this.validate() || this.busy) return;
    const [W, H] = this.chosenSize();
    const fps = Number(this.fpsSelect.value);
    const duckMusic = $('#export-duck', this.dialog).checked;
    const normalizeAudio = $('#export-normalize', this.dialog).checked;
    const name = this.nameInput.value.trim() || this.store.project.name;
    // The export's size and rate are for this file only: the project keeps its frame.
    const doc = buildDocument(this.store.project, name, { width: W, height: H, fps, duckMusic, normalizeAudio }, textDataUrl);
    const controller = new AbortController();
    const taskId = newTaskId('export');
    rememberTask({ id: taskId, kind: 'export' });
    const view = this.showBusy(taskId, () => controller.abort());
    try {
      const answer = await api.exportVideo(doc, controller.signal, taskId);
      view.finish();
      this.exported(answer, view);
    } catch (err) {
      if (wasCancelled(err)) this.setStatus('The export was cancelled. Nothing was saved.', 'info');
      else {
        const failure = forPerson('export', err instanceof ServiceError ? err.message : String(err.message ?? err));
        this.setStatus(failure.sentence, 'error', failure.details ? failureNotice(failure).querySelector('details') : null);
      }
    } finally {
      forgetTask(taskId);
      this.endBusy();
    }
  }

  /** The busy state: the task's bar, its percentage, time left and elapsed time, and Stop. */
  showBusy(taskId, abort, started = performance.now()) {
    const view = new TaskProgress('Export progress', () => cancelOrAbort(taskId, abort));
    view.started = started;
    const clock = h('span', { class: 'elapsed' }, '0:00');
    const stopFollowing = followTask(taskId, (s) => view.update(s));
    const timer = setInterval(() => {
      clock.textContent = formatTime((performance.now() - started) / 1000, { fraction: false });
    }, 250);
    this.busy = {
      cancel: () => view.cancelButton.click(),
      end: () => {
        stopFollowing();
        clearInterval(timer);
      },
    };
    this.dialog.classList.add('is-busy');
    this.busyFields = [...this.form.querySelectorAll('input, select')];
    for (const el of this.busyFields) el.disabled = true;
    this.setStatus('Rendering your video…', 'info', h('div', { class: 'busy' }, view.root, h('span', {}, 'Elapsed '), clock));
    this.cancelButton.textContent = 'Stop';
    this.validate();
    return view;
  }

  endBusy() {
    this.busy?.end();
    this.busy = null;
    this.dialog.classList.remove('is-busy');
    for (const el of this.busyFields ?? []) el.disabled = false;
    this.cancelButton.textContent = 'Close';
    this.validate();
  }

  exported(answer, view) {
    const seconds = formatTime((performance.now() - view.started) / 1000, { fraction: false });
    const again = h('a', { href: answer.url, download: answer.name, class: 'download-link' }, `Download ${answer.name} again`);
    this.setStatus(`Exported ${answer.name} in ${seconds}. The download has started.`, 'success', h('div', { class: 'busy' }, view.root, again));
    download(answer.url, answer.name);
    toast(`Exported ${answer.name}`, 'success');
  }

  /**
   * After a reload: an export this page started and the service still runs
   * (or has finished meanwhile) is shown again, to wait for or to cancel.
   */
  async resume() {
    const [entry] = storedTasks('export');
    if (!entry || this.busy) return;
    const first = await taskState(entry.id);
    if (!first) {
      forgetTask(entry.id);
      return;
    }
    if (!this.dialog.open) this.open();
    const view = this.showBusy(entry.id, null, performance.now() - first.elapsed * 1000);
    view.update(first);
    const finished = await new Promise((resolve) => {
      const stop = followTask(entry.id, (s) => {
        if (s.state === 'running') return;
        stop();
        resolve(s);
      });
      const end = this.busy.end;
      this.busy.end = () => {
        stop();
        end();
      };
    });
    forgetTask(entry.id);
    if (finished.state === 'done' && finished.result) {
      view.finish();
      this.exported(finished.result, view);
    } else if (finished.state === 'cancelled') {
      this.setStatus('The export was cancelled. Nothing was saved.', 'info');
    } else {
      this.setStatus('The export did not finish. Try it again.', 'error');
    }
    this.endBusy();
  }
}
