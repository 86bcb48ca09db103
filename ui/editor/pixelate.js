// Pixelation from the image itself, never from other annotations. Every
// pixel the box touches on the image belongs to a cell laid from the box's
// corner, drawn as one block of the exact mean of the image pixels the cell
// covers (colours weighted by alpha), and replaces what lay there: cells cut
// by an image edge or the box's far edge average what they cover.
// A downscale by the canvas samples instead of averaging, and a source
// rectangle clipped at the image edge blends the last cells with nothing.
//
// The means are worked out when the box or the image changes and kept per
// box, so a frame only draws them; a box growing from a fixed corner (a drag)
// reuses the cells that stayed the same. The image is read from `base`.
const pixelation = { source: null, pixels: null, opaque: true, sums: null, grids: new Map(), cells: 0 };
const GRIDS_KEPT = 16;
const CELLS_KEPT = 1 << 20;
// Pointer positions divided by the zoom land a hair off whole pixels.
const EDGE_SLACK = 1e-6;
// The largest cell whose channel sums fit in 16 bits (255 × 16 × 16).
const SUMMED_CELL = 16;

// The image's own pixels, read once per image.
function imagePixels() {
  if (pixelation.source !== base) {
    pixelation.grids.clear();
    pixelation.cells = 0;
    pixelation.source = base;
    pixelation.sums = null;
    pixelation.pixels = null;
  }
  if (!pixelation.pixels) {
    const px = base.getContext('2d').getImageData(0, 0, base.width, base.height).data;
    let opaque = true;
    for (let k = 3; k < px.length && opaque; k += 4) opaque = px[k] === 255;
    pixelation.pixels = px;
    pixelation.opaque = opaque;
  }
  return pixelation.pixels;
}

// Summed-area tables of an opaque image, so that a cell's sums take four
// reads whatever its size: a box whose corner moves (a drag up or left, the
// top-left handle, a move) gets all its means anew on every step. Kept
// modulo 2^32 and 2^16, which a cell's differences undo exactly while its
// sums fit in 16 bits; red and blue share a word, a lane each. Six bytes a
// pixel, in place of the copy of the pixels.
function imageSums() {
  if (pixelation.source === base && pixelation.sums) return pixelation.sums;
  const px = imagePixels();
  if (!pixelation.opaque) return null;
  const W = base.width;
  const H = base.height;
  const span = W + 1;
  const rb = new Uint32Array(span * (H + 1));
  const g = new Uint16Array(span * (H + 1));
  for (let y = 0; y < H; y++) {
    let rowRb = 0;
    let rowG = 0;
    const above = y * span + 1;
    const here = above + span;
    for (let x = 0, k = y * W * 4; x < W; x++, k += 4) {
      rowRb = (rowRb + px[k] + px[k + 2] * 65536) >>> 0;
      rowG = (rowG + px[k + 1]) & 0xffff;
      rb[here + x] = rb[above + x] + rowRb;
      g[here + x] = g[above + x] + rowG;
    }
  }
  pixelation.sums = { rb, g, span };
  pixelation.pixels = null;
  return pixelation.sums;
}

// The pixels of the image a box touches, and its cells: cell (i, j) spans
// [ox + i × cell, ox + (i + 1) × cell) across, the same down from oy.
function pixelArea(s) {
  const r = norm(s);
  if (!(r.w > EDGE_SLACK && r.h > EDGE_SLACK) || !base) return null;
  const cell = Math.max(1, Math.round(s.cell) || 1);
  const ox = Math.floor(r.x + EDGE_SLACK);
  const oy = Math.floor(r.y + EDGE_SLACK);
  const x0 = Math.max(0, ox);
  const y0 = Math.max(0, oy);
  const x1 = Math.min(base.width, Math.ceil(r.x + r.w - EDGE_SLACK));
  const y1 = Math.min(base.height, Math.ceil(r.y + r.h - EDGE_SLACK));
  if (x1 <= x0 || y1 <= y0) return null;
  const i0 = Math.floor((x0 - ox) / cell);
  const j0 = Math.floor((y0 - oy) / cell);
  return { ox, oy, x0, y0, x1, y1, cell, i0, j0,
    cols: Math.ceil((x1 - ox) / cell) - i0, rows: Math.ceil((y1 - oy) / cell) - j0 };
}

