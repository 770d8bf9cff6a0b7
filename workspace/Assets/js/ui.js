// Small DOM and formatting helpers shared by the studio's panels.

/**
 * Creates an element. `attrs` keys: "class", "text", "dataset", "style"
 * (object), "on" (event map), anything else as an attribute or property.
 */
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key === 'text') el.textContent = value;
    else if (key === 'dataset') Object.assign(el.dataset, value);
    else if (key === 'style') Object.assign(el.style, value);
    else if (key === 'on') for (const [ev, fn] of Object.entries(value)) el.addEventListener(ev, fn);
    else if (key in el && typeof value !== 'string') el[key] = value;
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

/** An inline icon from the page's symbol sheet. */
export function icon(name, label) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', 'icon');
  svg.setAttribute('viewBox', '0 0 24 24');
  if (label) {
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', label);
  } else {
    svg.setAttribute('aria-hidden', 'true');
  }
  const use = document.createElementNS(ns, 'use');
  use.setAttribute('href', `#i-${name}`);
  svg.append(use);
  return svg;
}

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];

export function clamp(v, lo, hi) {
  return Math.max(lo, Math.min(hi, v));
}

/** Rounds to a given number of decimals without float noise. */
export function round(v, decimals = 3) {
  const f = 10 ** decimals;
  return Math.round(v * f) / f;
}

/** 75.5 -> "1:15.50"; with hours when needed. */
export function formatTime(seconds, { fraction = true } = {}) {
  const s = Math.max(0, Number(seconds) || 0);
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const secs = s % 60;
  const secText = fraction ? secs.toFixed(2).padStart(5, '0') : String(Math.floor(secs)).padStart(2, '0');
  const mm = hours ? String(minutes).padStart(2, '0') : String(minutes);
  return hours ? `${hours}:${mm}:${secText}` : `${mm}:${secText}`;
}

export function formatBytes(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}

/** Length of a text in Unicode code points, as the service counts it. */
export function codePoints(text) {
  let n = 0;
  for (const _ of text) n += 1;
  return n;
}

/** A unique id for tracks and clips. */
export function uid(prefix = 'x') {
  const rnd = globalThis.crypto?.randomUUID?.() ?? `${Date.now().toString(36)}${Math.random().toString(36).slice(2)}`;
  return `${prefix}-${rnd.replaceAll('-', '').slice(0, 12)}`;
}

/** Starts a download of a same-origin address or a blob URL. */
export function download(url, fileName) {
  const a = h('a', { href: url, download: fileName ?? '', hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
}

/** Brief messages at the bottom of the window, read out by screen readers. */
export function toast(message, kind = 'info', ms = 4500) {
  const host = document.getElementById('toasts');
  if (!host) return;
  const item = h('div', { class: `toast toast-${kind}`, role: kind === 'error' ? 'alert' : 'status' }, message);
  host.append(item);
  setTimeout(() => {
    item.classList.add('leaving');
    setTimeout(() => item.remove(), 300);
  }, ms);
}

/** A modal question with two buttons; resolves true when confirmed. */
export function confirmDialog({ title, message, confirm = 'OK', cancel = 'Cancel', danger = false }) {
  const dialog = document.getElementById('confirm-dialog');
  dialog.querySelector('.confirm-title').textContent = title;
  dialog.querySelector('.confirm-message').textContent = message;
  const ok = dialog.querySelector('.confirm-ok');
  const no = dialog.querySelector('.confirm-cancel');
  ok.textContent = confirm;
  no.textContent = cancel;
  ok.classList.toggle('danger', danger);
  return new Promise((resolve) => {
    const done = (value) => {
      dialog.removeEventListener('close', onClose);
      ok.removeEventListener('click', onOk);
      no.removeEventListener('click', onNo);
      if (dialog.open) dialog.close();
      resolve(value);
    };
    const onOk = () => done(true);
    const onNo = () => done(false);
    const onClose = () => done(false);
    ok.addEventListener('click', onOk);
    no.addEventListener('click', onNo);
    dialog.addEventListener('close', onClose);
    dialog.showModal();
    ok.focus();
  });
}

/** True when a key press belongs to a text field rather than to shortcuts. */
export function isTyping(target) {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  if (target instanceof HTMLInputElement) {
    return !['checkbox', 'radio', 'button', 'range', 'submit', 'reset', 'file', 'color'].includes(target.type);
  }
  return false;
}

/**
 * An error notice with a sentence for the person and, one click away, the
 * service's full text for a bug report.
 */
export function failureNotice({ sentence, details }) {
  const box = h('div', { class: 'failure' }, h('p', { class: 'notice notice-error', role: 'alert' }, sentence));
  if (details) {
    box.append(h('details', { class: 'failure-details' }, h('summary', {}, 'Details for a bug report'), h('pre', { class: 'failure-text' }, details)));
  }
  return box;
}
