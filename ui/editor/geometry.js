// Shapes as plain records in image pixels: their boxes, handles, moves and
// Shift snapping. Reads nothing of the page but textMetrics for text.

const BOX_TYPES = new Set(['rect', 'ellipse', 'highlight', 'blur']);
const LINE_TYPES = new Set(['arrow', 'line']);

const clamp = (v, lo, hi2) => Math.min(hi2, Math.max(lo, v));



function norm(s) {
  return { x: Math.min(s.x, s.x + s.w), y: Math.min(s.y, s.y + s.h), w: Math.abs(s.w), h: Math.abs(s.h) };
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
