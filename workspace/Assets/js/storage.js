// Keeping the project: it is saved in the browser's storage after every
// edit (so it survives a reload), and can be saved to and opened from a
// portable JSON file.

import { PROJECT_FORMAT, PROJECT_VERSION, newProject, normalizeProject } from './state.js';
import { download } from './ui.js';

const KEY = 'kovira.studio.project';
const SAVE_DELAY = 250;

/** The project kept in the browser, or a fresh one. */
export function loadStoredProject() {
  try {
    const text = localStorage.getItem(KEY);
    if (text) return { project: normalizeProject(JSON.parse(text)), restored: true };
  } catch {
    // A damaged entry is replaced by a new project below.
  }
  return { project: newProject(), restored: false };
}

/** Saves the store's project shortly after every change. */
export function autosave(store, onError) {
  let timer = null;
  const save = () => {
    timer = null;
    try {
      localStorage.setItem(KEY, JSON.stringify(store.project));
    } catch (err) {
      onError?.(err);
    }
  };
  store.addEventListener('change', () => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(save, SAVE_DELAY);
  });
  window.addEventListener('pagehide', () => {
    if (timer) {
      clearTimeout(timer);
      save();
    }
  });
  return save;
}

/** The project as a portable file, with the media records its clips use. */
export function projectFile(project, catalogue) {
  const used = new Set();
  for (const t of project.tracks) for (const c of t.clips) if (c.mediaId) used.add(c.mediaId);
  const media = {};
  for (const id of used) {
    const rec = catalogue.get(id) ?? project.media[id];
    if (rec) media[id] = rec;
  }
  return { ...project, format: PROJECT_FORMAT, version: PROJECT_VERSION, savedAt: new Date().toISOString(), media };
}

export function saveProjectFile(project, catalogue) {
  const text = JSON.stringify(projectFile(project, catalogue), null, 2);
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const stem = project.name.replace(/[^A-Za-z0-9._-]+/g, '_').replace(/^[._]+|[._]+$/g, '') || 'Kovira';
  download(url, `${stem}.kovira.json`);
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

/** Reads a project file chosen by the person; throws with a sentence. */
export async function readProjectFile(file) {
  let raw;
  try {
    raw = JSON.parse(await file.text());
  } catch {
    throw new Error(`${file.name} is not a Kovira project file.`);
  }
  return normalizeProject(raw);
}
