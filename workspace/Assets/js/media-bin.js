// The media bin: importing files (button or drag and drop, with a progress
// bar per upload), and the list of imported items with their thumbnails and
// facts, from which items are dragged onto the timeline.

import { originalSize, uploadMedia } from './api.js';
import { SORTS, TYPES, binOrder } from './bin-order.js';
import { TaskProgress, cancelOrAbort, followTask, newTaskId, remainingText, wasCancelled } from './tasks.js';
import { drawPeaks, peaksFor, posterFor } from './catalogue.js';
import { forPerson } from './messages.js';
import { failureNotice, formatBytes, formatTime, h, icon } from './ui.js';

export const MEDIA_DRAG_TYPE = 'application/x-kovira-media';
const PARALLEL_UPLOADS = 3;
const TYPE_LABEL = { video: 'Video', image: 'Image', audio: 'Audio' };

/** The original's format as its file name says it: "original.mp3" is MP3. */
export function originalKind(record) {
  const m = /\.([A-Za-z0-9]{1,8})$/.exec(String(record.original ?? ''));
  return m ? m[1].toUpperCase() : '';
}

export class MediaBin {
  /**
   * @param root       the bin's panel element
   * @param catalogue  the Catalogue
   * @param options.onAdd(record)  puts an item on the timeline
   * @param options.placeFor(event)  for files dropped on the timeline: a
   *        function that places each imported record there, or null
   */
  constructor(root, catalogue, { onAdd, placeFor }) {
    this.root = root;
    this.catalogue = catalogue;
    this.onAdd = onAdd;
    this.placeFor = placeFor;
    this.filter = '';
    this.queue = [];
    this.running = 0;
    // Finished rows fold away above the list and move its items up, so they
    // wait while an item is pressed or dragged: a shift then drags another item.
    this.pressed = false;
    this.afterPress = [];

    this.input = root.querySelector('#import-input');
    this.list = root.querySelector('#media-list');
    this.uploads = root.querySelector('#upload-list');
    this.empty = root.querySelector('#media-empty');
    this.search = root.querySelector('#media-search');

    this.input.addEventListener('change', () => {
      this.importFiles([...this.input.files]);
      this.input.value = '';
    });
    this.search.addEventListener('input', () => {
      this.filter = this.search.value;
      this.render();
    });
    this.sortSelect = root.querySelector('#media-sort');
    this.typeSelect = root.querySelector('#media-type');
    this.sortSelect.append(...Object.entries(SORTS).map(([value, s]) => h('option', { value }, s.label)));
    this.typeSelect.append(...Object.entries(TYPES).map(([value, label]) => h('option', { value }, label)));
    this.sortSelect.value = localStorage.getItem('kovira.bin.sort') ?? 'date';
    if (!this.sortSelect.value) this.sortSelect.value = 'date';
    this.sortSelect.addEventListener('change', () => {
      localStorage.setItem('kovira.bin.sort', this.sortSelect.value);
      this.render();
    });
    this.typeSelect.addEventListener('change', () => this.render());
    this.wireKeys();
    this.wirePress();
    this.installDropTargets();
    catalogue.addEventListener('change', () => this.render());
    this.render();
  }

  installDropTargets() {
    const shade = document.getElementById('drop-shade');
    let depth = 0;
    const hasFiles = (e) => [...(e.dataTransfer?.types ?? [])].includes('Files');
    window.addEventListener('dragenter', (e) => {
      if (!hasFiles(e)) return;
      depth += 1;
      shade.hidden = false;
    });
    window.addEventListener('dragleave', (e) => {
      if (!hasFiles(e)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) shade.hidden = true;
    });
    window.addEventListener('dragover', (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'copy';
    });
    window.addEventListener('drop', (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth = 0;
      shade.hidden = true;
      const files = [...(e.dataTransfer.files ?? [])];
      if (files.length) this.importFiles(files, this.placeFor?.(e) ?? null);
    });
  }

  /**
   * Queues files for upload; each gets its own row and progress bar.
   * `place`, when given, puts each imported record on the timeline.
   */
  importFiles(files, place = null) {
    for (const file of files) {
      const bar = h('progress', { max: 1, value: 0, 'aria-label': `Upload of ${file.name}` });
      const status = h('span', { class: 'upload-status' }, 'Waiting…');
      const close = h('button', { class: 'icon-button small', type: 'button', 'aria-label': `Dismiss ${file.name}`, hidden: true }, icon('close'));
      const row = h(
        'li',
        { class: 'upload', dataset: { state: 'waiting' } },
        h('div', { class: 'upload-head' }, h('span', { class: 'upload-name', title: file.name }, file.name), h('span', { class: 'upload-size' }, formatBytes(file.size)), close),
        bar,
        status,
      );
      close.addEventListener('click', () => row.remove());
      this.uploads.prepend(row);
      this.queue.push({ file, row, bar, status, close, place });
    }
    this.pump();
  }

