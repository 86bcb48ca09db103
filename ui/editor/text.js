// Text: its measure, and the field a text is typed in over the canvas.

function textMetrics(s) {
  measureCtx.font = `600 ${s.size}px ${FONT}`;
  const lines = (s.text === '' ? ' ' : s.text).split('\n');
  let w = 1;
  for (const line of lines) w = Math.max(w, measureCtx.measureText(line).width);
  const lh = s.size * 1.25;
  const pad = s.fill === 'none' ? 0 : s.size * 0.35;
  return { lines, w, lh, h: lines.length * lh, pad };
}


function startText(shape, isNew) {
  editingText = { shape, isNew, original: isNew ? null : clone(shape) };
  selected = null;
  field.value = shape.text;
  field.classList.remove('hidden');
  positionTextInput();
  updateControls();
  render();
  requestAnimationFrame(() => {
    if (!editingText || editingText.shape !== shape) return;
    field.focus({ preventScroll: true });
    const end = field.value.length;
    field.setSelectionRange(end, end);
  });
}

function positionTextInput() {
  if (!editingText) return;
  const s = editingText.shape;
  s.text = field.value;
  const m = textMetrics(s);
  field.style.left = `${s.x * zoom - 2}px`;
  field.style.top = `${s.y * zoom - 1}px`;
  field.style.fontSize = `${s.size * zoom}px`;
  field.style.color = textFillColor(s);
  field.style.background = s.fill === 'solid' ? s.color : s.fill === 'soft' ? 'rgba(255,255,255,0.94)' : 'rgba(255,255,255,0.04)';
  field.style.width = `${Math.max(40, m.w * zoom + 0.8 * s.size * zoom)}px`;
  field.style.height = `${m.h * zoom + 2}px`;
}

function finishText(keep) {
  const ed = editingText;
  if (!ed) return;
  editingText = null;
  field.classList.add('hidden');
  const text = field.value.replace(/\s+$/u, '');
  const s = ed.shape;
  if (!keep) {
    if (!ed.isNew) {
      for (const k of Object.keys(s)) if (!(k in ed.original)) delete s[k];
      Object.assign(s, ed.original);
    }
  } else if (text === '') {
    if (!ed.isNew) {
      shapes = shapes.filter((x) => x !== s);
      commit();
    }
  } else {
    s.text = text;
    const o = ed.original;
    if (ed.isNew) {
      shapes.push(s);
      commit();
    } else if (o.text !== s.text || o.size !== s.size || o.color !== s.color || o.fill !== s.fill) {
      commit();
    }
    selected = s;
  }
  focusStage();
  updateControls();
  render();
}
