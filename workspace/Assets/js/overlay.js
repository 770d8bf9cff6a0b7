// Text overlays: a text clip is drawn into a canvas the size of its box, in
// output pixels. The preview shows that canvas, and the export sends it as a
// PNG data URL, so what the person sees is what gets rendered.

const cache = new Map();
const CACHE_LIMIT = 64;

function key(clip) {
  return JSON.stringify([Math.round(clip.w), Math.round(clip.h), clip.text]);
}

/** Breaks a paragraph into lines that fit `width` pixels. */
function wrap(ctx, paragraph, width) {
  const words = paragraph.split(/(\s+)/).filter((w) => w.length);
  const lines = [];
  let line = '';
  for (const word of words) {
    const candidate = line + word;
    if (line && ctx.measureText(candidate.trimEnd()).width > width) {
      lines.push(line.trimEnd());
      line = word.trimStart();
    } else {
      line = candidate;
    }
  }
  lines.push(line.trimEnd());
  return lines;
}

function hexToRgba(hex, alpha) {
  const m = /^#?([0-9a-f]{6})$/i.exec(hex ?? '');
  const n = m ? parseInt(m[1], 16) : 0;
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${alpha})`;
}

/** The overlay's picture: a canvas of exactly w × h pixels. */
export function renderText(clip) {
  const k = key(clip);
  if (cache.has(k)) return cache.get(k);
  const t = clip.text;
  const width = Math.max(2, Math.round(clip.w));
  const height = Math.max(2, Math.round(clip.h));
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  const size = Math.max(1, t.size);
  const pad = Math.round(size * 0.35);
  if (t.backgroundOpacity > 0) {
    ctx.fillStyle = hexToRgba(t.background, t.backgroundOpacity);
    const r = Math.min(size * 0.25, width / 2, height / 2);
    ctx.beginPath();
    ctx.roundRect(0, 0, width, height, r);
    ctx.fill();
  }
  ctx.font = `${t.italic ? 'italic ' : ''}${t.bold ? '700' : '400'} ${size}px ${t.font}`;
  ctx.fillStyle = t.color;
  ctx.textBaseline = 'middle';
  ctx.textAlign = t.align;
  const lines = String(t.content)
    .split('\n')
    .flatMap((p) => wrap(ctx, p, width - 2 * pad));
  const lineHeight = size * 1.2;
  const total = lines.length * lineHeight;
  const x = t.align === 'left' ? pad : t.align === 'right' ? width - pad : width / 2;
  let y = (height - total) / 2 + lineHeight / 2;
  for (const line of lines) {
    ctx.fillText(line, x, y);
    y += lineHeight;
  }
  cache.set(k, canvas);
  if (cache.size > CACHE_LIMIT) cache.delete(cache.keys().next().value);
  return canvas;
}

/** The overlay as "data:image/png;base64,…" for the export. */
export function textDataUrl(clip) {
  return renderText(clip).toDataURL('image/png');
}
