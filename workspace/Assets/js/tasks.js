// Long work as tasks: each long request names a task, the page asks the
// service how far it is and shows a bar with its percentage and the time
// left, and Cancel ends the work through the cancel route (or, when that
// route cannot be reached, by dropping the request). Running exports are
// kept in the browser's storage so that a reloaded page finds them again.

import { token } from './api.js';
import { formatTime, h } from './ui.js';

export const TASK_HEADER = 'X-Kovira-Task';
const STORE_KEY = 'kovira.studio.tasks';
const POLL_MS = 250;
// The first question waits a little: the request that starts the task is still on its way.
const FIRST_POLL_MS = 600;

/** A fresh task id: the kind and 16 random hexadecimal digits. */
export function newTaskId(kind) {
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  return `${kind}-${[...bytes].map((b) => b.toString(16).padStart(2, '0')).join('')}`;
}

/** The service's answer for a task, or null when it does not know it (or cannot be reached). */
export async function taskState(id) {
  try {
    const res = await fetch(`/__studio_task?id=${encodeURIComponent(id)}`, {
      headers: { 'X-Kovira-Token': token },
      cache: 'no-store',
      credentials: 'same-origin',
    });
    return res.ok ? await res.json() : null;
  } catch {
    return null;
  }
}

/** Asks the service to end a task; false when the cancel route could not be reached. */
export async function cancelTask(id) {
  try {
    const res = await fetch(`/__studio_task_cancel?id=${encodeURIComponent(id)}`, {
      method: 'POST',
      headers: { 'X-Kovira-Token': token },
      cache: 'no-store',
      credentials: 'same-origin',
    });
    return res.ok;
  } catch {
    return false;
  }
}

/**
 * Asks for the task's state every quarter second and hands each answer to
 * `onState` until the task has finished or stop() is called; returns stop.
 */
export function followTask(id, onState) {
  let stopped = false;
  let timer = null;
  const tick = async () => {
    const s = await taskState(id);
    if (stopped) return;
    if (s) onState(s);
    if (s && s.state !== 'running') return;
    timer = setTimeout(tick, POLL_MS);
  };
  timer = setTimeout(tick, FIRST_POLL_MS);
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}

function readStored() {
  try {
    const list = JSON.parse(localStorage.getItem(STORE_KEY) ?? '[]');
    return Array.isArray(list) ? list.filter((t) => t && typeof t.id === 'string') : [];
  } catch {
    return [];
  }
}

function writeStored(list) {
  try {
    localStorage.setItem(STORE_KEY, JSON.stringify(list));
  } catch {
    // Without storage a reload only loses sight of the task; the work goes on.
  }
}

/** Keeps a task in the browser's storage: { id, kind, ...what the page needs to show it again }. */
export function rememberTask(entry) {
  writeStored([...readStored().filter((t) => t.id !== entry.id), entry]);
}

// A page that is being left drops its requests; their tasks go on and stay remembered.
let leaving = false;
window.addEventListener('pagehide', () => {
  leaving = true;
});
window.addEventListener('pageshow', () => {
  leaving = false;
});

/** Forgets a task, unless its request only ended because the page is being left. */
export function forgetTask(id) {
  if (leaving) return;
  writeStored(readStored().filter((t) => t.id !== id));
}

export function storedTasks(kind) {
  return readStored().filter((t) => t.kind === kind);
}

/** The percentage shown for a figure: whole percents, 100 only when done. */
export function percentText(progress) {
  return `${Math.min(100, Math.floor(progress * 100))} %`;
}

/** "about 1:05 left", or empty text while the service cannot tell. */
export function remainingText(remaining) {
  if (remaining === null || remaining === undefined || !Number.isFinite(remaining)) return '';
  return `about ${formatTime(Math.ceil(remaining), { fraction: false })} left`;
}

/**
 * A determinate bar with its percentage, the time left and a Cancel button.
 * `onCancel` runs when the button is pressed (once).
 */
export class TaskProgress {
  constructor(label, onCancel) {
    this.bar = h('progress', { class: 'task-bar', max: 1, 'aria-label': label });
    this.percent = h('span', { class: 'task-percent' }, '');
    this.left = h('span', { class: 'task-left' }, '');
    this.cancelButton = h('button', { type: 'button', class: 'button small task-cancel' }, 'Cancel');
    this.cancelButton.addEventListener('click', () => {
      this.cancelButton.disabled = true;
      this.cancelButton.textContent = 'Cancelling…';
      onCancel?.();
    });
    this.root = h('div', { class: 'task-progress' }, this.bar, this.percent, this.left, this.cancelButton);
  }

  /** Shows one answer of the task route. */
  update(s) {
    if (typeof s.progress === 'number') {
      this.bar.value = s.progress;
      this.percent.textContent = percentText(s.progress);
    }
    this.left.textContent = s.state === 'running' ? remainingText(s.remaining) : '';
  }

  finish() {
    this.update({ progress: 1, state: 'done', remaining: 0 });
    this.cancelButton.hidden = true;
  }
}

/** Ends a task: through the cancel route, else by aborting its request. */
export async function cancelOrAbort(id, abort) {
  if (!(await cancelTask(id))) abort?.();
}

/** True for the answer of a request whose task was cancelled. */
export function wasCancelled(err) {
  return err?.name === 'AbortError' || (err?.status === 400 && err?.message === 'Cancelled.');
}

/**
 * A task shown only once it has taken longer than a second: then its bar,
 * percentage, time left and Cancel appear at the end of `container`.
 * Returns the task id and end(), which takes the view away again.
 */
export function showWhenSlow(kind, container, label, abort) {
  const id = newTaskId(kind);
  let stopFollowing = null;
  let view = null;
  const timer = setTimeout(() => {
    view = new TaskProgress(label, () => cancelOrAbort(id, abort));
    container.append(view.root);
    stopFollowing = followTask(id, (s) => view.update(s));
  }, 1000);
  return {
    id,
    end() {
      clearTimeout(timer);
      stopFollowing?.();
      view?.root.remove();
    },
  };
}