  pump() {
    while (this.running < PARALLEL_UPLOADS && this.queue.length) {
      const job = this.queue.shift();
      this.running += 1;
      this.upload(job).finally(() => {
        this.running -= 1;
        this.pump();
      });
    }
  }

  async upload({ file, row, bar, status, close, place }) {
    row.dataset.state = 'uploading';
    status.textContent = 'Uploading… 0%';
    // The whole import is one task: upload, probing and the editing copy, with its own Cancel.
    const taskId = newTaskId('import');
    let upload = null;
    const cancel = new TaskProgress(`Import of ${file.name}`, () => cancelOrAbort(taskId, () => upload?.abort()));
    cancel.bar.hidden = true;
    cancel.cancelButton.setAttribute('aria-label', `Cancel the import of ${file.name}`);
    status.after(cancel.root);
    const stopFollowing = followTask(taskId, (s) => {
      if (s.state !== 'running' || typeof s.progress !== 'number') return;
      bar.value = Math.max(bar.value, s.progress);
      row.dataset.progress = String(Math.floor(bar.value * 100));
      if (s.stage === 'upload') return;
      row.dataset.state = 'processing';
      const what = s.stage === 'proxy' ? 'Making the editing copy…' : 'Checking the file…';
      status.textContent = [what, `${Math.floor(bar.value * 100)}%`, remainingText(s.remaining)].filter(Boolean).join(' ');
    });
    upload = uploadMedia(
      file,
      (fraction, phase) => {
        if (phase === 'processing') {
          row.dataset.state = 'processing';
          if (!status.textContent.startsWith('Making') && !status.textContent.startsWith('Checking')) status.textContent = 'Checking the file…';
          return;
        }
        // The upload is the first quarter of the import's figure, as the service weighs it.
        bar.value = Math.max(bar.value, fraction * 0.25);
        row.dataset.progress = String(Math.floor(bar.value * 100));
        status.textContent = `Uploading… ${Math.round(fraction * 100)}%`;
      },
      taskId,
    );
    const { promise } = upload;
    promise.finally(() => {
      stopFollowing();
      cancel.root.remove();
    }).catch(() => {});
    try {
      const record = await promise;
      bar.value = 1;
      row.dataset.state = 'done';
      status.textContent = 'Imported';
      this.catalogue.add(record);
      place?.(record);
      // A finished row folds away by itself, so the bin stays in view.
      setTimeout(() => this.whenReleased(() => {
        row.classList.add('folding');
        setTimeout(() => this.whenReleased(() => row.remove()), 250);
      }), 1500);
    } catch (err) {
      bar.hidden = true;
      close.hidden = false;
      if (wasCancelled(err)) {
        row.dataset.state = 'cancelled';
        status.textContent = 'Import cancelled. Nothing was added.';
        status.setAttribute('role', 'status');
        return;
      }
      row.dataset.state = 'failed';
      const failure = forPerson('import', err.message);
      status.textContent = failure.sentence;
      status.setAttribute('role', 'alert');
      if (failure.details) status.after(failureNotice(failure).querySelector('details'));
    }
  }

  wirePress() {
    this.list.addEventListener('pointerdown', () => {
      this.pressed = true;
    });
    const release = () => {
      if (!this.pressed) return;
      this.pressed = false;
      for (const fn of this.afterPress.splice(0)) fn();
    };
    // A drag ends with dragend, not pointerup.
    window.addEventListener('pointerup', release);
    window.addEventListener('dragend', release);
  }

  whenReleased(fn) {
    if (this.pressed) this.afterPress.push(fn);
    else fn();
  }

  /** The list is one tab stop: arrow keys, Home and End move within it. */
  wireKeys() {
    this.list.addEventListener('keydown', (e) => {
      const items = [...this.list.querySelectorAll('.media-item')];
      const i = items.indexOf(document.activeElement);
      if (i < 0) return;
      const next = { ArrowDown: i + 1, ArrowUp: i - 1, Home: 0, End: items.length - 1 }[e.key];
      if (next === undefined) return;
      e.preventDefault();
      this.focusItem(items[Math.max(0, Math.min(items.length - 1, next))]);
    });
    this.list.addEventListener('focusin', (e) => {
      const li = e.target.closest?.('.media-item');
      if (li) this.current = li.dataset.id;
    });
  }

