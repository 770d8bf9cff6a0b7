// The studio's only door to the local service: every request carries the
// launch token header, and every refusal comes back as the service's own
// sentence so the page can show it unchanged.

const TOKEN_HEADER = 'X-Kovira-Token';
// Names the task a long request runs as (see tasks.js).
const TASK_HEADER = 'X-Kovira-Task';

/** The launch token that the service put into the page's head. */
export const token =
  document.querySelector('meta[name="kovira-launch-token"]')?.getAttribute('content') ?? '';

/** Shown when the service cannot be reached at all. */
export const UNREACHABLE =
  'Kovira is not answering. Start it again from its launcher, then reload this page.';

/** The catalogue's sentence for a clip whose media it does not hold. */
export const MISSING_MEDIA = 'Media is missing; reopen its portable project or import it again';

/** An answer the service refused, with its text for the user. */
export class ServiceError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'ServiceError';
    this.status = status;
  }
}

let stopped = false;

/** After quitting, no further request is sent. */
export function markStopped() {
  stopped = true;
}

function errorText(body, status) {
  const text = (body ?? '').trim();
  return text || `The service answered with status ${status}.`;
}

async function request(path, { method = 'GET', json, signal, task } = {}) {
  if (stopped) throw new ServiceError('Kovira has stopped.', 0);
  const headers = { [TOKEN_HEADER]: token };
  if (task) headers[TASK_HEADER] = task;
  let body;
  if (json !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(json);
  }
  let res;
  try {
    res = await fetch(path, { method, headers, body, signal, cache: 'no-store', credentials: 'same-origin' });
  } catch (err) {
    if (err?.name === 'AbortError') throw err;
    throw new ServiceError(UNREACHABLE, 0);
  }
  const text = await res.text();
  if (!res.ok) throw new ServiceError(errorText(text, res.status), res.status);
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

/** Address of one of a media item's files: "original", "proxy" or "thumb". */
export function mediaUrl(id, kind) {
  return `/__studio_media/${encodeURIComponent(id)}/${kind}`;
}

/** Reads a service file with the token header, as an ArrayBuffer. */
export async function fetchBytes(url, signal) {
  if (stopped) throw new ServiceError('Kovira has stopped.', 0);
  const res = await fetch(url, { headers: { [TOKEN_HEADER]: token }, signal, credentials: 'same-origin' });
  if (!res.ok) throw new ServiceError(errorText(await res.text(), res.status), res.status);
  return res.arrayBuffer();
}

/** Size in bytes of a media item's original file, from the original route; null when unknown. */
export async function originalSize(id) {
  if (stopped) return null;
  try {
    const res = await fetch(mediaUrl(id, 'original'), { method: 'HEAD', headers: { [TOKEN_HEADER]: token }, credentials: 'same-origin' });
    const n = Number(res.headers.get('Content-Length'));
    return res.ok && Number.isFinite(n) && n >= 0 ? n : null;
  } catch {
    return null;
  }
}

/**
 * Uploads one file to the import route. Progress is reported as a fraction
 * 0..1 of the bytes sent; the promise settles with the Media record or a
 * ServiceError carrying the service's sentence.
 */
export function uploadMedia(file, onProgress, task) {
  const xhr = new XMLHttpRequest();
  const promise = new Promise((resolve, reject) => {
    if (stopped) {
      reject(new ServiceError('Kovira has stopped.', 0));
      return;
    }
    xhr.open('POST', '/__studio_import');
    xhr.setRequestHeader(TOKEN_HEADER, token);
    if (task) xhr.setRequestHeader(TASK_HEADER, task);
    xhr.upload.addEventListener('progress', (e) => {
      if (e.lengthComputable && e.total > 0) onProgress?.(e.loaded / e.total, 'upload');
    });
    xhr.upload.addEventListener('load', () => onProgress?.(1, 'processing'));
    xhr.addEventListener('load', () => {
      if (xhr.status >= 200 && xhr.status < 300) {
        try {
          resolve(JSON.parse(xhr.responseText));
        } catch {
          reject(new ServiceError('The service sent an answer the studio cannot read.', xhr.status));
        }
      } else {
        reject(new ServiceError(errorText(xhr.responseText, xhr.status), xhr.status));
      }
    });
    xhr.addEventListener('error', () => reject(new ServiceError(UNREACHABLE, 0)));
    xhr.addEventListener('abort', () => reject(new DOMException('Upload cancelled', 'AbortError')));
    const form = new FormData();
    form.append('file', file, file.name);
    xhr.send(form);
  });
  return { promise, abort: () => xhr.abort() };
}

export const api = {
  engineStatus: () => request('/__studio_engine_status'),
  mediaList: () => request('/__studio_media_list'),
  voices: () => request('/__studio_voices'),
  speak: (req, task) => request('/__studio_tts', { method: 'POST', json: req, task }),
  exportVideo: (doc, signal, task) => request('/__studio_export', { method: 'POST', json: doc, signal, task }),
  combineNarration: (req, signal, task) => request('/__studio_combine_audio', { method: 'POST', json: req, signal, task }),
  directory: () => request('/__kovira/success-team-directory'),
  saveDirectory: (doc) => request('/__kovira/success-team-directory', { method: 'POST', json: doc }),
  quit: () => request('/__kovira/quit', { method: 'POST' }),
};
