// Shared pieces of the browser tests: a running kovira on a free port with
// a staged install folder and a temporary data folder, Chromium driven by
// playwright-core, test media made with ffmpeg, probing with ffprobe, and a
// watch on the page's console that fails a test on any error.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const browserDir = path.resolve(here, '..');
export const artifacts = path.join(browserDir, 'artifacts');
const workspaceDir = process.env.KOVIRA_WORKSPACE ?? path.resolve(browserDir, '../../workspace');

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `kovira-${prefix}-`));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function executable() {
  const exe = process.env.KOVIRA_EXE;
  if (!exe || !fs.existsSync(exe)) {
    throw new Error('Set KOVIRA_EXE to the built kovira executable (ctest does this).');
  }
  return exe;
}

function chromiumPath() {
  if (process.env.KOVIRA_CHROMIUM) return process.env.KOVIRA_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      if (dir && fs.existsSync(p)) return p;
    }
  }
  return '/usr/bin/chromium';
}

/**
 * A running service; `stop()` quits it if the test did not. `again`: a service
 * ended with `end()`, started anew on its port, install and data folders.
 * `ffmpeg`, when given, is the text of a shell script put in the install
 * folder's Engine as the FFmpeg the service runs.
 */
export async function startService({ env = {}, again = null, ffmpeg: ffmpegScript } = {}) {
  const root = again?.root ?? tempDir('root');
  const data = again?.data ?? tempDir('data');
  if (!again) fs.cpSync(workspaceDir, root, { recursive: true });
  if (ffmpegScript && !again) {
    fs.mkdirSync(path.join(root, 'Engine'));
    fs.writeFileSync(path.join(root, 'Engine', 'ffmpeg'), `#!/bin/sh\n${ffmpegScript}`, { mode: 0o755 });
  }
  const port = again?.port ?? (await freePort());
  const child = spawn(executable(), ['--root', root, '--data', data, '--port', String(port), '--no-browser'], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const origin = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 60000;
  for (;;) {
    try {
      const res = await fetch(`${origin}/__kovira/installed-app-ready`);
      if (res.status === 200 && (await res.text()) === 'kovira-desktop-4.1.7') break;
    } catch {
      // not listening yet
    }
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`kovira did not start: ${output}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    origin,
    port,
    root,
    data,
    child,
    exited,
    output: () => output,
    /** Ends the service and keeps its folders, for starting it again. */
    async end() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(root, { recursive: true, force: true });
      fs.rmSync(data, { recursive: true, force: true });
    },
  };
}

/**
 * Chromium with one page at 1280×720. Console errors and page errors are
 * collected; `expectClean()` fails on any that was not announced with
 * `allow(pattern)`.
 */
export async function openBrowser() {
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 }, acceptDownloads: true });
  // A loaded machine (renders running beside the tests) is slow, not wrong: waits get a minute by default.
  context.setDefaultTimeout(60000);
  const page = await context.newPage();
  const problems = [];
  let allowed = [];
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const text = msg.text();
    // A task asked for before its request has reached the service is not known yet: the page asks again.
    if (/status of 404/.test(text) && /\/__studio_task\?id=/.test(msg.location()?.url ?? '')) return;
    if (allowed.some((re) => re.test(text))) return;
    problems.push(`console error: ${text} (${msg.location()?.url ?? ''})`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  return {
    browser,
    context,
    page,
    allow(pattern) {
      allowed.push(pattern);
    },
    expectClean() {
      const found = problems.splice(0);
      allowed = [];
      if (found.length) throw new Error(found.join('\n'));
    },
    async shot(name) {
      fs.mkdirSync(artifacts, { recursive: true });
      await page.screenshot({ path: path.join(artifacts, `${name}.png`) });
    },
    close: () => browser.close(),
  };
}

function ffmpeg(args) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
}

/** Test media: a video with sound, pictures, sounds and a file that is no media. */
export function makeMedia(dir) {
  const files = {
    video: path.join(dir, 'Clip one.mp4'),
    picture: path.join(dir, 'Blue card.png'),
    tone: path.join(dir, 'Tone.wav'),
    music: path.join(dir, 'Music bed.wav'),
    logo: path.join(dir, 'Logo.png'),
    broken: path.join(dir, 'Broken.mp4'),
  };
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30:duration=4', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=4',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', files.video]);
  ffmpeg(['-f', 'lavfi', '-i', 'color=c=0x2050ff:s=800x600', '-frames:v', '1', files.picture]);
  ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=660:duration=3', '-ac', '2', files.tone]);
  ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=220:duration=6', '-ac', '2', files.music]);
  ffmpeg(['-f', 'lavfi', '-i', 'color=c=0xe03030:s=320x240', '-frames:v', '1', files.logo]);
  fs.writeFileSync(files.broken, 'This is a text file, not a video.\n');
  return files;
}

/** ffprobe's view of a file: format and streams. */
export function probe(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_format', '-show_streams', file]);
  return JSON.parse(out.toString());
}

/** Average RGB of a rectangle of one frame of a video, read with ffmpeg. */
export function frameColour(file, seconds, { x, y, w, h }) {
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-ss', String(seconds), '-i', file, '-frames:v', '1',
    '-vf', `crop=${w}:${h}:${x}:${y}`, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-']);
  const sum = [0, 0, 0];
  for (let i = 0; i < raw.length; i += 3) for (let c = 0; c < 3; c += 1) sum[c] += raw[i + c];
  const n = raw.length / 3;
  return sum.map((s) => s / n);
}

/** The launch token that the page received in its meta element. */
export async function pageToken(page) {
  return page.locator('meta[name="kovira-launch-token"]').getAttribute('content');
}

/**
 * Reads `read()` again and again until `ok(value)` holds or `timeout` ms
 * have passed, and returns the last value read: the caller's own assertion
 * then says what was seen. For state the page reaches in its own time.
 */
export async function settle(read, ok = Boolean, { timeout = 30000, every = 50 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await read();
    if (ok(value) || Date.now() > deadline) return value;
    await new Promise((r) => setTimeout(r, every));
  }
}

/** Waits for `count` of the page's animation frames: its own clock, however slow the machine. */
export function frames(page, count = 10) {
  return page.evaluate((n) => new Promise((resolve) => {
    const step = () => (--n <= 0 ? resolve() : requestAnimationFrame(step));
    requestAnimationFrame(step);
  }), count);
}

/**
 * Counts what the page has seen since it loaded: drops (caught before the
 * page's own handlers) and finished edits of the project (not the live steps
 * of a drag). Lets a test wait for the page's own events after an action.
 */
export function pageEvents(page) {
  return page.evaluate(() => {
    if (!window.testEvents) {
      const seen = { drops: 0, edits: 0 };
      window.testEvents = seen;
      document.addEventListener('drop', () => (seen.drops += 1), true);
      window.kovira.store.addEventListener('change', (e) => {
        if (!e.detail?.live) seen.edits += 1;
      });
    }
    return { ...window.testEvents };
  });
}

/**
 * Drags a bin item onto a lane and waits until `placed()` says the project
 * shows it. Finished uploads fold away above the bin after a moment and move
 * its items, so the drag starts once none is left to fold. A synthetic drag
 * that never reached the page as a drop is tried again; a drop that came but
 * did not place the item fails the test.
 */
export async function dragFromBin(page, name, lane, position, placed, { timeout = 10000 } = {}) {
  await page.waitForFunction(() => !document.querySelector('#upload-list .upload[data-state="done"]'), null, { timeout: 30000 });
  const item = page.locator('#media-list .media-item[draggable="true"]', { hasText: name });
  for (let attempt = 1; ; attempt += 1) {
    const before = await pageEvents(page);
    await item.dragTo(lane, { targetPosition: position });
    const ok = await settle(async () => (await pageEvents(page)).drops > before.drops && (await placed(before)), Boolean, { timeout });
    if (ok) return;
    const lost = (await pageEvents(page)).drops === before.drops && !(await placed(before));
    if (!lost || attempt === 3) throw new Error(`the drop of ${name} ${lost ? 'never reached the page' : 'did not place it'}`);
    console.log(`# the drag of ${name} never reached the page as a drop; dragging again`);
  }
}
