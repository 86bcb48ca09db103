// Which shape or handle lies under a point, with a reach of a few screen
// pixels at the given zoom.

function hitShape(s, p, zoom) {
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

function handleAt(s, p, zoom) {
  const reach = 7 / zoom;
  return handles(s).find((h) => Math.abs(p.x - h.x) <= reach && Math.abs(p.y - h.y) <= reach) || null;
}
