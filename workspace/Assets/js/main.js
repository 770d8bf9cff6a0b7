// Starts the studio: loads the kept project, connects the panels to the
// store and the catalogue, checks the engine, and handles the header
// commands, the panel tabs, the layout splitter and the keyboard shortcuts.

import { api, markStopped } from './api.js';
import { Catalogue } from './catalogue.js';
import { DirectoryDialog } from './directory.js';
import { ExportDialog } from './export.js';
import { Inspector } from './inspector.js';
import { MediaBin } from './media-bin.js';
import { NarrationPanel } from './narration.js';
import { Preview } from './preview.js';
import { installShortcuts } from './shortcuts.js';
import { Store, newProject } from './state.js';
import { autosave, loadStoredProject, readProjectFile, saveProjectFile } from './storage.js';
import { Timeline } from './timeline.js';
import { $, $$, clamp, confirmDialog, toast } from './ui.js';

const { project, restored } = loadStoredProject();
const store = new Store(project);
const catalogue = new Catalogue();
const mediaInfo = (id) => (id ? catalogue.get(id) ?? store.project.media[id] ?? null : null);

const timeline = new Timeline($('#timeline'), store, catalogue, { mediaInfo });
const preview = new Preview($('#preview'), store, catalogue, { mediaInfo });
const inspector = new Inspector($('#inspector'), store, catalogue, { mediaInfo });
const bin = new MediaBin($('#tab-media'), catalogue, {
  onAdd: (record) => timeline.addMedia(record),
  placeFor: (event) => timeline.placementFor(event),
});
const narration = new NarrationPanel($('#tab-narration'), store, catalogue, { timeline, mediaInfo });
const exporter = new ExportDialog($('#export-dialog'), store, catalogue);
const directory = new DirectoryDialog($('#team-dialog'));

const saveNow = autosave(store, () => toast('The browser refused to keep the project. Save it to a file to be safe.', 'error'));

// ----- header ------------------------------------------------------------

const nameInput = $('#project-name');
const syncHeader = () => {
  if (document.activeElement !== nameInput) nameInput.value = store.project.name;
  $('#btn-undo').disabled = !store.canUndo;
  $('#btn-redo').disabled = !store.canRedo;
  $('#btn-undo').title = store.undoStack.length ? `Undo ${store.undoStack.at(-1).label} (Ctrl+Z)` : 'Undo (Ctrl+Z)';
  $('#btn-redo').title = store.redoStack.length ? `Redo ${store.redoStack.at(-1).label} (Ctrl+Shift+Z)` : 'Redo (Ctrl+Shift+Z)';
  document.title = `${store.project.name} — Kovira Studio`;
};
store.addEventListener('change', syncHeader);
nameInput.addEventListener('change', () => {
  const name = nameInput.value.trim() || 'Untitled project';
  store.change('Rename project', (p) => {
    p.name = name;
  });
});
nameInput.addEventListener('keydown', (e) => e.key === 'Enter' && nameInput.blur());

const commands = {
  undo: () => store.undo(),
  redo: () => store.redo(),
  async newProject() {
    const ok = await confirmDialog({
      title: 'Start a new project?',
      message: 'The current project is replaced. Save it to a file first if you want to come back to it.',
      confirm: 'New project',
    });
    if (ok) store.replace(newProject());
  },
  open: () => $('#open-input').click(),
  save: () => {
    saveProjectFile(store.project, catalogue);
    toast('Project saved to your downloads.', 'success');
  },
  exportVideo: () => exporter.open(),
  team: () => directory.open(),
  importMedia: () => bin.pick(),
  shortcuts: () => $('#shortcuts-dialog').showModal(),
  quit,
};

$('#btn-undo').addEventListener('click', commands.undo);
$('#btn-redo').addEventListener('click', commands.redo);
$('#btn-new').addEventListener('click', commands.newProject);
$('#btn-open').addEventListener('click', commands.open);
$('#btn-save').addEventListener('click', commands.save);
$('#btn-export').addEventListener('click', commands.exportVideo);
$('#btn-team').addEventListener('click', commands.team);
$('#btn-shortcuts').addEventListener('click', commands.shortcuts);
$('#btn-quit').addEventListener('click', commands.quit);
$('#shortcuts-close').addEventListener('click', () => $('#shortcuts-dialog').close());

$('#open-input').addEventListener('change', async (e) => {
  const file = e.target.files[0];
  e.target.value = '';
  if (!file) return;
  try {
    store.replace(await readProjectFile(file));
    reportMissing();
    toast(`Opened ${store.project.name}.`, 'success');
  } catch (err) {
    toast(err.message, 'error', 7000);
  }
});

function reportMissing() {
  if (!catalogue.loaded) return;
  let n = 0;
  for (const t of store.project.tracks) for (const c of t.clips) if (c.kind === 'media' && catalogue.isMissing(c.mediaId)) n += 1;
  if (n) toast(`${n} clip${n === 1 ? ' has' : 's have'} missing media. They are marked on the timeline.`, 'error', 7000);
}

