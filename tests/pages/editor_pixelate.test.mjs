// Pixelation in the editor page, read pixel by pixel from the image sent to the
// native side and from the screen: every pixel of the box that lies on the
// image belongs to a cell laid from the box's corner, and shows the exact mean
// of the image pixels its cell covers, also where the box reaches past an edge,
// lies at fractions of a pixel or is cut by a crop.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './support/harness.mjs';
import { drag, flattened, tool, zoomOf } from './support/editor.mjs';

const h = useHarness();

// A noise image behind editor_info and editor_image: neighbours differ, so a
// sample of one pixel is told from the mean of a cell; with `alpha` every
// pixel is translucent to a different degree.
function installNoise(fake, a) {
  localStorage.clear();
  const { width, height } = a.info;
  const hash = (x, y, c) => {
    let v = Math.imul(x + 1, 73856093) ^ Math.imul(y + 1, 19349663) ^ Math.imul(c + 1, 83492791);
    v = Math.imul(v ^ (v >>> 13), 0x5bd1e995);
    return (v ^ (v >>> 15)) & 255;
  };
  fake.image = () => {
    const px = new Uint8Array(width * height * 4);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const i = (y * width + x) * 4;
        for (let c = 0; c < 3; c++) px[i + c] = hash(x, y, c);
        px[i + 3] = a.alpha ? 128 + (hash(x, y, 3) & 127) : 255;
      }
    }
    return px.buffer;
  };
  Object.assign(fake.handlers, {
    editor_info: () => a.info,
    editor_image: () => fake.image(),
    editor_save: () => 'Saved shot.png',
  });
}

async function openNoise({ width = 60, height = 40, alpha = false, scale = 1 } = {}) {
  const info = { width, height, scale, title: `shot.png — ${width} × ${height}` };
  const page = await h.open({ path: 'editor.html', ready: 'editor_info', arg: { info, alpha }, setup: installNoise });
  await page.waitForFunction(() => document.getElementById('size-text').textContent !== '');
  return page;
}

const CELL = 7;  // at one pixel per point

// The image as the page holds it (sent before anything is drawn) with the box
// (image pixels, x0 y0 x1 y1) pixelated as it must be: cells laid from the
// box's corner on every pixel the box touches, each the mean of the image
// pixels it covers, colours weighted by their alpha.
function pixelated(ref, [x0, y0, x1, y1], cell = CELL) {
  const out = { width: ref.width, height: ref.height, pixels: ref.pixels.slice() };
  const ox = Math.floor(Math.min(x0, x1));
  const oy = Math.floor(Math.min(y0, y1));
  const ex = Math.min(ref.width, Math.ceil(Math.max(x0, x1)));
  const ey = Math.min(ref.height, Math.ceil(Math.max(y0, y1)));
  for (let cy = oy; cy < ey; cy += cell) {
    for (let cx = ox; cx < ex; cx += cell) {
      const xs = [Math.max(0, cx), Math.min(ex, cx + cell)];
      const ys = [Math.max(0, cy), Math.min(ey, cy + cell)];
      if (xs[1] <= xs[0] || ys[1] <= ys[0]) continue;
      const sum = [0, 0, 0, 0];
      let n = 0;
      for (let y = ys[0]; y < ys[1]; y++) {
        for (let x = xs[0]; x < xs[1]; x++, n++) {
          const i = (y * ref.width + x) * 4;
          const a = ref.pixels[i + 3];
          for (let c = 0; c < 3; c++) sum[c] += ref.pixels[i + c] * a;
          sum[3] += a;
        }
      }
      const mean = sum[3] ? [0, 1, 2].map((c) => Math.round(sum[c] / sum[3])).concat(Math.round(sum[3] / n)) : [0, 0, 0, 0];
      for (let y = ys[0]; y < ys[1]; y++) {
        for (let x = xs[0]; x < xs[1]; x++) out.pixels.splice((y * ref.width + x) * 4, 4, ...mean);
      }
    }
  }
  return out;
}