// The means of one box's cells as an image of one pixel a cell, with the
// outer cells repeated once around it so that the blocks' own edges lie a
// cell beyond the clip. Cells an earlier box on the same grid covered the
// same way are copied from it.
function cellMeans(a) {
  const sums = a.cell <= SUMMED_CELL ? imageSums() : null;
  const px = sums ? null : imagePixels();
  const key = `${a.ox},${a.oy},${a.x1},${a.y1},${a.cell}`;
  const grids = pixelation.grids;
  const kept = grids.get(key);
  if (kept) {
    grids.delete(key);
    grids.set(key, kept);
    return kept;
  }
  let prev = null;
  let newest = null;
  for (const g of grids.values()) {
    if (g.ox === a.ox && g.oy === a.oy && g.cell === a.cell) prev = g;
    newest = g;
  }
  const { cols, rows, cell } = a;
  const span = cols + 2;
  const blocks = new ImageData(span, rows + 2);
  const d = blocks.data;
  const d32 = new Uint32Array(d.buffer);
  const p32 = prev ? new Uint32Array(prev.blocks.data.buffer) : null;
  const stride = base.width * 4;
  let opaque = true;
  for (let j = 0; j < rows; j++) {
    const top = a.oy + (a.j0 + j) * cell;
    const cy0 = Math.max(a.y0, top);
    const cy1 = Math.min(a.y1, top + cell);
    const pj = prev ? a.j0 + j - prev.j0 : -1;
    const rowKept = prev && pj >= 0 && pj < prev.rows && Math.min(prev.y1, top + cell) === cy1;
    for (let i = 0; i < cols; i++) {
      const left = a.ox + (a.i0 + i) * cell;
      const cx1 = Math.min(a.x1, left + cell);
      const o = (j + 1) * span + i + 1;
      const pi = rowKept ? a.i0 + i - prev.i0 : -1;
      if (pi >= 0 && pi < prev.cols && Math.min(prev.x1, left + cell) === cx1) {
        d32[o] = p32[(pj + 1) * (prev.cols + 2) + pi + 1];
      } else {
        const cx0 = Math.max(a.x0, left);
        const n = (cx1 - cx0) * (cy1 - cy0);
        let r = 0;
        let g = 0;
        let b = 0;
        if (sums) {
          const { span: w } = sums;
          const rb = (sums.rb[cy1 * w + cx1] - sums.rb[cy1 * w + cx0] - sums.rb[cy0 * w + cx1] + sums.rb[cy0 * w + cx0]) >>> 0;
          g = (sums.g[cy1 * w + cx1] - sums.g[cy1 * w + cx0] - sums.g[cy0 * w + cx1] + sums.g[cy0 * w + cx0]) & 0xffff;
          d[o * 4] = Math.round((rb & 0xffff) / n);
          d[o * 4 + 1] = Math.round(g / n);
          d[o * 4 + 2] = Math.round((rb >>> 16) / n);
          d[o * 4 + 3] = 255;
        } else if (pixelation.opaque) {
          // Every weight the same: plain sums.
          for (let y = cy0; y < cy1; y++) {
            const end = y * stride + cx1 * 4;
            for (let k = y * stride + cx0 * 4; k < end; k += 4) {
              r += px[k];
              g += px[k + 1];
              b += px[k + 2];
            }
          }
          d[o * 4] = Math.round(r / n);
          d[o * 4 + 1] = Math.round(g / n);
          d[o * 4 + 2] = Math.round(b / n);
          d[o * 4 + 3] = 255;
        } else {
          let al = 0;
          for (let y = cy0; y < cy1; y++) {
            const end = y * stride + cx1 * 4;
            for (let k = y * stride + cx0 * 4; k < end; k += 4) {
              const w = px[k + 3];
              r += px[k] * w;
              g += px[k + 1] * w;
              b += px[k + 2] * w;
              al += w;
            }
          }
          if (al > 0) {
            d[o * 4] = Math.round(r / al);
            d[o * 4 + 1] = Math.round(g / al);
            d[o * 4 + 2] = Math.round(b / al);
            d[o * 4 + 3] = Math.round(al / n);
          }
        }
      }
      if (d[o * 4 + 3] !== 255) opaque = false;
    }
    d32[(j + 1) * span] = d32[(j + 1) * span + 1];
    d32[(j + 1) * span + cols + 1] = d32[(j + 1) * span + cols];
  }
  d32.copyWithin(0, span, 2 * span);
  d32.copyWithin((rows + 1) * span, rows * span, (rows + 1) * span);
  const grid = { ...a, blocks, opaque, canvas: null };
  // The box just before, on the same grid, is a drag's last step: gone.
  if (prev && prev === newest) forgetGrid(prev);
  grids.set(key, grid);
  pixelation.cells += cols * rows;
  for (const [k, g] of grids) {
    if (grids.size <= GRIDS_KEPT && pixelation.cells <= CELLS_KEPT) break;
    if (k !== key) forgetGrid(g);
  }
  return grid;
}

function forgetGrid(g) {
  const key = `${g.ox},${g.oy},${g.x1},${g.y1},${g.cell}`;
  if (pixelation.grids.get(key) !== g) return;
  pixelation.grids.delete(key);
  pixelation.cells -= g.cols * g.rows;
}
