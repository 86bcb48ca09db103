// The pixelation's cell means on their own: each cell of a box is the exact
// mean of the image pixels it covers, whichever way the sums were worked out
// and whatever an earlier step of a drag left to reuse.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { loadModules } from '../pages/support/modules.mjs';

const folder = fileURLToPath(new URL('../../ui/editor/', import.meta.url));

class ImageData {
  constructor(width, height) {
    Object.assign(this, { width, height, data: new Uint8ClampedArray(width * height * 4) });
  }
}

// The modules over one image of `width` × `height` whose pixel (x, y) is `pixel(x, y)`.
function pixelate(width, height, pixel) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) data.set(pixel(x, y), (y * width + x) * 4);
  const base = { width, height, getContext: () => ({ getImageData: () => ({ data }) }) };
  const m = loadModules(folder, ['geometry.js', 'pixelate.js'], ['pixelArea', 'cellMeans', 'pixelation'],
    { base, ImageData });
  return { ...m, data, width };
}

// The mean of the image over [x0, x1) × [y0, y1), colours weighted by alpha.
function mean({ data, width }, x0, y0, x1, y1) {
  let r = 0, g = 0, b = 0, a = 0;
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const k = (y * width + x) * 4;
      r += data[k] * data[k + 3];
      g += data[k + 1] * data[k + 3];
      b += data[k + 2] * data[k + 3];
      a += data[k + 3];
    }
  }
  const n = (x1 - x0) * (y1 - y0);
  return a === 0 ? [0, 0, 0, 0] : [Math.round(r / a), Math.round(g / a), Math.round(b / a), Math.round(a / n)];
}

// Every cell of the box's grid, against the mean of what it covers.
function checkBox(p, box) {
  const a = p.pixelArea({ type: 'blur', ...box });
  if (!a) return null; // nothing of the image under it
  const grid = p.cellMeans(a);
  const span = a.cols + 2;
  for (let j = -1; j <= a.rows; j++) {
    for (let i = -1; i <= a.cols; i++) {
      // The frame around repeats the outer cells.
      const ci = Math.min(a.cols - 1, Math.max(0, i));
      const cj = Math.min(a.rows - 1, Math.max(0, j));
      const left = a.ox + (a.i0 + ci) * a.cell;
      const top = a.oy + (a.j0 + cj) * a.cell;
      const want = mean(p, Math.max(a.x0, left), Math.max(a.y0, top), Math.min(a.x1, left + a.cell),
        Math.min(a.y1, top + a.cell));
      const o = ((j + 1) * span + i + 1) * 4;
      const got = Array.from(grid.blocks.data.subarray(o, o + 4));
      assert.deepEqual(got, want, `cell ${i},${j} of ${JSON.stringify(box)}`);
    }
  }
  return grid;
}

// A small fixed pseudo-random sequence, so that a failure repeats.
function random(seed) {
  return () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x80000000;
  };
}

test('a box\'s area: whole pixels it touches, cells laid from its corner, clipped at the image', () => {
  const p = pixelate(50, 40, () => [0, 0, 0, 255]);
  const a = p.pixelArea({ x: -7.5, y: 30.2, w: 20, h: 20, cell: 6 });
  assert.deepEqual({ ...a }, { ox: -8, oy: 30, x0: 0, y0: 30, x1: 13, y1: 40, cell: 6, i0: 1, j0: 0, cols: 3, rows: 2 });
  assert.equal(p.pixelArea({ x: 60, y: 0, w: 5, h: 5, cell: 4 }), null, 'off the image');
  assert.equal(p.pixelArea({ x: 5, y: 5, w: 0, h: 9, cell: 4 }), null, 'no width');
  // A pointer a hair off a whole pixel lands on it.
  const b = p.pixelArea({ x: 2 - 1e-9, y: 3 + 1e-9, w: 4, h: 4, cell: 2 });
  assert.deepEqual([b.x0, b.y0, b.x1, b.y1], [2, 3, 6, 7]);
});

test('means over an opaque image, by summed areas and by direct sums', () => {
  const next = random(7);
  const p = pixelate(97, 61, () => [next() * 256, next() * 256, next() * 256, 255]);
  for (const cell of [1, 3, 8, 16, 17, 40]) {
    checkBox(p, { x: 0, y: 0, w: 97, h: 61, cell });
    checkBox(p, { x: 40.4, y: 50.6, w: -33.3, h: -41, cell });
  }
  let checked = 0;
  for (let k = 0; k < 40; k++) {
    checked += !!checkBox(p, { x: next() * 120 - 10, y: next() * 80 - 10, w: next() * 60 - 30, h: next() * 60 - 30,
      cell: 1 + Math.floor(next() * 24) });
  }
  assert.ok(checked > 20, `${checked} random boxes on the image`);
});

test('the summed areas stay exact where their totals wrap', () => {
  // 255 blue in every pixel: the packed red-and-blue totals pass 2^32 after 257 pixels.
  const p = pixelate(300, 300, () => [255, 255, 255, 255]);
  const grid = checkBox(p, { x: 0, y: 0, w: 300, h: 300, cell: 16 });
  assert.equal(grid.opaque, true);
  assert.ok(p.pixelation.sums, 'the summed-area path ran');
});

test('translucent images weigh colours by alpha; clear cells stay clear', () => {
  const next = random(11);
  const p = pixelate(40, 30, (x, y) => (x < 10 ? [9, 9, 9, 0] : [next() * 256, next() * 256, next() * 256, next() * 256]));
  for (const cell of [1, 4, 5, 16, 20]) assert.equal(checkBox(p, { x: 0, y: 0, w: 40, h: 30, cell }).opaque, false);
  assert.equal(p.pixelation.sums, null, 'no summed areas for a translucent image');
});

test('a drag reuses cells that stayed the same and gets every mean right', () => {
  const next = random(3);
  const p = pixelate(120, 90, () => [next() * 256, next() * 256, next() * 256, 255]);
  // Growing from a fixed corner, then back, then from the opposite corner; large cells take direct sums.
  for (const cell of [6, 20]) {
    for (let w = 5; w <= 110; w += 7) checkBox(p, { x: 4.5, y: 3, w, h: w * 0.7, cell });
    for (let w = 110; w >= 5; w -= 9) checkBox(p, { x: 4.5, y: 3, w, h: 60, cell });
    for (let d = 0; d < 60; d += 5) checkBox(p, { x: 100, y: 80, w: -10 - d, h: -5 - d, cell });
  }
  assert.ok(p.pixelation.grids.size <= 16, 'a bounded number of grids kept');
});
