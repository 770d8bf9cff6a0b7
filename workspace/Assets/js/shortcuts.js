// Keyboard shortcuts of the studio. Keys typed into text fields are left
// alone; the list below is also what the shortcuts dialog shows.

import { projectDuration } from './state.js';
import { isTyping } from './ui.js';

export const SHORTCUTS = [
  ['Space', 'Play or pause'],
  ['← / →', 'Previous or next frame (with Shift: one second)'],
  ['Home / End', 'Go to the start or the end'],
  ['Alt + ← / →', 'Nudge the selected clip (with Shift: one second)'],
  ['[ / ]', 'Select the previous or next clip'],
  ['S', 'Split the selected clip at the playhead'],
  ['Ctrl + D', 'Duplicate the selected clip'],
  ['Delete', 'Delete the selected clip'],
  ['T', 'Add a text overlay at the playhead'],
  ['N', 'Turn snapping on or off'],
  ['+ / −', 'Zoom the timeline in or out'],
  ['Z', 'Fit the whole timeline'],
  ['I', 'Import media'],
  ['Ctrl + Z', 'Undo'],
  ['Ctrl + Shift + Z, Ctrl + Y', 'Redo'],
  ['Ctrl + S', 'Save the project to a file'],
  ['Ctrl + O', 'Open a project file'],
  ['Ctrl + E', 'Export the video'],
  ['Escape', 'Clear the selection'],
  ['?', 'Show this list'],
];

export function installShortcuts({ store, timeline, preview, commands }) {
  renderList();
  const fps = () => store.settings.fps;
  document.addEventListener('keydown', (e) => {
    if (e.defaultPrevented || isTyping(e.target)) return;
    if (document.querySelector('dialog[open]')) return;
    const ctrl = e.ctrlKey || e.metaKey;
    const key = e.key;
    let handled = true;
    if (ctrl) {
      const k = key.toLowerCase();
      if (k === 'z' && !e.shiftKey) commands.undo();
      else if ((k === 'z' && e.shiftKey) || k === 'y') commands.redo();
      else if (k === 's') commands.save();
      else if (k === 'o') commands.open();
      else if (k === 'e') commands.exportVideo();
      else if (k === 'd') timeline.duplicateSelected();
      else handled = false;
    } else if (key === ' ') {
      if (e.target instanceof HTMLButtonElement) return;
      preview.toggle();
    } else if (key === 'ArrowLeft' || key === 'ArrowRight') {
      const dir = key === 'ArrowLeft' ? -1 : 1;
      const amount = e.shiftKey ? 1 : 1 / fps();
      if (e.altKey) handled = timeline.nudgeSelected(dir * amount);
      else store.setPlayhead(store.playhead + dir * amount, 'key');
    } else if (key === 'Home') store.setPlayhead(0, 'key');
    else if (key === 'End') store.setPlayhead(projectDuration(store.project), 'key');
    else if (key === 'Delete' || key === 'Backspace') timeline.deleteSelected();
    else if (key === '[' || key === ']') timeline.selectNeighbour(key === '[' ? -1 : 1);
    else if (key === 's' || key === 'S') timeline.splitSelected();
    else if (key === 't' || key === 'T') timeline.addText();
    else if (key === 'n' || key === 'N') timeline.toggleSnap();
    else if (key === '+' || key === '=') timeline.zoomBy(1.4);
    else if (key === '-' || key === '_') timeline.zoomBy(1 / 1.4);
    else if (key === 'z' || key === 'Z') timeline.zoomToFit();
    else if (key === 'i' || key === 'I') commands.importMedia();
    else if (key === 'Escape') store.select(null);
    else if (key === '?') commands.shortcuts();
    else handled = false;
    if (handled) e.preventDefault();
  });
}

function renderList() {
  const list = document.getElementById('shortcut-list');
  if (!list) return;
  list.replaceChildren(
    ...SHORTCUTS.flatMap(([keys, what]) => {
      const dt = document.createElement('dt');
      for (const [i, part] of keys.split(', ').entries()) {
        if (i) dt.append(' or ');
        const kbd = document.createElement('kbd');
        kbd.textContent = part;
        dt.append(kbd);
      }
      const dd = document.createElement('dd');
      dd.textContent = what;
      return [dt, dd];
    }),
  );
}
