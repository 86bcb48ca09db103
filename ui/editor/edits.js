// The history as the page uses it (undo, redo, the buttons), and the crop.

function updateHistoryButtons() {
  $('undo').disabled = !history.canUndo();
  $('redo').disabled = !history.canRedo();
}

function commit() {
  history.commit({ base, shapes: clone(shapes) });
  updateHistoryButtons();
}

function restore(entry) {
  const sizeChanged = entry.base.width !== base.width || entry.base.height !== base.height;
  base = entry.base;
  shapes = clone(entry.shapes);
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
  const entry = history.undo();
  if (entry) restore(entry);
}
// A redo over a text being typed would lose the typing or, kept first,
// the redo entries: the typing goes on, as the keys in the field leave
// the history alone too.
function redo() {
  if (editingText) return;
  const entry = history.redo();
  if (entry) restore(entry);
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
