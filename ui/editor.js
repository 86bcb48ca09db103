// The annotation editor: the image on a canvas, annotations as plain records in
// image pixels, an undo history, and outputs sent to the native side as raw RGBA.
(() => {
  'use strict';
  const api = window.korvendal;
  const $ = (id) => document.getElementById(id);
  const ignore = () => {};

  // ---- constants ----------------------------------------------------------

  const COLORS = ['#ff3b30', '#ff9500', '#ffd60a', '#34c759', '#0a84ff', '#bf5af2', '#1c1c1e', '#ffffff'];
  const FONT = '-apple-system, "Segoe UI", system-ui, sans-serif';
  const SIZES = { text: [12, 14, 16, 20, 24, 32, 40, 56], counter: [10, 12, 14, 18, 24, 32] };
  const DEFAULT_STYLES = {
    rect: { color: '#ff3b30', width: 3, fill: 'none' },
    ellipse: { color: '#ff3b30', width: 3, fill: 'none' },
    arrow: { color: '#ff3b30', width: 3 },
    line: { color: '#ff3b30', width: 3 },
    pen: { color: '#ff3b30', width: 3 },
    highlight: { color: '#ffd60a' },
    text: { color: '#ff3b30', fill: 'none', size: 20 },
    counter: { color: '#ff3b30', size: 14 },
  };
  const ZOOMS = [0.1, 0.25, 0.33, 0.5, 0.67, 0.75, 1, 1.25, 1.5, 2, 3, 4, 6, 8];
  const WIDTHS = [2, 3, 5, 8];
  const HINTS = {
    select: 'Click a shape to select it · drag to move · drag handles to resize · Delete removes it',
    rect: 'Drag to draw a rectangle · hold Shift for a square',
    ellipse: 'Drag to draw an ellipse · hold Shift for a circle',
    arrow: 'Drag from the tail to the point · Shift snaps to 45°',
    line: 'Drag to draw a line · Shift snaps to 45°',
    pen: 'Draw freehand',
    highlight: 'Drag over text to highlight it',
    text: 'Click to add text · ⌘/Ctrl+Enter or click outside to finish · Esc cancels',
    counter: 'Click to drop numbered steps (1, 2, 3…)',
    blur: 'Drag over passwords, emails or faces to pixelate them',
    crop: 'Drag the area to keep · Enter applies · Esc cancels',
  };
  const TOOL_KEYS = { v: 'select', r: 'rect', e: 'ellipse', a: 'arrow', l: 'line', p: 'pen', h: 'highlight',
    t: 'text', n: 'counter', b: 'blur', c: 'crop' };
  const BOX_TYPES = new Set(['rect', 'ellipse', 'highlight', 'blur']);
  const LINE_TYPES = new Set(['arrow', 'line']);
  const HISTORY_LIMIT = 120;
  const COPY_GAP_MS = 400;
  const STYLES_KEY = 'kv-editor-styles';
  const TOOL_KEY = 'kv-editor-tool';
  const SELECTION = 'rgba(61,126,240,0.95)';
  const HANDLE_STROKE = '#3d7ef0';

  const nav = navigator.userAgentData && navigator.userAgentData.platform;
  const isMac = String(nav || navigator.platform || '').toLowerCase().includes('mac');

  // ---- page state ---------------------------------------------------------

  let info = null;
  let unit = 1;
  let base = null;
  let shapes = [];
  // Each entry carries an id of its own, never reused: the saved mark names
  // the state that was sent, not a place in the list, which a later change
  // after an undo takes over.
  let history = [];
  let hi = -1;
  let nextEntryId = 0;
  let savedId = -1;
  let tool = 'rect';
  const styles = loadStyles();
  let selected = null;
  let draft = null;
  let drag = null;
  let crop = null;
  let editingText = null;
  let zoom = 1;
  let busy = false;
  let lastCopy = -Infinity;
  let confirmOpen = false;
  let resizeTimer = 0;
  let frame = 0;

  const canvas = $('canvas');
  const ctx = canvas.getContext('2d');
  const stage = $('stage');
  const field = $('text-input');
  const measureCtx = document.createElement('canvas').getContext('2d');

  const clone = (v) => JSON.parse(JSON.stringify(v));
  const clamp = (v, lo, hi2) => Math.min(hi2, Math.max(lo, v));
  const currentId = () => (history[hi] ? history[hi].id : -1);
  // Nothing to lose until the image has come: a close request then closes.
  const dirty = () => history.length > 0 && currentId() !== savedId;
  const errorText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));
  const pixelRatio = () => window.devicePixelRatio || 1;
  const focusStage = () => stage.focus({ preventScroll: true });

  // ---- style memory -------------------------------------------------------

  function loadStyles() {
    const out = {};
    for (const kind of Object.keys(DEFAULT_STYLES)) out[kind] = { ...DEFAULT_STYLES[kind] };
    let stored;
    try {
      stored = JSON.parse(localStorage.getItem(STYLES_KEY) ?? '{}');
    } catch {
      return out;
    }
    if (!stored || typeof stored !== 'object') return out;
    for (const kind of Object.keys(out)) {
      const s = stored[kind];
      if (!s || typeof s !== 'object') continue;
      for (const [k, v] of Object.entries(s)) if (k !== '__proto__') out[kind][k] = v;
    }
    return out;
  }

  function persist() {
    try {
      localStorage.setItem(STYLES_KEY, JSON.stringify(styles));
      localStorage.setItem(TOOL_KEY, tool);
    } catch {
      // Page storage may be unavailable; the styles then last for this page only.
    }
  }

  // ---- geometry -----------------------------------------------------------

  function norm(s) {
    return { x: Math.min(s.x, s.x + s.w), y: Math.min(s.y, s.y + s.h), w: Math.abs(s.w), h: Math.abs(s.h) };
  }

  function textMetrics(s) {
    measureCtx.font = `600 ${s.size}px ${FONT}`;
    const lines = (s.text === '' ? ' ' : s.text).split('\n');
    let w = 1;
    for (const line of lines) w = Math.max(w, measureCtx.measureText(line).width);
    const lh = s.size * 1.25;
    const pad = s.fill === 'none' ? 0 : s.size * 0.35;
    return { lines, w, lh, h: lines.length * lh, pad };
  }

  function bounds(s) {
    if (BOX_TYPES.has(s.type)) return norm(s);
    if (LINE_TYPES.has(s.type)) {
      return { x: Math.min(s.x1, s.x2), y: Math.min(s.y1, s.y2), w: Math.abs(s.x2 - s.x1), h: Math.abs(s.y2 - s.y1) };
    }
    if (s.type === 'pen') {
      const xs = s.points.map((p) => p[0]);
      const ys = s.points.map((p) => p[1]);
      const x = Math.min(...xs);
      const y = Math.min(...ys);
      return { x, y, w: Math.max(...xs) - x, h: Math.max(...ys) - y };
    }
    if (s.type === 'text') {
      const m = textMetrics(s);
      return { x: s.x - m.pad, y: s.y - m.pad, w: m.w + 2 * m.pad, h: m.h + 2 * m.pad };
    }
    return { x: s.x - s.size, y: s.y - s.size, w: 2 * s.size, h: 2 * s.size };
  }

  function rgb(color) {
    const v = parseInt(String(color).slice(1, 7), 16) || 0;
    return [(v >> 16) & 255, (v >> 8) & 255, v & 255];
  }
  function isLight(color) {
    const [r, g, b] = rgb(color);
    return (0.299 * r + 0.587 * g + 0.114 * b) / 255 > 0.62;
  }
  function withAlpha(color, a) {
    const [r, g, b] = rgb(color);
    return `rgba(${r}, ${g}, ${b}, ${a})`;
  }

  const inside = (p, r, grow) => p.x >= r.x - grow && p.x <= r.x + r.w + grow && p.y >= r.y - grow && p.y <= r.y + r.h + grow;

  function segmentDistance(p, x1, y1, x2, y2) {
    const dx = x2 - x1;
    const dy = y2 - y1;
    const len2 = dx * dx + dy * dy;
    const t = len2 === 0 ? 0 : clamp(((p.x - x1) * dx + (p.y - y1) * dy) / len2, 0, 1);
    return Math.hypot(p.x - (x1 + t * dx), p.y - (y1 + t * dy));
  }

  function hitShape(s, p) {
    const t = 6 / zoom;
    switch (s.type) {
      case 'rect': {
        const r = norm(s);
        if (s.fill !== 'none') return inside(p, r, t);
        const e = t + s.width / 2;
        const shrunk = r.w > 2 * e && r.h > 2 * e && inside(p, r, -e);
        return inside(p, r, e) && !shrunk;
      }
      case 'ellipse': {
        const r = norm(s);
        const rx = r.w / 2;
        const ry = r.h / 2;
        if (rx < 1 || ry < 1) return inside(p, r, t);
        const d = Math.hypot((p.x - (r.x + rx)) / rx, (p.y - (r.y + ry)) / ry);
        const m = Math.min(rx, ry);
        if (s.fill !== 'none') return d <= 1 + t / m;
        return Math.abs(d - 1) * m <= t + s.width / 2;
      }
      case 'arrow':
      case 'line':
        return segmentDistance(p, s.x1, s.y1, s.x2, s.y2) <= t + s.width / 2;
      case 'pen': {
        const pts = s.points;
        if (pts.length === 1) return Math.hypot(p.x - pts[0][0], p.y - pts[0][1]) <= t + s.width;
        for (let i = 1; i < pts.length; i++) {
          if (segmentDistance(p, pts[i - 1][0], pts[i - 1][1], pts[i][0], pts[i][1]) <= t + s.width / 2) return true;
        }
        return false;
      }
      case 'counter':
        return Math.hypot(p.x - s.x, p.y - s.y) <= s.size + t / 2;
      default:
        return inside(p, bounds(s), t);
    }
  }

  function topShapeAt(p) {
    for (let i = shapes.length - 1; i >= 0; i--) if (hitShape(shapes[i], p)) return shapes[i];
    return null;
  }

  function handles(s) {
    if (BOX_TYPES.has(s.type)) {
      const r = norm(s);
      return [
        { id: 'nw', x: r.x, y: r.y },
        { id: 'ne', x: r.x + r.w, y: r.y },
        { id: 'se', x: r.x + r.w, y: r.y + r.h },
        { id: 'sw', x: r.x, y: r.y + r.h },
      ];
    }
    if (LINE_TYPES.has(s.type)) return [{ id: 'p1', x: s.x1, y: s.y1 }, { id: 'p2', x: s.x2, y: s.y2 }];
    return [];
  }

  function handleAt(s, p) {
    const reach = 7 / zoom;
    return handles(s).find((h) => Math.abs(p.x - h.x) <= reach && Math.abs(p.y - h.y) <= reach) || null;
  }

  function translate(s, dx, dy) {
    if (LINE_TYPES.has(s.type)) {
      s.x1 += dx; s.y1 += dy; s.x2 += dx; s.y2 += dy;
    } else if (s.type === 'pen') {
      for (const pt of s.points) { pt[0] += dx; pt[1] += dy; }
    } else {
      s.x += dx; s.y += dy;
    }
  }

  function normalizeBox(s) {
    if (!BOX_TYPES.has(s.type)) return;
    Object.assign(s, norm(s));
  }

  // Shift snapping around a fixed point.
  function constrainSquare(from, p) {
    const dx = p.x - from.x;
    const dy = p.y - from.y;
    const side = Math.max(Math.abs(dx), Math.abs(dy));
    return { x: from.x + (dx < 0 ? -side : side), y: from.y + (dy < 0 ? -side : side) };
  }
  function constrainAngle(from, p) {
    const dx = p.x - from.x;
    const dy = p.y - from.y;
    const step = Math.PI / 4;
    const a = Math.round(Math.atan2(dy, dx) / step) * step;
    const len = Math.hypot(dx, dy);
    return { x: from.x + Math.cos(a) * len, y: from.y + Math.sin(a) * len };
  }

  // ---- drawing ------------------------------------------------------------

  function drawBox(c, s) {
    const r = norm(s);
    c.beginPath();
    if (s.type === 'rect') c.rect(r.x, r.y, r.w, r.h);
    else c.ellipse(r.x + r.w / 2, r.y + r.h / 2, Math.max(0.5, r.w / 2), Math.max(0.5, r.h / 2), 0, 0, Math.PI * 2);
    if (s.fill !== 'none') {
      c.fillStyle = s.fill === 'solid' ? s.color : withAlpha(s.color, 0.25);
      c.fill();
    }
    c.strokeStyle = s.color;
    c.lineWidth = s.width;
    c.stroke();
  }

  // Multiplied, so that dark text below stays dark.
  function drawHighlight(c, s) {
    const r = norm(s);
    c.globalCompositeOperation = 'multiply';
    c.fillStyle = withAlpha(s.color, 0.85);
    c.fillRect(r.x, r.y, r.w, r.h);
  }

  function drawLine(c, s) {
    const dx = s.x2 - s.x1;
    const dy = s.y2 - s.y1;
    const len = Math.hypot(dx, dy);
    if (len < 0.5) return;
    const ux = dx / len;
    const uy = dy / len;
    c.strokeStyle = s.color;
    c.fillStyle = s.color;
    let endX = s.x2;
    let endY = s.y2;
    if (s.type === 'arrow') {
      const head = Math.min(len * 0.6, Math.max(s.width * 3.4, 9 * unit));
      const half = head * 0.55;
      const bx = s.x2 - ux * head;
      const by = s.y2 - uy * head;
      c.beginPath();
      c.moveTo(s.x2, s.y2);
      c.lineTo(bx - uy * half, by + ux * half);
      c.lineTo(bx + uy * half, by - ux * half);
      c.closePath();
      c.fill();
      c.lineWidth = Math.max(1, s.width * 0.5);
      c.stroke();
      endX = s.x2 - ux * head * 0.8;
      endY = s.y2 - uy * head * 0.8;
    }
    c.beginPath();
    c.moveTo(s.x1, s.y1);
    c.lineTo(endX, endY);
    c.lineWidth = s.width;
    c.stroke();
  }

  function drawPen(c, s) {
    const pts = s.points;
    c.beginPath();
    c.moveTo(pts[0][0], pts[0][1]);
    if (pts.length === 1) {
      c.lineTo(pts[0][0] + 0.01, pts[0][1]);
    } else if (pts.length < 3) {
      for (let i = 1; i < pts.length; i++) c.lineTo(pts[i][0], pts[i][1]);
    } else {
      for (let i = 1; i < pts.length - 1; i++) {
        const mx = (pts[i][0] + pts[i + 1][0]) / 2;
        const my = (pts[i][1] + pts[i + 1][1]) / 2;
        c.quadraticCurveTo(pts[i][0], pts[i][1], mx, my);
      }
      const last = pts[pts.length - 1];
      c.lineTo(last[0], last[1]);
    }
    c.strokeStyle = s.color;
    c.lineWidth = s.width;
    c.stroke();
  }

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
  // reuses the cells that stayed the same.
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

  function gridCanvas(g) {
    if (!g.canvas) {
      g.canvas = document.createElement('canvas');
      g.canvas.width = g.blocks.width;
      g.canvas.height = g.blocks.height;
      g.canvas.getContext('2d').putImageData(g.blocks, 0, 0);
    }
    return g.canvas;
  }

  function drawBlur(c, s) {
    const a = pixelArea(s);
    if (!a) return;
    const g = cellMeans(a);
    const blocks = gridCanvas(g);
    c.beginPath();
    c.rect(a.x0, a.y0, a.x1 - a.x0, a.y1 - a.y0);
    c.clip();
    // Translucent means replace what lies below instead of blending with it.
    if (!g.opaque) c.clearRect(a.x0, a.y0, a.x1 - a.x0, a.y1 - a.y0);
    c.imageSmoothingEnabled = false;
    const cell = a.cell;
    c.drawImage(blocks, a.ox + (a.i0 - 1) * cell, a.oy + (a.j0 - 1) * cell, (a.cols + 2) * cell, (a.rows + 2) * cell);
  }

  function roundRect(c, x, y, w, h, r) {
    r = Math.max(0, Math.min(r, w / 2, h / 2));
    c.beginPath();
    c.moveTo(x + r, y);
    c.arcTo(x + w, y, x + w, y + h, r);
    c.arcTo(x + w, y + h, x, y + h, r);
    c.arcTo(x, y + h, x, y, r);
    c.arcTo(x, y, x + w, y, r);
    c.closePath();
  }

  // Where the text field puts a line's baseline below the line's top: the
  // leading that the line height leaves beyond the font's own ascent and
  // descent split above and below, the upper half in whole pixels, as CSS
  // lays a line box. Null where the engine does not tell the font's ascent.
  function fieldBaseline(size) {
    measureCtx.font = `600 ${size}px ${FONT}`;
    measureCtx.textBaseline = 'alphabetic';
    const m = measureCtx.measureText('');
    const a = m.fontBoundingBoxAscent;
    const d = m.fontBoundingBoxDescent;
    if (!Number.isFinite(a) || !Number.isFinite(d) || a + d <= 0) return null;
    return Math.floor((size * 1.25 - (a + d)) / 2) + a;
  }

  const textFillColor = (s) => (s.fill === 'solid' ? (isLight(s.color) ? '#111' : '#fff') : s.color);

  function drawText(c, s) {
    const m = textMetrics(s);
    if (s.fill !== 'none') {
      roundRect(c, s.x - m.pad, s.y - m.pad, m.w + 2 * m.pad, m.h + 2 * m.pad, s.size * 0.3);
      c.fillStyle = s.fill === 'solid' ? s.color : 'rgba(255,255,255,0.94)';
      c.fill();
    }
    // The glyphs where the text field showed them while they were typed.
    const baseline = fieldBaseline(s.size);
    c.font = `600 ${s.size}px ${FONT}`;
    c.textBaseline = baseline === null ? 'top' : 'alphabetic';
    c.textAlign = 'left';
    const first = s.y + (baseline === null ? s.size * 0.125 : baseline);
    const lines = s.text.split('\n');
    if (s.fill === 'none') {
      c.strokeStyle = isLight(s.color) ? 'rgba(0,0,0,0.85)' : 'rgba(255,255,255,0.95)';
      c.lineWidth = Math.max(2, s.size * 0.16);
      lines.forEach((line, i) => c.strokeText(line, s.x, first + i * m.lh));
    }
    c.fillStyle = textFillColor(s);
    lines.forEach((line, i) => c.fillText(line, s.x, first + i * m.lh));
  }

  function drawCounter(c, s) {
    c.beginPath();
    c.arc(s.x, s.y, s.size, 0, Math.PI * 2);
    c.fillStyle = s.color;
    c.fill();
    c.strokeStyle = 'rgba(255,255,255,0.95)';
    c.lineWidth = Math.max(1.5, s.size * 0.14);
    c.stroke();
    const fontSize = s.size * (s.n > 9 ? 0.95 : 1.15);
    c.font = `700 ${fontSize}px ${FONT}`;
    c.textAlign = 'center';
    c.textBaseline = 'middle';
    c.fillStyle = isLight(s.color) ? '#111' : '#fff';
    c.fillText(String(s.n), s.x, s.y + s.size * 0.06);
  }

  const DRAW = {
    rect: drawBox, ellipse: drawBox, arrow: drawLine, line: drawLine, pen: drawPen,
    highlight: drawHighlight, blur: drawBlur, text: drawText, counter: drawCounter,
  };

  // One record, on any canvas whose transform maps image pixels.
  function drawShape(c, s) {
    const draw = DRAW[s.type];
    if (!draw) return;
    c.save();
    c.lineCap = 'round';
    c.lineJoin = 'round';
    draw(c, s);
    c.restore();
  }

  function drawSelection(c, s) {
    const px = 1 / zoom;
    c.save();
    if (!LINE_TYPES.has(s.type)) {
      const b = bounds(s);
      const g = 4 * px;
      c.setLineDash([4 * px, 3 * px]);
      c.strokeStyle = SELECTION;
      c.lineWidth = 1.2 * px;
      c.strokeRect(b.x - g, b.y - g, b.w + 2 * g, b.h + 2 * g);
      c.setLineDash([]);
    }
    const size = 9 * px;
    for (const h of handles(s)) {
      c.fillStyle = '#fff';
      c.strokeStyle = HANDLE_STROKE;
      c.lineWidth = 1.5 * px;
      c.fillRect(h.x - size / 2, h.y - size / 2, size, size);
      c.strokeRect(h.x - size / 2, h.y - size / 2, size, size);
    }
    c.restore();
  }

  function drawCropShade(c) {
    const r = norm(crop);
    const px = 1 / zoom;
    c.save();
    c.beginPath();
    c.rect(0, 0, base.width, base.height);
    c.rect(r.x, r.y, r.w, r.h);
    c.fillStyle = 'rgba(0,0,0,0.55)';
    c.fill('evenodd');
    c.strokeStyle = 'rgba(255,255,255,0.35)';
    c.lineWidth = px;
    c.beginPath();
    for (const f of [1 / 3, 2 / 3]) {
      c.moveTo(r.x + r.w * f, r.y);
      c.lineTo(r.x + r.w * f, r.y + r.h);
      c.moveTo(r.x, r.y + r.h * f);
      c.lineTo(r.x + r.w, r.y + r.h * f);
    }
    c.stroke();
    c.strokeStyle = '#fff';
    c.lineWidth = 1.5 * px;
    c.strokeRect(r.x, r.y, r.w, r.h);
    c.restore();
  }

  function render() {
    if (frame) {
      cancelAnimationFrame(frame);
      frame = 0;
    }
    damage = null;
    if (!base) return;
    const scale = zoom * pixelRatio();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.setTransform(scale, 0, 0, scale, 0, 0);
    ctx.imageSmoothingEnabled = scale < 1;
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(base, 0, 0);
    const hidden = editingText ? editingText.shape : null;
    for (const s of shapes) if (s !== hidden) drawShape(ctx, s);
    if (!hidden) keepUnder(scale);
    if (draft) drawShape(ctx, draft);
    if (crop) drawCropShade(ctx);
    if (selected && !editingText) drawSelection(ctx, selected);
  }

  // WebKit repaints a canvas by the area drawn on it, and a whole frame of a
  // large image costs far more than a pointer move may. So a press, move or
  // release repaints only the canvas pixels it changed: they are put back
  // from `under`, the image and the first records as a whole frame drew
  // them, and what lies above them there is drawn again, each piece whole
  // within the area so that its edges come out as in a whole frame.
  const under = { canvas: document.createElement('canvas'), base: null, scale: 0, records: [] };

  // How many records `under` holds as they are now; -1 when it is stale.
  function underHolds(scale) {
    const u = under;
    if (u.base !== base || u.scale !== scale || u.canvas.width !== canvas.width || u.canvas.height !== canvas.height ||
        u.records.length > shapes.length) return -1;
    for (let i = 0; i < u.records.length; i++) if (u.records[i] !== JSON.stringify(shapes[i])) return -1;
    return u.records.length;
  }

  // After a whole frame's records, before the draft and the marks.
  function keepUnder(scale) {
    if (underHolds(scale) === shapes.length) return;
    const c = under.canvas;
    c.width = canvas.width;
    c.height = canvas.height;
    c.getContext('2d').drawImage(canvas, 0, 0);
    Object.assign(under, { base, scale, records: shapes.map((s) => JSON.stringify(s)) });
  }

  // `under` holding the image and exactly the first `count` records.
  function underUpTo(count, scale) {
    let held = underHolds(scale);
    const c = under.canvas;
    const uc = c.getContext('2d');
    if (held < 0 || held > count) {
      c.width = canvas.width;
      c.height = canvas.height;
      uc.setTransform(scale, 0, 0, scale, 0, 0);
      uc.imageSmoothingEnabled = scale < 1;
      uc.imageSmoothingQuality = 'high';
      uc.drawImage(base, 0, 0);
      Object.assign(under, { base, scale, records: [] });
      held = 0;
    }
    uc.setTransform(scale, 0, 0, scale, 0, 0);
    for (; held < count; held++) {
      drawShape(uc, shapes[held]);
      under.records.push(JSON.stringify(shapes[held]));
    }
  }

  // Image pixels to the canvas pixels they cover, with a pixel to spare.
  function canvasArea(a, scale) {
    const x0 = Math.max(0, Math.floor(a.x * scale) - 1);
    const y0 = Math.max(0, Math.floor(a.y * scale) - 1);
    const x1 = Math.min(canvas.width, Math.ceil((a.x + a.w) * scale) + 1);
    const y1 = Math.min(canvas.height, Math.ceil((a.y + a.h) * scale) + 1);
    return x1 > x0 && y1 > y0 ? { x0, y0, x1, y1 } : null;
  }
  const unite = (a, b) => (!a ? b : !b ? a : {
    x0: Math.min(a.x0, b.x0), y0: Math.min(a.y0, b.y0), x1: Math.max(a.x1, b.x1), y1: Math.max(a.y1, b.y1) });
  const overlaps = (a, b) => a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;

  // Repaints `area` (canvas pixels) where records from index `from` on, the
  // draft and the marks may have changed.
  function renderArea(area, from) {
    const scale = zoom * pixelRatio();
    // Every record drawn again lies wholly inside the area.
    let r = area;
    const above = [];
    for (let grown = true; grown;) {
      grown = false;
      above.length = 0;
      for (let i = from; i < shapes.length; i++) {
        const a = canvasArea(reach(shapes[i]), scale);
        if (!a || !overlaps(a, r)) continue;
        above.push(shapes[i]);
        const u = unite(r, a);
        if (u.x0 !== r.x0 || u.y0 !== r.y0 || u.x1 !== r.x1 || u.y1 !== r.y1) {
          r = u;
          grown = true;
        }
      }
    }
    underUpTo(from, scale);
    const x = r.x0;
    const y = r.y0;
    const w = r.x1 - r.x0;
    const h = r.y1 - r.y0;
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.beginPath();
    ctx.rect(x, y, w, h);
    ctx.clip();
    ctx.clearRect(x, y, w, h);
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(under.canvas, x, y, w, h, x, y, w, h);
    ctx.setTransform(scale, 0, 0, scale, 0, 0);
    for (const s of above) drawShape(ctx, s);
    if (draft) drawShape(ctx, draft);
    if (selected) drawSelection(ctx, selected);
    ctx.restore();
  }

  // What a record can touch, in image pixels: its bounds grown by its
  // stroke, arrow head, text outline and edge smoothing.
  function reach(s) {
    const b = bounds(s);
    const w = s.width || 0;
    let pad = w;
    if (s.type === 'arrow') pad = w + Math.max(w * 3.4, 9 * unit);
    else if (s.type === 'text') pad = s.size * 0.5 + 2;
    else if (s.type === 'counter') pad = s.size * 0.2 + 2;
    else if (s.type === 'blur') pad = 1;  // every pixel it touches
    pad += 2 / zoom;
    return { x: b.x - pad, y: b.y - pad, w: b.w + 2 * pad, h: b.h + 2 * pad };
  }

  // The selection marks: the dashed frame 4 CSS pixels out and the handles.
  function marksReach(s) {
    const b = bounds(s);
    const pad = 9 / zoom;
    return { x: b.x - pad, y: b.y - pad, w: b.w + 2 * pad, h: b.h + 2 * pad };
  }

  // What a pointer press, move or release can change: the draft, the
  // selected record with its marks.
  function pointerReach() {
    const parts = [];
    if (draft) parts.push(reach(draft));
    if (selected && !editingText) parts.push(reach(selected), marksReach(selected));
    return parts;
  }

  // Pointer moves come faster than frames: draw once per frame, only where
  // the records from index `from` on (all of them by default: none), the
  // draft and the marks changed (`areas`, image pixels, before and after).
  // A crop shade or a text being edited takes whole frames.
  let damage = null;
  function scheduleRender(areas, from = shapes.length) {
    from = Math.max(0, from);
    if (!base) return;
    if (crop || editingText) {
      damage = { whole: true };
    } else if (!damage || !damage.whole) {
      const scale = zoom * pixelRatio();
      let r = damage ? damage.area : null;
      for (const a of areas) r = unite(r, canvasArea(a, scale));
      damage = { area: r, from: damage ? Math.min(damage.from, from) : from };
    }
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      const d = damage;
      damage = null;
      if (!d || !base) return;
      if (d.whole || crop || editingText || d.from > shapes.length) render();
      else if (d.area) renderArea(d.area, d.from);
    });
  }

  // ---- zoom and layout ----------------------------------------------------

  function fitZoom() {
    const aw = Math.max(100, stage.clientWidth - 48);
    const ah = Math.max(100, stage.clientHeight - 48);
    return Math.min(1 / unit, aw / base.width, ah / base.height);
  }

  const clampZoom = (z) => clamp(z, 0.05 / unit, 8 / unit);

  function layout() {
    if (!base) return;
    const ratio = pixelRatio();
    const cssW = base.width * zoom;
    const cssH = base.height * zoom;
    canvas.style.width = `${cssW}px`;
    canvas.style.height = `${cssH}px`;
    canvas.width = Math.max(1, Math.round(cssW * ratio));
    canvas.height = Math.max(1, Math.round(cssH * ratio));
    $('zoom-pct').textContent = `${Math.round(zoom * unit * 100)}%`;
    $('size-text').textContent = `${base.width} × ${base.height} px`;
    if (editingText) positionTextInput();
    render();
  }

  function setZoom(z, anchor) {
    if (!base) return;
    z = clampZoom(z);
    const sr = stage.getBoundingClientRect();
    const a = anchor || { x: sr.left + sr.width / 2, y: sr.top + sr.height / 2 };
    const before = canvas.getBoundingClientRect();
    const ix = (a.x - before.left) / zoom;
    const iy = (a.y - before.top) / zoom;
    zoom = z;
    layout();
    const after = canvas.getBoundingClientRect();
    stage.scrollLeft += after.left + ix * zoom - a.x;
    stage.scrollTop += after.top + iy * zoom - a.y;
  }

  function stepZoom(dir) {
    const pct = zoom * unit;
    const next = dir > 0 ? ZOOMS.find((s) => s > pct + 0.001) : [...ZOOMS].reverse().find((s) => s < pct - 0.001);
    if (next !== undefined) setZoom(next / unit);
  }
  const zoomFit = () => base && setZoom(fitZoom());
  const zoom100 = () => setZoom(1 / unit);

  // ---- history ------------------------------------------------------------

  function updateHistoryButtons() {
    $('undo').disabled = hi <= 0;
    $('redo').disabled = hi >= history.length - 1;
  }

  function commit() {
    history.splice(hi + 1);
    history.push({ id: nextEntryId++, base, shapes: clone(shapes) });
    if (history.length > HISTORY_LIMIT) history.shift();
    hi = history.length - 1;
    updateHistoryButtons();
  }

  function restore(i) {
    const entry = history[i];
    const sizeChanged = entry.base.width !== base.width || entry.base.height !== base.height;
    base = entry.base;
    shapes = clone(entry.shapes);
    hi = i;
    selected = null;
    dropCrop();
    updateCropGroup();
    updateControls();
    updateHistoryButtons();
    if (sizeChanged) layout();
    else render();
  }

  function undo() {
    if (editingText) return finishText(false);
    if (hi > 0) restore(hi - 1);
  }
  // A redo over a text being typed would lose the typing or, kept first,
  // the redo entries: the typing goes on, as the keys in the field leave
  // the history alone too.
  function redo() {
    if (editingText) return;
    if (hi < history.length - 1) restore(hi + 1);
  }

  // ---- crop ---------------------------------------------------------------

  function updateCropGroup() {
    const r = crop ? norm(crop) : null;
    const ok = r && r.w >= 2 && r.h >= 2;
    $('crop-size').textContent = ok ? `${Math.round(r.w)} × ${Math.round(r.h)} px` : 'Drag the area to keep';
    $('crop-apply').disabled = !ok;
  }

  function applyCrop() {
    if (!crop || !base) return;
    const r = norm(crop);
    const W = base.width;
    const H = base.height;
    const x = Math.round(clamp(r.x, 0, W));
    const y = Math.round(clamp(r.y, 0, H));
    const w = Math.round(clamp(r.x + r.w, 0, W)) - x;
    const h = Math.round(clamp(r.y + r.h, 0, H)) - y;
    dropCrop();
    if (w < 2 || h < 2) {
      updateCropGroup();
      render();
      return;
    }
    const next = document.createElement('canvas');
    next.width = w;
    next.height = h;
    next.getContext('2d').drawImage(base, x, y, w, h, 0, 0, w, h);
    base = next;
    for (const s of shapes) translate(s, -x, -y);
    commit();
    setTool('select');
    zoom = fitZoom();
    layout();
    toast(`Cropped to ${w} × ${h}`);
  }

  // A crop drag still held ends with its rectangle: the moves left until the
  // release have nothing to draw.
  function dropCrop() {
    crop = null;
    if (drag && drag.kind === 'crop') drag = null;
  }

  function cancelCrop() {
    dropCrop();
    updateCropGroup();
    render();
  }

  // ---- tools and styles ---------------------------------------------------

  function setTool(next) {
    if (editingText) finishText(true);
    if (tool === 'crop' && next !== 'crop') cancelCrop();
    tool = next;
    if (tool !== 'select') selected = null;
    for (const b of document.querySelectorAll('.tool')) {
      const on = b.dataset.tool === tool;
      b.classList.toggle('active', on);
      b.setAttribute('aria-checked', String(on));
    }
    canvas.style.cursor = cursorForTool();
    $('hint').textContent = HINTS[tool];
    persist();
    updateControls();
    render();
  }

  function cursorForTool() {
    if (tool === 'select') return 'default';
    if (tool === 'text') return 'text';
    return 'crosshair';
  }

  function styleTarget() {
    if (selected) return { kind: selected.type, record: selected };
    if (styles[tool]) return { kind: tool, record: null };
    return null;
  }

  // The target's style in points.
  function targetStyle(t) {
    if (!t.record) return styles[t.kind];
    const r = t.record;
    return {
      color: r.color,
      fill: r.fill,
      width: r.width === undefined ? undefined : r.width / unit,
      size: r.size === undefined ? undefined : r.size / unit,
    };
  }

  function updateControls() {
    const t = styleTarget();
    const kind = t ? t.kind : null;
    const cropping = tool === 'crop';
    const show = {
      'g-color': !!t && kind !== 'blur',
      'g-width': ['rect', 'ellipse', 'arrow', 'line', 'pen'].includes(kind),
      'g-fill': ['rect', 'ellipse', 'text'].includes(kind),
      'g-size': kind === 'text' || kind === 'counter',
      'g-delete': !!selected,
    };
    let lead = true;
    for (const [id, on] of Object.entries(show)) {
      const visible = on && !cropping;
      $(id).classList.toggle('hidden', !visible);
      $(id).classList.toggle('lead', visible && lead);
      if (visible) lead = false;
    }
    $('g-crop').classList.toggle('hidden', !cropping);
    $('g-crop').classList.toggle('lead', cropping);
    if (!t) return;
    const st = targetStyle(t);

    const color = typeof st.color === 'string' ? st.color.toLowerCase() : null;
    let matched = false;
    for (const b of document.querySelectorAll('.swatch')) {
      const on = color !== null && b.dataset.color === color;
      b.classList.toggle('active', on);
      matched ||= on;
    }
    $('picker-input').value = /^#[0-9a-f]{6}$/.test(color || '') ? color : '#ff3b30';
    $('picker').classList.toggle('active', !matched);

    if (st.width !== undefined) {
      let best = 0;
      WIDTHS.forEach((w, i) => {
        if (Math.abs(w - st.width) < Math.abs(WIDTHS[best] - st.width)) best = i;
      });
      for (const b of document.querySelectorAll('.width-btn')) b.classList.toggle('active', Number(b.dataset.width) === WIDTHS[best]);
    }
    for (const b of document.querySelectorAll('.fill-btn')) b.classList.toggle('active', b.dataset.fill === st.fill);

    if (kind === 'text' || kind === 'counter') {
      const value = Math.round(st.size);
      const list = SIZES[kind].includes(value) ? SIZES[kind] : [...SIZES[kind], value].sort((a, b) => a - b);
      const select = $('size');
      select.replaceChildren(...list.map((v) => new Option(String(v), String(v))));
      select.value = String(value);
    }
  }

  function applyStyle(change) {
    const t = styleTarget();
    if (!t) return;
    if (styles[t.kind]) Object.assign(styles[t.kind], change);
    const r = t.record;
    if (r) {
      if (change.color !== undefined) r.color = change.color;
      if (change.fill !== undefined && 'fill' in r) r.fill = change.fill;
      if (change.width !== undefined && 'width' in r) r.width = change.width * unit;
      if (change.size !== undefined && 'size' in r) r.size = change.size * unit;
      commit();
    }
    if (editingText) {
      const s = editingText.shape;
      if (change.color !== undefined) s.color = change.color;
      if (change.fill !== undefined) s.fill = change.fill;
      if (change.size !== undefined) s.size = change.size * unit;
      positionTextInput();
      field.focus({ preventScroll: true });
    }
    persist();
    updateControls();
    render();
  }

  function buildSwatches() {
    const box = $('swatches');
    for (const c of COLORS) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'swatch';
      b.dataset.color = c;
      b.title = c;
      b.setAttribute('aria-label', `Color ${c}`);
      b.style.setProperty('--c', c);
      b.addEventListener('click', () => applyStyle({ color: c }));
      box.append(b);
    }
  }

  let toastTimer = 0;
  function toast(msg, err = false) {
    const el = $('toast');
    el.textContent = msg;
    el.classList.toggle('err', !!err);
    el.classList.add('show');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => el.classList.remove('show'), err ? 4000 : 1800);
  }

  // ---- text editing -------------------------------------------------------

  function startText(shape, isNew) {
    editingText = { shape, isNew, original: isNew ? null : clone(shape) };
    selected = null;
    field.value = shape.text;
    field.classList.remove('hidden');
    positionTextInput();
    updateControls();
    render();
    requestAnimationFrame(() => {
      if (!editingText || editingText.shape !== shape) return;
      field.focus({ preventScroll: true });
      const end = field.value.length;
      field.setSelectionRange(end, end);
    });
  }

  function positionTextInput() {
    if (!editingText) return;
    const s = editingText.shape;
    s.text = field.value;
    const m = textMetrics(s);
    field.style.left = `${s.x * zoom - 2}px`;
    field.style.top = `${s.y * zoom - 1}px`;
    field.style.fontSize = `${s.size * zoom}px`;
    field.style.color = textFillColor(s);
    field.style.background = s.fill === 'solid' ? s.color : s.fill === 'soft' ? 'rgba(255,255,255,0.94)' : 'rgba(255,255,255,0.04)';
    field.style.width = `${Math.max(40, m.w * zoom + 0.8 * s.size * zoom)}px`;
    field.style.height = `${m.h * zoom + 2}px`;
  }

  function finishText(keep) {
    const ed = editingText;
    if (!ed) return;
    editingText = null;
    field.classList.add('hidden');
    const text = field.value.replace(/\s+$/u, '');
    const s = ed.shape;
    if (!keep) {
      if (!ed.isNew) {
        for (const k of Object.keys(s)) if (!(k in ed.original)) delete s[k];
        Object.assign(s, ed.original);
      }
    } else if (text === '') {
      if (!ed.isNew) {
        shapes = shapes.filter((x) => x !== s);
        commit();
      }
    } else {
      s.text = text;
      const o = ed.original;
      if (ed.isNew) {
        shapes.push(s);
        commit();
      } else if (o.text !== s.text || o.size !== s.size || o.color !== s.color || o.fill !== s.fill) {
        commit();
      }
      selected = s;
    }
    focusStage();
    updateControls();
    render();
  }

  // ---- pointer ------------------------------------------------------------

  function imagePoint(e) {
    const r = canvas.getBoundingClientRect();
    return { x: (e.clientX - r.left) / zoom, y: (e.clientY - r.top) / zoom };
  }
  const clampToImage = (p) => ({ x: clamp(p.x, 0, base.width), y: clamp(p.y, 0, base.height) });

  function newDraft(p) {
    const st = styles[tool] || {};
    const width = (st.width ?? 3) * unit;
    switch (tool) {
      case 'rect':
      case 'ellipse':
        return { type: tool, x: p.x, y: p.y, w: 0, h: 0, color: st.color, width, fill: st.fill };
      case 'highlight':
        return { type: 'highlight', x: p.x, y: p.y, w: 0, h: 0, color: st.color };
      case 'blur':
        return { type: 'blur', x: p.x, y: p.y, w: 0, h: 0, cell: Math.max(4, Math.round(7 * unit)) };
      case 'arrow':
      case 'line':
        return { type: tool, x1: p.x, y1: p.y, x2: p.x, y2: p.y, color: st.color, width };
      case 'pen':
        return { type: 'pen', points: [[p.x, p.y]], color: st.color, width };
      default:
        return null;
    }
  }

  function updateDraft(p, shift) {
    const d = draft;
    if (d.type === 'pen') {
      const last = d.points[d.points.length - 1];
      if (Math.hypot(p.x - last[0], p.y - last[1]) >= 1.5 / zoom) d.points.push([p.x, p.y]);
    } else if (LINE_TYPES.has(d.type)) {
      const q = shift ? constrainAngle({ x: d.x1, y: d.y1 }, p) : p;
      d.x2 = q.x;
      d.y2 = q.y;
    } else {
      const from = { x: d.x, y: d.y };
      const q = shift && (d.type === 'rect' || d.type === 'ellipse') ? constrainSquare(from, p) : p;
      d.w = q.x - from.x;
      d.h = q.y - from.y;
    }
  }

  function finishDraft() {
    const d = draft;
    draft = null;
    const min = 3 / zoom;
    let keep;
    if (d.type === 'pen') keep = true;
    else if (LINE_TYPES.has(d.type)) keep = Math.hypot(d.x2 - d.x1, d.y2 - d.y1) >= 2 * min;
    else {
      normalizeBox(d);
      keep = d.w >= min && d.h >= min;
    }
    if (keep) {
      shapes.push(d);
      selected = d;
      commit();
    }
    updateControls();
  }

  const OPPOSITE = { nw: 'se', ne: 'sw', se: 'nw', sw: 'ne' };

  function resizeTo(p, shift) {
    const s = selected;
    const d = drag;
    if (LINE_TYPES.has(s.type)) {
      const fixed = d.handle === 'p1' ? { x: s.x2, y: s.y2 } : { x: s.x1, y: s.y1 };
      const q = shift ? constrainAngle(fixed, p) : p;
      if (d.handle === 'p1') { s.x1 = q.x; s.y1 = q.y; } else { s.x2 = q.x; s.y2 = q.y; }
      return;
    }
    const fixed = handles(d.original).find((h) => h.id === OPPOSITE[d.handle]);
    const q = shift && (s.type === 'rect' || s.type === 'ellipse') ? constrainSquare(fixed, p) : p;
    s.x = fixed.x;
    s.y = fixed.y;
    s.w = q.x - fixed.x;
    s.h = q.y - fixed.y;
  }

  function hoverCursor(p) {
    let cursor = cursorForTool();
    if (selected) {
      const h = handleAt(selected, p);
      if (h) cursor = h.id === 'nw' || h.id === 'se' ? 'nwse-resize' : h.id === 'ne' || h.id === 'sw' ? 'nesw-resize' : 'move';
      else if (hitShape(selected, p)) cursor = 'move';
      else if (tool === 'select' && topShapeAt(p)) cursor = 'pointer';
    } else if (tool === 'select' && topShapeAt(p)) {
      cursor = 'pointer';
    }
    canvas.style.cursor = cursor;
  }

  canvas.addEventListener('pointerdown', (e) => {
    if (!base || e.button !== 0) return;
    e.preventDefault();
    if (editingText) {
      finishText(true);
      return;
    }
    const before = pointerReach();
    const count = shapes.length;
    drag = null;
    draft = null;
    try {
      canvas.setPointerCapture(e.pointerId);
    } catch {
      // A pointer that is already gone cannot be captured; the drag still works inside the canvas.
    }
    focusStage();
    const p = imagePoint(e);

    if (tool === 'crop') {
      const q = clampToImage(p);
      // A click that does not drag keeps the area chosen before, so that a
      // double click can apply it.
      drag = { kind: 'crop', previous: crop, moved: false };
      crop = { x: q.x, y: q.y, w: 0, h: 0 };
      updateCropGroup();
      render();
      return;
    }

    if (selected) {
      const h = handleAt(selected, p);
      if (h) drag = { kind: 'handle', handle: h.id, original: clone(selected), moved: false };
      else if (hitShape(selected, p)) drag = { kind: 'move', last: p, moved: false };
      if (drag) return;
    }

    if (tool === 'select') {
      selected = topShapeAt(p);
      if (selected) drag = { kind: 'move', last: p, moved: false };
      updateControls();
      scheduleRender([...before, ...pointerReach()]);
      return;
    }

    if (tool === 'text') {
      const hit = topShapeAt(p);
      if (hit && hit.type === 'text') {
        startText(hit, false);
      } else {
        const st = styles.text;
        const size = st.size * unit;
        startText({ type: 'text', x: p.x, y: p.y - 0.6 * size, text: '', color: st.color, size, fill: st.fill }, true);
      }
      return;
    }

    if (tool === 'counter') {
      const n = shapes.reduce((m, s) => (s.type === 'counter' ? Math.max(m, s.n) : m), 0) + 1;
      const st = styles.counter;
      const rec = { type: 'counter', x: p.x, y: p.y, n, color: st.color, size: st.size * unit };
      shapes.push(rec);
      selected = rec;
      commit();
      updateControls();
      scheduleRender([...before, ...pointerReach()], count);
      return;
    }

    // The style bar follows at the release: changed now, its repaint would
    // join the canvas's into one large area.
    selected = null;
    draft = newDraft(p);
    scheduleRender([...before, ...pointerReach()]);
  });

  canvas.addEventListener('pointermove', (e) => {
    if (!base) return;
    const p = imagePoint(e);
    const before = pointerReach();
    if (draft) {
      updateDraft(p, e.shiftKey);
      scheduleRender([...before, ...pointerReach()]);
    } else if (drag && drag.kind === 'crop') {
      const q = clampToImage(p);
      crop.w = q.x - crop.x;
      crop.h = q.y - crop.y;
      drag.moved ||= crop.w !== 0 || crop.h !== 0;
      updateCropGroup();
      scheduleRender([]);
    } else if (drag && drag.kind === 'move' && selected) {
      const dx = p.x - drag.last.x;
      const dy = p.y - drag.last.y;
      if (dx || dy) {
        translate(selected, dx, dy);
        drag.last = p;
        drag.moved = true;
        scheduleRender([...before, ...pointerReach()], shapes.indexOf(selected));
      }
    } else if (drag && drag.kind === 'handle' && selected) {
      resizeTo(p, e.shiftKey);
      drag.moved = true;
      scheduleRender([...before, ...pointerReach()], shapes.indexOf(selected));
    } else if (!drag) {
      hoverCursor(p);
    }
  });

  function endPointer(e) {
    if (!base) return;
    const before = pointerReach();
    const count = shapes.length;
    if (draft) {
      updateDraft(imagePoint(e), e.shiftKey);
      finishDraft();
      // A kept draft is the last record now.
      scheduleRender([...before, ...pointerReach()], count);
      return;
    }
    const d = drag;
    drag = null;
    if (!d) return;
    if (d.kind === 'crop') {
      if (!d.moved && d.previous) {
        crop = d.previous;
        updateCropGroup();
      }
      render();
      return;
    }
    if (d.moved && selected) {
      normalizeBox(selected);
      commit();
      updateControls();
    }
    scheduleRender([...before, ...pointerReach()], selected ? shapes.indexOf(selected) : count);
  }
  canvas.addEventListener('pointerup', endPointer);
  canvas.addEventListener('pointercancel', endPointer);

  canvas.addEventListener('dblclick', (e) => {
    if (!base) return;
    const hit = topShapeAt(imagePoint(e));
    if (hit && hit.type === 'text') {
      if (editingText) finishText(true);
      startText(hit, false);
    } else if (tool === 'crop' && crop) {
      applyCrop();
    }
  });

  // A press on the empty stage around the image.
  stage.addEventListener('pointerdown', (e) => {
    if (!base || (e.target !== stage && e.target !== $('stage-inner'))) return;
    if (editingText) finishText(true);
    selected = null;
    updateControls();
    render();
  });

  stage.addEventListener('wheel', (e) => {
    if (!base || !(e.ctrlKey || e.metaKey)) return;
    e.preventDefault();
    setZoom(zoom * Math.exp(-0.0025 * e.deltaY), { x: e.clientX, y: e.clientY });
  }, { passive: false });

  // ---- the text field -----------------------------------------------------

  field.addEventListener('input', () => {
    positionTextInput();
  });
  field.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Escape') {
      e.preventDefault();
      finishText(false);
    } else if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) {
      e.preventDefault();
      finishText(true);
    }
  });
  // The style bar may change the text being typed, so focus moving there
  // keeps the edit; focus going anywhere else ends it.
  const inStyleBar = (el) => !!el && $('stylebar').contains(el);
  field.addEventListener('blur', (e) => {
    if (editingText && !inStyleBar(e.relatedTarget)) finishText(true);
  });
  $('stylebar').addEventListener('focusout', (e) => {
    if (editingText && e.relatedTarget !== field && !inStyleBar(e.relatedTarget)) finishText(true);
  });

  // ---- keyboard and menu --------------------------------------------------

  function deleteSelected() {
    if (!selected) return;
    shapes = shapes.filter((s) => s !== selected);
    selected = null;
    commit();
    updateControls();
    render();
  }

  function nudge(dx, dy) {
    translate(selected, dx * unit, dy * unit);
    commit();
    render();
  }

  const requestClose = () => api.window.current().close().catch(ignore);

  window.addEventListener('keydown', (e) => {
    if (editingText || !base || confirmOpen) return;
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    const mod = isMac ? e.metaKey : e.ctrlKey;
    if (mod) {
      if (e.altKey) return;
      const shift = e.shiftKey;
      let action = null;
      if (key === 'z') action = shift ? redo : undo;
      else if (key === 'y' && !isMac && !shift) action = redo;
      else if (key === 'c' && !shift) action = copyImage;
      else if (key === 's') action = shift ? saveImageAs : saveImage;
      else if (key === '=' || key === '+') action = () => stepZoom(1);
      else if (key === '-') action = () => stepZoom(-1);
      else if (key === '0') action = zoomFit;
      else if (key === '1') action = zoom100;
      else if (key === 'w' && !isMac && !shift) action = requestClose;
      if (action) {
        e.preventDefault();
        action();
      }
      return;
    }
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    // Keys typed into the size list or the colour picker stay theirs.
    const t = e.target;
    if (t instanceof HTMLSelectElement || t instanceof HTMLInputElement) return;
    if (key === 'Escape') {
      if (draft) {
        draft = null;
        updateControls();
        render();
      } else if (tool === 'crop' && crop) {
        cancelCrop();
      } else if (selected) {
        selected = null;
        updateControls();
        render();
      }
    } else if (key === 'Enter') {
      if (tool === 'crop') {
        e.preventDefault();
        applyCrop();
      }
    } else if (key === 'Delete' || key === 'Backspace') {
      if (selected) {
        e.preventDefault();
        deleteSelected();
      }
    } else if (key.startsWith('Arrow')) {
      if (!selected) return;
      e.preventDefault();
      const step = e.shiftKey ? 10 : 1;
      const dir = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] }[key];
      if (dir) nudge(dir[0] * step, dir[1] * step);
    } else if (!e.shiftKey && TOOL_KEYS[key]) {
      setTool(TOOL_KEYS[key]);
    }
  });

  const MENU = {
    copy: () => copyImage(),
    undo: () => undo(),
    redo: () => redo(),
    save: () => saveImage(),
    'save-as': () => saveImageAs(),
    'zoom-in': () => stepZoom(1),
    'zoom-out': () => stepZoom(-1),
    'zoom-fit': () => zoomFit(),
    'zoom-100': () => zoom100(),
  };
  window.__kvMenu = (action) => {
    if (confirmOpen || !base || !Object.hasOwn(MENU, action)) return;
    if (editingText && (action === 'copy' || action === 'undo' || action === 'redo')) {
      api.invoke('native_edit', { action }).catch(ignore);
      return;
    }
    MENU[action]();
  };

  document.addEventListener('copy', (e) => {
    if (editingText || !base || confirmOpen) return;
    e.preventDefault();
    copyImage();
  });

  // ---- outputs ------------------------------------------------------------

  function flatten() {
    const out = document.createElement('canvas');
    out.width = base.width;
    out.height = base.height;
    const c = out.getContext('2d');
    c.drawImage(base, 0, 0);
    for (const s of shapes) drawShape(c, s);
    return { bytes: c.getImageData(0, 0, out.width, out.height).data, width: out.width, height: out.height };
  }

  // Resolves with the reply and the id of the state that was sent.
  async function send(cmd, extraHeaders = {}) {
    finishText(true);
    const sent = currentId();
    const { bytes, width, height } = flatten();
    const body = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const reply = await api.invoke(cmd, body, { headers: { 'x-width': String(width), 'x-height': String(height), ...extraHeaders } });
    return { reply, sent };
  }

  async function run(action) {
    if (busy) return;
    busy = true;
    try {
      const done = await action();
      // Edits made while the output ran are not in what was sent.
      if (done && done.reply) {
        savedId = done.sent;
        toast(String(done.reply));
      }
    } catch (e) {
      toast(errorText(e), true);
    } finally {
      busy = false;
    }
  }

  function copyImage() {
    if (!base) return;
    const now = performance.now();
    if (now - lastCopy < COPY_GAP_MS) return;
    lastCopy = now;
    run(() => send('editor_copy'));
  }

  function saveImage() {
    if (!base) return;
    run(() => send('editor_save'));
  }

  function saveImageAs() {
    if (!base) return;
    run(async () => {
      const path = await api.invoke('editor_pick_path', { width: base.width, height: base.height });
      if (path === null || path === undefined || path === '') return null;
      return send('editor_write', { 'x-path': encodeURIComponent(path) });
    });
  }

  // ---- closing ------------------------------------------------------------

  const destroyWindow = () => api.window.current().destroy().catch(ignore);

  function showConfirm() {
    confirmOpen = true;
    $('confirm').classList.remove('hidden');
    $('app').inert = true;
    $('keep-editing').focus();
  }

  function hideConfirm() {
    confirmOpen = false;
    $('confirm').classList.add('hidden');
    $('app').inert = false;
    focusStage();
  }

  function onCloseRequested(e) {
    if (confirmOpen) {
      e.preventDefault();
      return;
    }
    // A text being typed counts as a change: end it first so it is not lost.
    if (editingText) finishText(true);
    if (!dirty()) return;
    e.preventDefault();
    showConfirm();
  }

  $('confirm').addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Escape') {
      e.preventDefault();
      hideConfirm();
    }
  });
  $('keep-editing').addEventListener('click', hideConfirm);
  $('close-anyway').addEventListener('click', destroyWindow);
  $('copy-close').addEventListener('click', () => {
    send('editor_copy').then(destroyWindow, (err) => {
      hideConfirm();
      toast(errorText(err), true);
    });
  });

  // ---- wiring -------------------------------------------------------------

  buildSwatches();
  for (const b of document.querySelectorAll('.tool')) b.addEventListener('click', () => setTool(b.dataset.tool));
  for (const b of document.querySelectorAll('.width-btn')) b.addEventListener('click', () => applyStyle({ width: Number(b.dataset.width) }));
  for (const b of document.querySelectorAll('.fill-btn')) b.addEventListener('click', () => applyStyle({ fill: b.dataset.fill }));
  $('picker-input').addEventListener('change', (e) => applyStyle({ color: e.target.value.toLowerCase() }));
  $('size').addEventListener('change', (e) => applyStyle({ size: Number(e.target.value) }));
  $('delete').addEventListener('click', deleteSelected);
  $('undo').addEventListener('click', undo);
  $('redo').addEventListener('click', redo);
  // A press there would take the focus from a text being typed, and the blur
  // keep it as a change before the click undoes one.
  for (const id of ['undo', 'redo']) {
    $(id).addEventListener('mousedown', (e) => {
      if (editingText) e.preventDefault();
    });
  }
  $('copy').addEventListener('click', copyImage);
  $('save').addEventListener('click', saveImage);
  $('save-as').addEventListener('click', saveImageAs);
  $('crop-apply').addEventListener('click', applyCrop);
  $('crop-cancel').addEventListener('click', () => {
    cancelCrop();
    setTool('select');
  });
  $('zoom-out').addEventListener('click', () => stepZoom(-1));
  $('zoom-in').addEventListener('click', () => stepZoom(1));
  $('zoom-pct').addEventListener('click', () => {
    if (!base) return;
    if (Math.abs(zoom - fitZoom()) < 0.000001) zoom100();
    else zoomFit();
  });
  // After a click on a bar control the shortcuts go on working.
  const giveFocusBack = () => {
    if (editingText) field.focus({ preventScroll: true });
    else focusStage();
  };
  for (const bar of document.querySelectorAll('.toolbar, .stylebar, .statusbar')) {
    bar.addEventListener('mouseup', (e) => {
      if (e.target.closest('button')) giveFocusBack();
    });
  }
  // The size list and the colour picker take their pick in a popup or a
  // dialog, after the release on them: a pick made with the mouse gives the
  // focus back; one made with keys leaves it there for the next key.
  for (const control of [$('size'), $('picker-input')]) {
    let byMouse = false;
    control.addEventListener('pointerdown', () => { byMouse = true; });
    control.addEventListener('keydown', () => { byMouse = false; });
    control.addEventListener('change', () => {
      if (byMouse) giveFocusBack();
      byMouse = false;
    });
  }
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(layout, 60);
  });
  api.window.current().onCloseRequested(onCloseRequested).catch(ignore);

  async function boot() {
    try {
      // Both asked at once: a window built ahead of its image gets both
      // answers the moment the image comes.
      const asked = api.invoke('editor_info');
      const pixels = api.invoke('editor_image');
      pixels.catch(ignore);
      info = await asked;
      unit = Number(info.scale) > 0 ? Number(info.scale) : 1;
      document.title = info.title;
      const raw = await pixels;
      let bytes;
      if (raw instanceof ArrayBuffer) bytes = new Uint8ClampedArray(raw);
      else if (ArrayBuffer.isView(raw)) bytes = new Uint8ClampedArray(raw.buffer, raw.byteOffset, raw.byteLength);
      else if (Array.isArray(raw)) bytes = Uint8ClampedArray.from(raw);
      else throw new Error('the image came in an unknown form');
      const image = new ImageData(bytes, info.width, info.height);
      const c = document.createElement('canvas');
      c.width = info.width;
      c.height = info.height;
      c.getContext('2d').putImageData(image, 0, 0);
      base = c;
      history = [{ id: nextEntryId++, base, shapes: [] }];
      hi = 0;
      savedId = history[0].id;
      updateHistoryButtons();
      let stored = null;
      try {
        stored = localStorage.getItem(TOOL_KEY);
      } catch {
        stored = null;
      }
      setTool(stored && stored !== 'crop' && Object.hasOwn(HINTS, stored) ? stored : 'rect');
      zoom = fitZoom();
      layout();
      focusStage();
    } catch (e) {
      base = null;
      toast(`Couldn't load the image: ${errorText(e)}`, true);
    }
  }
  boot();
})();
