// Drawing records on a canvas whose transform maps image pixels, and the whole frame.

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
  const quick = drawImageLayer(ctx, scale);
  const hidden = editingText ? editingText.shape : null;
  for (const s of shapes) if (s !== hidden) drawShape(ctx, s);
  if (!hidden && !quick) keepUnder(scale);
  if (draft) drawShape(ctx, draft);
  if (crop) drawCropShade(ctx);
  if (selected && !editingText) drawSelection(ctx, selected);
}
