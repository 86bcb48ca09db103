// The pointer on the canvas and the stage, and the text field's keys and focus.

function topShapeAt(p) {
  for (let i = shapes.length - 1; i >= 0; i--) if (hitShape(shapes[i], p, zoom)) return shapes[i];
  return null;
}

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
    const h = handleAt(selected, p, zoom);
    if (h) cursor = h.id === 'nw' || h.id === 'se' ? 'nwse-resize' : h.id === 'ne' || h.id === 'sw' ? 'nesw-resize' : 'move';
    else if (hitShape(selected, p, zoom)) cursor = 'move';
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
    const h = handleAt(selected, p, zoom);
    if (h) drag = { kind: 'handle', handle: h.id, original: clone(selected), moved: false };
    else if (hitShape(selected, p, zoom)) drag = { kind: 'move', last: p, moved: false };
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
