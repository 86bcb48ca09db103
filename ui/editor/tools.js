// The tool, the style bar and what it changes, and the toasts.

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
  // The image's sums take several frames at 4K: made now, they are there
  // before the first drag instead of holding up its first frame.
  if (tool === 'blur') setTimeout(() => base && tool === 'blur' && imageSums(), 0);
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
