// The zoom, and the canvas laid out at it.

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
