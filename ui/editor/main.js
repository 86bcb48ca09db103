// The controls wired up, and the image asked for once the page is there.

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
    history.reset({ base, shapes: [] });
    updateHistoryButtons();
    let stored = null;
    try {
      stored = localStorage.getItem(TOOL_KEY);
    } catch {
      stored = null;
    }
    setTool(stored && stored !== 'crop' && Object.hasOwn(HINTS, stored) ? stored : 'rect');
    zoom = fitZoom();
    scaled.quick = true;
    layout();
    focusStage();
  } catch (e) {
    base = null;
    toast(`Couldn't load the image: ${errorText(e)}`, true);
  }
}
boot();
