// Dragging a clip on a timeline of 300 clips in Chromium: the cost of one
// move (the page's handlers plus style and layout), measured side by side
// with the same move followed by a rebuild of the whole timeline, and the
// frame intervals while a person drags. Prints one line per figure.

import { openBrowser, startService } from '../../tests/browser/support/harness.js';

const CLIPS = 300;
const MOVES = 200;

const svc = await startService();
const ui = await openBrowser();
const { page } = ui;
try {
  await page.goto(`${svc.origin}/`);
  await page.waitForFunction(() => window.kovira?.store);
  await page.evaluate((n) => {
    const { store, timeline } = window.kovira;
    const p = structuredClone(store.project);
    const video = p.tracks.find((t) => t.type === 'video');
    const second = { ...structuredClone(video), id: 't-second', name: 'Video 2', clips: [] };
    p.tracks.splice(1, 0, second);
    for (let i = 0; i < n; i += 1) {
      const track = i % 2 ? second : video;
      track.clips.push({
        id: `c-${i}`, kind: 'text', mediaId: '', name: 'Text', start: Math.floor(i / 2) * 2, duration: 2, trimStart: 0, speed: 1,
        volume: 1, fadeIn: 0, fadeOut: 0, muted: false, x: 0, y: 0, w: 640, h: 120, opacity: 1, rotation: 0,
        transition: 'cut', transitionDuration: 0, link: '', text: { content: `Title ${i}`, font: 'system-ui, sans-serif', size: 40, color: '#ffffff', bold: false, italic: false, align: 'center', background: '#000000', backgroundOpacity: 0.5 },
      });
    }
    store.replace(p);
    timeline.setZoom(48, 0);
  }, CLIPS);
  await page.waitForFunction((n) => document.querySelectorAll('.clip').length === n, CLIPS);

  // One drag of MOVES moves, each timed from its event to a finished layout.
  const timed = (rebuild) =>
    page.evaluate(({ moves, rebuild: full }) => {
      const { timeline, store } = window.kovira;
      const el = document.querySelector('.clip[data-clip-id="c-100"]');
      const box = el.getBoundingClientRect();
      const y = box.top + box.height / 2;
      let x = box.left + box.width / 2;
      const opts = (cx) => ({ bubbles: true, cancelable: true, clientX: cx, clientY: y, button: 0, pointerId: 1, isPrimary: true });
      el.dispatchEvent(new PointerEvent('pointerdown', opts(x)));
      const costs = [];
      for (let i = 0; i < moves; i += 1) {
        x += i % 40 < 20 ? 3 : -3;
        const t0 = performance.now();
        window.dispatchEvent(new PointerEvent('pointermove', opts(x)));
        if (full) timeline.render({});
        void document.body.offsetHeight;
        costs.push(performance.now() - t0);
        if (i === 19) {
          // The measured moves must really move the clip, in the project and on the page.
          const clip = store.project.tracks.flatMap((tr) => tr.clips).find((c) => c.id === 'c-100');
          if (clip.start === 100 || el.getBoundingClientRect().left === box.left) throw new Error('the drag did not move the clip');
        }
      }
      window.dispatchEvent(new PointerEvent('pointerup', opts(x)));
      store.undo();
      costs.sort((a, b) => a - b);
      return { mean: costs.reduce((a, b) => a + b, 0) / costs.length, p95: costs[Math.floor(costs.length * 0.95)] };
    }, { moves: MOVES, rebuild });

  await timed(false); // warm-up
  const rebuilt = await timed(true);
  const moved = await timed(false);

  // Frame intervals while the mouse drags a clip, against the page at rest.
  const frames = async (drag) => {
    await page.evaluate(() => {
      window.benchFrames = [];
      let last = performance.now();
      const tick = (t) => {
        window.benchFrames.push(t - last);
        last = t;
        if (window.benchFrames.length < 400) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    const box = await page.locator('.clip[data-clip-id="c-101"]').boundingBox();
    const y = box.y + box.height / 2;
    const x = box.x + box.width / 2;
    if (drag) {
      await page.mouse.move(x, y);
      await page.mouse.down();
      for (let i = 0; i < 120; i += 1) await page.mouse.move(x + (i % 40 < 20 ? i % 20 : 20 - (i % 20)) * 4, y);
      await page.mouse.up();
      await page.evaluate(() => window.kovira.store.undo());
    } else {
      for (let i = 0; i < 120; i += 1) await page.mouse.move(10 + (i % 20), 10);
    }
    const list = await page.evaluate(() => window.benchFrames.slice(2));
    list.sort((a, b) => a - b);
    return list[Math.floor(list.length * 0.95)] ?? 0;
  };
  const restP95 = await frames(false);
  const dragP95 = await frames(true);

  const line = (name, value, anchor, bar) =>
    console.log(`${name.padEnd(44)} ${value.toFixed(2).padStart(12)} ms  anchor ${anchor.toFixed(2).padStart(12)}  ratio ${(value / anchor).toFixed(2)}  (bar: ${bar})`);
  line(`drag move, ${CLIPS} clips, mean`, moved.mean, rebuilt.mean, '<= 16 ms per move; anchor: move + full rebuild');
  line(`drag move, ${CLIPS} clips, p95`, moved.p95, rebuilt.p95, '<= 16 ms per move');
  line(`frame interval while dragging, p95`, dragP95, restP95, '<= 20 ms; anchor: mouse moving, no drag');
} finally {
  await ui.close();
  await svc.stop();
}