async function quit() {
  const ok = await confirmDialog({
    title: 'Quit Kovira?',
    message: 'The studio service stops. Your project stays in this browser; start Kovira again to continue.',
    confirm: 'Quit Kovira',
    danger: true,
  });
  if (!ok) return;
  preview.shutdown();
  // No status question while the service stops: it would find nobody listening.
  clearInterval(statusTimer);
  try {
    await api.quit();
  } catch (err) {
    toast(err.message, 'error');
    watchEngine();
    return;
  }
  stoppedByPerson = true;
  markStopped();
  $('#app').inert = true;
  $('#stopped-screen').hidden = false;
  $('#stopped-screen h1').focus();
}

// ----- tabs of the left panel ----------------------------------------------------

const tabs = $$('[role="tab"]', $('#library-tabs'));
function showTab(tab) {
  for (const t of tabs) {
    const on = t === tab;
    t.setAttribute('aria-selected', String(on));
    t.tabIndex = on ? 0 : -1;
    $(`#${t.getAttribute('aria-controls')}`).hidden = !on;
  }
  if (tab.id === 'tab-btn-narration') narration.loadVoices();
}
for (const tab of tabs) {
  tab.addEventListener('click', () => showTab(tab));
  tab.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
    const i = tabs.indexOf(tab);
    const next = tabs[(i + (e.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length];
    showTab(next);
    next.focus();
  });
}

// ----- splitter between the upper panels and the timeline --------------------------

const splitter = $('#splitter');
const workspace = $('.workspace');
const setTimelineHeight = (px) => {
  const max = window.innerHeight - 260;
  const value = clamp(px, 170, Math.max(170, max));
  workspace.style.setProperty('--timeline-h', `${value}px`);
  splitter.setAttribute('aria-valuenow', String(Math.round(value)));
  localStorage.setItem('kovira.layout.timeline', String(Math.round(value)));
};
const storedHeight = Number(localStorage.getItem('kovira.layout.timeline'));
if (storedHeight) setTimelineHeight(storedHeight);
splitter.addEventListener('pointerdown', (e) => {
  e.preventDefault();
  splitter.setPointerCapture(e.pointerId);
  const bottom = workspace.getBoundingClientRect().bottom;
  const move = (ev) => setTimelineHeight(bottom - ev.clientY);
  splitter.addEventListener('pointermove', move);
  splitter.addEventListener('pointerup', () => splitter.removeEventListener('pointermove', move), { once: true });
});
splitter.addEventListener('keydown', (e) => {
  const current = $('#timeline').getBoundingClientRect().height;
  if (e.key === 'ArrowUp') setTimelineHeight(current + 20);
  else if (e.key === 'ArrowDown') setTimelineHeight(current - 20);
  else return;
  e.preventDefault();
});

// ----- keyboard -----------------------------------------------------------------

installShortcuts({ store, timeline, preview, commands });

// ----- start ----------------------------------------------------------------------

const STATUS_EVERY_MS = 3000;
const NEW_LAUNCH = 'Open Kovira from its launcher before using this service';
let stoppedByPerson = false;

/** Shows the engine's state; after a new launch of the service, takes its new token by loading the page afresh. */
async function checkEngine() {
  if (stoppedByPerson) return;
  const pill = $('#engine-pill');
  const banner = $('#engine-banner');
  const show = (state, text, message) => {
    pill.dataset.state = state;
    pill.textContent = text;
    pill.title = message;
    banner.hidden = state === 'ready';
    $('.banner-text', banner).textContent = message;
  };
  try {
    const status = await api.engineStatus();
    show(status.ready ? 'ready' : 'missing', status.ready ? 'Engine ready' : 'Engine not ready', status.message);
  } catch (err) {
    if (err.status === 403 && err.message === NEW_LAUNCH) {
      // The service was started again and holds a new launch token: a fresh
      // load of this address hands it over; the project is kept in the browser.
      show('restarting', 'Reconnecting…', 'Kovira was started again. Reconnecting…');
      saveNow();
      window.location.replace(window.location.pathname);
      return;
    }
    show('missing', 'Service unavailable', err.message);
  }
}

let statusTimer = null;
function watchEngine() {
  clearInterval(statusTimer);
  statusTimer = document.visibilityState === 'visible' ? setInterval(checkEngine, STATUS_EVERY_MS) : null;
}
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') checkEngine();
  watchEngine();
});

syncHeader();
checkEngine();
watchEngine();
catalogue.load().then(() => {
  if (restored) reportMissing();
});
exporter.resume();  // an export still running from before a reload
if (restored && store.project.tracks.some((t) => t.clips.length)) toast(`Welcome back — ${store.project.name} was restored.`, 'info', 3000);
// A handle on the studio's parts for the browser console and the browser tests.
window.kovira = { store, catalogue, timeline, preview, inspector };
