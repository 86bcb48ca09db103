// Shortcuts and the native menu's commands.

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
