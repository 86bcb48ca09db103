// WebKit repaints a canvas by the area drawn on it, and a whole frame of a
// large image costs far more than a pointer move may. So a press, move or
// release repaints only the canvas pixels it changed: they are put back
// from `under`, the image and the first records as a whole frame drew
// them, and what lies above them there is drawn again, each piece whole
// within the area so that its edges come out as in a whole frame.
// With no records `under` is the scaled image itself (`own` false).
const under = { canvas: null, own: false, base: null, scale: 0, image: 0, records: [] };

// A smoothed scale of a 4K image takes several frames, a copy of it a small
// part of one: below 100 % whole frames copy the image from `scaled`, drawn
// at high quality once per image and scale. The page's first frame (`quick`)
// draws the image straight at low quality instead, in a fraction of that
// time, so that the window shows it at once; the copy is made and the frame
// drawn again right after it.
const scaled = { canvas: null, base: null, scale: 0, made: 0, quick: false };

function scaledImage(scale) {
  const s = scaled;
  if (s.canvas && s.base === base && s.scale === scale && s.canvas.width === canvas.width &&
      s.canvas.height === canvas.height) return s.canvas;
  // `under` may be showing the old copy.
  const c = s.canvas && under.canvas !== s.canvas ? s.canvas : document.createElement('canvas');
  c.width = canvas.width;
  c.height = canvas.height;
  const sc = c.getContext('2d');
  sc.setTransform(scale, 0, 0, scale, 0, 0);
  sc.imageSmoothingEnabled = true;
  sc.imageSmoothingQuality = 'high';
  sc.drawImage(base, 0, 0);
  Object.assign(s, { canvas: c, base, scale, made: s.made + 1 });
  return c;
}

// The image alone, as a whole frame draws it, on a cleared canvas of the
// canvas's size; the transform is left mapping image pixels. True when it
// was the quick first frame's, which `under` must not keep.
function drawImageLayer(c, scale) {
  const quick = scaled.quick && scale < 1;
  scaled.quick = false;
  c.imageSmoothingEnabled = scale < 1;
  c.imageSmoothingQuality = quick ? 'low' : 'high';
  if (quick) {
    c.setTransform(scale, 0, 0, scale, 0, 0);
    c.drawImage(base, 0, 0);
    c.imageSmoothingQuality = 'high';
    requestAnimationFrame(() => setTimeout(render, 0));
  } else if (scale < 1) {
    c.setTransform(1, 0, 0, 1, 0, 0);
    c.drawImage(scaledImage(scale), 0, 0);
  } else {
    // No copy at 100 % and above: a kept one would only hold memory.
    Object.assign(scaled, { canvas: null, base: null });
    c.setTransform(scale, 0, 0, scale, 0, 0);
    c.drawImage(base, 0, 0);
  }
  c.setTransform(scale, 0, 0, scale, 0, 0);
  return quick;
}

// Which copy of the scaled image a layer drawn now shows (0 at 100 % and above).
const imageMade = (scale) => (scale < 1 ? scaled.made : 0);

// How many records `under` holds as they are now; -1 when it is stale.
function underHolds(scale) {
  const u = under;
  if (!u.canvas || u.base !== base || u.scale !== scale || u.image !== imageMade(scale) ||
      u.canvas.width !== canvas.width || u.canvas.height !== canvas.height || u.records.length > shapes.length) return -1;
  for (let i = 0; i < u.records.length; i++) if (u.records[i] !== JSON.stringify(shapes[i])) return -1;
  return u.records.length;
}

// A canvas of `under`'s own, to draw on.
function ownUnder() {
  if (!under.own) {
    under.canvas = document.createElement('canvas');
    under.own = true;
  }
  const c = under.canvas;
  c.width = canvas.width;
  c.height = canvas.height;
  return c;
}

// After a whole frame's records, before the draft and the marks.
function keepUnder(scale) {
  if (underHolds(scale) === shapes.length) return;
  const fields = { base, scale, image: imageMade(scale), records: shapes.map((s) => JSON.stringify(s)) };
  if (!shapes.length && scale < 1) {
    // The frame so far is the scaled image: no copy.
    Object.assign(under, { canvas: scaled.canvas, own: false }, fields);
    return;
  }
  ownUnder().getContext('2d').drawImage(canvas, 0, 0);
  Object.assign(under, fields);
}

// `under` holding the image and exactly the first `count` records.
function underUpTo(count, scale) {
  let held = underHolds(scale);
  if (held === count) return;
  if (held < 0 || held > count || !under.own) {
    const c = ownUnder();
    drawImageLayer(c.getContext('2d'), scale);
    Object.assign(under, { base, scale, image: imageMade(scale), records: [] });
    held = 0;
  }
  const uc = under.canvas.getContext('2d');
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