// The pixels of `got` that differ from `want` by more than `tolerance` in a
// channel, as a message: their count, how many of them still show the image's
// own pixel of `ref`, and the first few.
function differences(got, want, { tolerance = 0, ref = null } = {}) {
  assert.deepEqual([got.width, got.height], [want.width, want.height]);
  const bad = [];
  let original = 0;
  for (let i = 0; i < want.pixels.length; i += 4) {
    const g = got.pixels.slice(i, i + 4);
    const w = want.pixels.slice(i, i + 4);
    if (g.some((v, c) => Math.abs(v - w[c]) > tolerance)) {
      const p = i / 4;
      bad.push(`(${p % want.width},${Math.floor(p / want.width)}) ${g.join(' ')} not ${w.join(' ')}`);
      if (ref && g.every((v, c) => v === ref.pixels[i + c])) original++;
    }
  }
  if (!bad.length) return '';
  return `${bad.length} pixels differ${ref ? ` (${original} of them the image's own)` : ''}, first ${bad.slice(0, 3).join('; ')}`;
}

async function zoomTo(page, factor) {
  for (let i = 0; i < 8 && (await zoomOf(page)) < factor; i++) await page.keyboard.press('Control+=');
  assert.equal(await zoomOf(page), factor);
}

describe('pixelation', () => {
  test('a box reaching past the image edge pixelates whole cells up to the edge', async () => {
    const rows = [
      {
        what: 'dragged beyond the bottom-right corner',
        box: [31, 17, 75, 55],
        act: (page) => drag(page, [31, 17], [75, 55]),
      },
      {
        what: 'dragged beyond the top-left corner',
        box: [-12, -9, 20, 15],
        act: (page) => drag(page, [20, 15], [-12, -9]),
      },
      {
        what: 'moved partly off the left edge',
        box: [-5, 15, 23, 35],
        act: async (page) => {
          await drag(page, [10, 10], [38, 30]);
          await tool(page, 'select');
          await drag(page, [20, 20], [5, 25]);
        },
      },
      {
        what: 'cut by a crop',
        box: [-10, 8, 25, 33],
        crop: [20, 0, 60, 40],
        act: async (page) => {
          await drag(page, [10, 8], [45, 33]);
          await tool(page, 'crop');
          await drag(page, [20, 39.6], [65, -5]);
          await page.keyboard.press('Enter');
          await page.waitForFunction(() => document.getElementById('size-text').textContent.startsWith('40 '));
        },
      },
    ];
    const failed = [];
    for (const { what, box, crop, act } of rows) {
      const page = await openNoise();
      let ref = await flattened(page);
      if (crop) {
        const [cx0, cy0, cx1, cy1] = crop;
        const pixels = [];
        for (let y = cy0; y < cy1; y++) pixels.push(...ref.pixels.slice((y * ref.width + cx0) * 4, (y * ref.width + cx1) * 4));
        ref = { width: cx1 - cx0, height: cy1 - cy0, pixels };
      }
      await tool(page, 'blur');
      await act(page);
      const out = await flattened(page);
      const d = differences(out, pixelated(ref, box), { ref });
      if (d) failed.push(`${what}: ${d}`);
      await page.close();
    }
    assert.deepEqual(failed, []);
  });

  test('a box at fractions of a pixel covers every pixel it touches', async () => {
    const rows = [
      [2, [10.5, 6.5], [24.5, 17.5]],
      [4, [10.25, 6.75], [20.75, 17.25]],
    ];
    const failed = [];
    for (const [factor, from, to] of rows) {
      const page = await openNoise();
      const ref = await flattened(page);
      await zoomTo(page, factor);
      await tool(page, 'blur');
      await drag(page, from, to);
      const out = await flattened(page);
      const d = differences(out, pixelated(ref, [...from, ...to]), { ref });
      if (d) failed.push(`at ${factor * 100} %: ${d}`);
      await page.close();
    }
    assert.deepEqual(failed, []);
  });

  test('each cell is the exact mean of the pixels it covers, alpha included', async () => {
    // Translucent means pass through the canvas's premultiplied store: a level off.
    const rows = [
      { what: 'opaque', tolerance: 0 },
      { what: 'translucent', alpha: true, tolerance: 1 },
      // 21-pixel cells at 3 pixels per point, their sums beyond 16 bits.
      { what: 'opaque, large cells', scale: 3, width: 120, height: 80, box: [6, 6, 99, 72], cell: 21, tolerance: 0 },
    ];
    const failed = [];
    for (const { what, alpha = false, scale = 1, width, height, box = [5, 5, 47, 33], cell = CELL, tolerance } of rows) {
      const page = await openNoise({ alpha, scale, width, height });
      const ref = await flattened(page);
      await tool(page, 'blur');
      await drag(page, box.slice(0, 2), box.slice(2));
      const out = await flattened(page);
      const d = differences(out, pixelated(ref, box, cell), { tolerance, ref });
      if (d) failed.push(`${what}: ${d}`);
      await page.close();
    }
    assert.deepEqual(failed, []);
  });

  test('a box grown, shrunk and resized on its grid keeps exact means in every cell', async () => {
    const page = await openNoise();
    const ref = await flattened(page);
    // Presses at the first point (image pixels), moves through the others, releases.
    const path = async (points) => {
      const r = await page.evaluate(() => {
        const b = document.getElementById('canvas').getBoundingClientRect();
        return { left: b.left, top: b.top };
      });
      const at = ([x, y]) => [r.left + x, r.top + y];
      await page.mouse.move(...at(points[0]));
      await page.mouse.down();
      for (const p of points.slice(1)) await page.mouse.move(...at(p), { steps: 3 });
      await page.mouse.up();
    };
    await tool(page, 'blur');
    await path([[5, 5], [58, 38], [22, 13], [33.5, 26.5], [47, 33]]);
    const drawn = await flattened(page);
    // The south-east handle, with the north-west corner kept.
    await path([[47, 33], [52, 36], [40.5, 29.5]]);
    const resized = await flattened(page);
    assert.deepEqual([differences(drawn, pixelated(ref, [5, 5, 47, 33]), { ref }),
      differences(resized, pixelated(ref, [5, 5, 40.5, 29.5]), { ref })], ['', '']);
    await page.close();
  });

  test('the screen at 200 % shows each pixel of the sent image as a 2 × 2 block', async () => {
    for (const alpha of [false, true]) {
      const page = await openNoise({ alpha });
      await zoomTo(page, 2);
      await tool(page, 'blur');
      await drag(page, [31, 17], [75, 55]);
      await page.keyboard.press('Escape');
      await drag(page, [20.5, 15.5], [-12, -9]);
      await page.keyboard.press('Escape');
      const shown = await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => {
        const c = document.getElementById('canvas');
        done({ width: c.width, height: c.height, pixels: Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data) });
      }))));
      const out = await flattened(page);
      const doubled = { width: out.width * 2, height: out.height * 2, pixels: [] };
      for (let y = 0; y < doubled.height; y++) {
        for (let x = 0; x < doubled.width; x++) {
          const i = (Math.floor(y / 2) * out.width + Math.floor(x / 2)) * 4;
          doubled.pixels.push(...out.pixels.slice(i, i + 4));
        }
      }
      assert.equal(differences(shown, doubled), '', alpha ? 'translucent' : 'opaque');
      await page.close();
    }
  });
});
