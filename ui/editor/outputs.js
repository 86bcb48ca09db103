// The image with its records sent to the native side (copy, save, save as),
// and closing with unsaved changes.

function flatten() {
  const out = document.createElement('canvas');
  out.width = base.width;
  out.height = base.height;
  const c = out.getContext('2d');
  c.drawImage(base, 0, 0);
  for (const s of shapes) drawShape(c, s);
  return { bytes: c.getImageData(0, 0, out.width, out.height).data, width: out.width, height: out.height };
}

// Resolves with the reply and the id of the state that was sent.
async function send(cmd, extraHeaders = {}) {
  finishText(true);
  const sent = history.currentId();
  const { bytes, width, height } = flatten();
  const body = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const reply = await api.invoke(cmd, body, { headers: { 'x-width': String(width), 'x-height': String(height), ...extraHeaders } });
  return { reply, sent };
}

async function run(action) {
  if (busy) return;
  busy = true;
  try {
    const done = await action();
    // Edits made while the output ran are not in what was sent.
    if (done && done.reply) {
      history.markSaved(done.sent);
      toast(String(done.reply));
    }
  } catch (e) {
    toast(errorText(e), true);
  } finally {
    busy = false;
  }
}

function copyImage() {
  if (!base) return;
  const now = performance.now();
  if (now - lastCopy < COPY_GAP_MS) return;
  lastCopy = now;
  run(() => send('editor_copy'));
}

function saveImage() {
  if (!base) return;
  run(() => send('editor_save'));
}

function saveImageAs() {
  if (!base) return;
  run(async () => {
    const path = await api.invoke('editor_pick_path', { width: base.width, height: base.height });
    if (path === null || path === undefined || path === '') return null;
    return send('editor_write', { 'x-path': encodeURIComponent(path) });
  });
}

// ---- closing ------------------------------------------------------------

const destroyWindow = () => api.window.current().destroy().catch(ignore);

function showConfirm() {
  confirmOpen = true;
  $('confirm').classList.remove('hidden');
  $('app').inert = true;
  $('keep-editing').focus();
}

function hideConfirm() {
  confirmOpen = false;
  $('confirm').classList.add('hidden');
  $('app').inert = false;
  focusStage();
}

function onCloseRequested(e) {
  if (confirmOpen) {
    e.preventDefault();
    return;
  }
  // A text being typed counts as a change: end it first so it is not lost.
  if (editingText) finishText(true);
  if (!history.dirty()) return;
  e.preventDefault();
  showConfirm();
}

$('confirm').addEventListener('keydown', (e) => {
  e.stopPropagation();
  if (e.key === 'Escape') {
    e.preventDefault();
    hideConfirm();
  }
});
$('keep-editing').addEventListener('click', hideConfirm);
$('close-anyway').addEventListener('click', destroyWindow);
$('copy-close').addEventListener('click', () => {
  send('editor_copy').then(destroyWindow, (err) => {
    hideConfirm();
    toast(errorText(err), true);
  });
});