  focusItem(li) {
    if (!li) return;
    for (const el of this.list.querySelectorAll('.media-item')) el.tabIndex = el === li ? 0 : -1;
    this.current = li.dataset.id;
    li.focus();
  }

  render() {
    const items = binOrder([...this.catalogue.records.values()], { search: this.filter, sort: this.sortSelect.value, type: this.typeSelect.value });
    this.empty.hidden = this.catalogue.records.size > 0;
    if (this.catalogue.error) {
      this.empty.hidden = false;
      this.empty.textContent = this.catalogue.error;
    }
    const existing = new Map([...this.list.children].map((li) => [li.dataset.id, li]));
    const fragment = document.createDocumentFragment();
    for (const record of items) fragment.append(existing.get(record.id) ?? this.card(record));
    this.list.replaceChildren(fragment);
    const cards = [...this.list.querySelectorAll('.media-item')];
    const current = cards.find((li) => li.dataset.id === this.current) ?? cards[0];
    for (const li of cards) li.tabIndex = li === current ? 0 : -1;
  }

  card(record) {
    const thumb = h('div', { class: `thumb thumb-${record.type}` });
    this.fillThumb(thumb, record);
    const facts = [TYPE_LABEL[record.type] ?? record.type];
    if (record.width && record.height) facts.push(`${record.width}×${record.height}`);
    const codecs = [record.videoCodec, record.audioCodec].filter(Boolean).join(' · ');
    const kind = originalKind(record);
    const original = h('div', { class: 'media-original' }, kind);
    originalSize(record.id).then((n) => {
      if (n !== null) original.textContent = [kind, formatBytes(n)].filter(Boolean).join(' · ');
    });
    const add = h(
      'button',
      { class: 'icon-button', type: 'button', title: 'Add at the playhead (Enter)', 'aria-label': `Add ${record.name} to the timeline`, tabindex: '-1' },
      icon('plus'),
    );
    add.addEventListener('click', (e) => {
      e.stopPropagation();
      this.onAdd(record);
    });
    const li = h(
      'li',
      {
        class: 'media-item',
        draggable: 'true',
        tabindex: '0',
        dataset: { id: record.id, type: record.type },
        'aria-label': `${record.name}, ${TYPE_LABEL[record.type] ?? record.type}, ${formatTime(record.duration)}`,
      },
      thumb,
      h(
        'div',
        { class: 'media-meta' },
        h('div', { class: 'media-name', title: record.name }, record.name),
        h('div', { class: 'media-facts' }, facts.join(' · ')),
        original,
        h('div', { class: 'media-codecs', title: 'The editing copy Kovira made of it' }, `Editing copy: ${[codecs, formatBytes(record.size)].filter(Boolean).join(' · ')}`),
      ),
      add,
    );
    thumb.append(h('span', { class: 'duration-badge' }, formatTime(record.duration, { fraction: false })));
    li.addEventListener('dragstart', (e) => {
      e.dataTransfer.setData(MEDIA_DRAG_TYPE, record.id);
      e.dataTransfer.setData('text/plain', record.name);
      e.dataTransfer.effectAllowed = 'copy';
      li.classList.add('dragging');
    });
    li.addEventListener('dragend', () => li.classList.remove('dragging'));
    li.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        this.onAdd(record);
      }
    });
    return li;
  }

  fillThumb(thumb, record) {
    if (record.type === 'image' || record.type === 'video') {
      thumb.append(icon(record.type === 'image' ? 'image' : 'film'));
      posterFor(record).then((src) => {
        if (!src) return;
        const img = h('img', { src, alt: '', draggable: 'false' });
        img.addEventListener('load', () => thumb.querySelector('.icon')?.remove());
        img.addEventListener('error', () => img.remove());
        thumb.prepend(img);
      });
    } else {
      thumb.append(icon('wave'));
      peaksFor(record).then((peaks) => {
        if (!peaks) return;
        const canvas = h('canvas', { width: 240, height: 80, class: 'wave' });
        drawPeaks(canvas, peaks, 0, record.duration || peaks.length / 50, '#4ade80');
        thumb.querySelector('.icon')?.remove();
        thumb.prepend(canvas);
      });
    }
  }

  /** Opens the file picker (from a shortcut). */
  pick() {
    this.input.click();
  }
}
