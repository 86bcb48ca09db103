// The capture overlay. The window is transparent over the frozen screen, so
// the page paints only the dim layer, the selection with its size, crosshair
// guides, a hint and the confirmation. The native side calls __kvShow before
// the overlay appears and __kvReset when the capture ends.
(() => {
  'use strict';

  const DIM = 'rgba(0, 0, 0, 0.42)';
  // Never fully clear: a fully transparent area would let clicks through to
  // the windows below.
  const HOLE = 'rgba(0, 0, 0, 0.004)';
  const OUTLINE = 'rgba(255, 255, 255, 0.95)';
  const GUIDE = 'rgba(255, 255, 255, 0.55)';
  const LABEL_BOX = 'rgba(20, 20, 24, 0.85)';
  const LABEL_FONT = "12px -apple-system, 'Segoe UI', system-ui, sans-serif";
  const HINT_MS = 2200;
  const DONE_MS = 650;
  const FAILED_MS = 1800;
  // Smaller than this in device pixels on either side, a drag counts as a click.
  const MIN_SIDE = 4;
  // The side of the canvas the first drawings are made on at load.
  const WARM_SIDE = 64;

  const canvas = document.getElementById('cv');
  const ctx = canvas.getContext('2d');
  const hint = document.getElementById('hint');
  const toast = document.getElementById('toast');

  let vw = 0;
  let vh = 0;
  let dpr = 1;
  let anchor = null;
  let cursor = null;
  let dragging = false;
  let finished = false;
  let live = false;
  let framePending = false;
  let hintTimer = null;
  // Counts shows and resets, so that a reply or a timer of an earlier showing
  // never acts on a later one.
  let session = 0;
  let shownFor = null; // the native side's number of the capture shown

  const ratio = () => window.devicePixelRatio || 1;

  // While no capture shows, the canvas holds a single pixel: a screen-sized
  // one would keep a screen's worth of memory for as long as the program runs.
  let warming = false;
  const sideOf = (v) => (warming ? WARM_SIDE : live ? Math.round(v * dpr) : 1);

  function resize() {
    dpr = ratio();
    vw = window.innerWidth;
    vh = window.innerHeight;
    canvas.width = sideOf(vw);
    canvas.height = sideOf(vh);
    canvas.style.width = vw + 'px';
    canvas.style.height = vh + 'px';
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  }

  // The viewport may have changed size since the last frame was drawn (the
  // first map of a window sizes it): points are clamped to the current one.
  function syncViewport() {
    if (ratio() !== dpr || window.innerWidth !== vw || window.innerHeight !== vh || canvas.width !== sideOf(vw))
      resize();
  }

  function clampPt(e) {
    return {
      x: Math.min(Math.max(e.clientX, 0), vw),
      y: Math.min(Math.max(e.clientY, 0), vh),
    };
  }

  // The pointer reaches the last point of a row or column but never its far
  // edge: a drag that ends on it takes it in, so the whole display can be
  // selected. (Pointer positions come in whole points.)
  const farEdge = (v, extent) => (v >= extent - 1 ? extent : v);

  function selection() {
    if (!anchor || !cursor) return null;
    const x = Math.min(anchor.x, cursor.x);
    const y = Math.min(anchor.y, cursor.y);
    return {
      x,
      y,
      w: farEdge(Math.max(anchor.x, cursor.x), vw) - x,
      h: farEdge(Math.max(anchor.y, cursor.y), vh) - y,
    };
  }

  function scheduleDraw() {
    if (framePending) return;
    framePending = true;
    requestAnimationFrame(() => {
      framePending = false;
      draw();
    });
  }

  function drawSizeLabel(sel) {
    const text = `${Math.round(sel.w * dpr)} × ${Math.round(sel.h * dpr)}`;
    ctx.font = LABEL_FONT;
    const bw = ctx.measureText(text).width + 14;
    const bh = 22;
    const bx = Math.max(4, Math.min(sel.x + sel.w / 2 - bw / 2, vw - bw - 4));
    let by = sel.y + sel.h + 10;
    if (by + 26 > vh) by = sel.y - 32;
    if (by < 4) by = sel.y + 8;
    ctx.fillStyle = LABEL_BOX;
    ctx.fillRect(bx, by, bw, bh);
    ctx.fillStyle = '#fff';
    ctx.fillText(text, bx + 7, by + 15);
  }

  function drawGuides(p) {
    const gx = Math.round(p.x) + 0.5;
    const gy = Math.round(p.y) + 0.5;
    ctx.save();
    ctx.strokeStyle = GUIDE;
    ctx.lineWidth = 1;
    ctx.setLineDash([4, 4]);
    ctx.beginPath();
    ctx.moveTo(gx, 0);
    ctx.lineTo(gx, vh);
    ctx.moveTo(0, gy);
    ctx.lineTo(vw, gy);
    ctx.stroke();
    ctx.restore();
  }

  function draw() {
    syncViewport();
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.restore();
    if (!live || finished) return;

    ctx.fillStyle = DIM;
    ctx.fillRect(0, 0, vw, vh);
    const sel = selection();
    if (dragging && sel && sel.w > 0 && sel.h > 0) {
      ctx.clearRect(sel.x, sel.y, sel.w, sel.h);
      ctx.fillStyle = HOLE;
      ctx.fillRect(sel.x, sel.y, sel.w, sel.h);
      ctx.strokeStyle = OUTLINE;
      ctx.lineWidth = 1;
      ctx.strokeRect(Math.round(sel.x) + 0.5, Math.round(sel.y) + 0.5, Math.round(sel.w), Math.round(sel.h));
      drawSizeLabel(sel);
    } else if (cursor) {
      drawGuides(cursor);
    }
  }

  function showToast(text) {
    toast.textContent = text;
    toast.classList.add('show');
  }

  function removeToast() {
    toast.classList.remove('show');
    toast.textContent = '';
  }

  function stopHintTimer() {
    if (hintTimer !== null) clearTimeout(hintTimer);
    hintTimer = null;
  }

  // Forgets the selection and any reply, for a new showing or the end of one.
  function startOver(isLive) {
    session++;
    live = isLive;
    anchor = null;
    cursor = null;
    dragging = false;
    finished = false;
    stopHintTimer();
    removeToast();
  }

  function show(capture) {
    document.body.classList.remove('away');
    startOver(true);
    shownFor = Number.isSafeInteger(capture) ? capture : null;
    hint.classList.remove('hidden');
    hintTimer = setTimeout(() => {
      hintTimer = null;
      hint.classList.add('hidden');
    }, HINT_MS);
    resize();
    draw();
    // Tells the native side that the page shows the capture.
    return true;
  }

  // Put away at once, with no fade: the window is already off the screen,
  // where each frame of a fade would still cost a whole window's paint.
  function reset() {
    document.body.classList.add('away');
    startOver(false);
    hint.classList.add('hidden');
    draw();
  }

  function cancel() {
    Promise.resolve()
      .then(() => window.korvendal.invoke('cancel_capture'))
      .catch(() => {});
  }

  const stillLive = (token) => live && token === session;

  function cancelLater(token, ms) {
    setTimeout(() => {
      if (stillLive(token)) cancel();
    }, ms);
  }

  function finish(sel) {
    finished = true;
    draw();
    const token = session;
    Promise.resolve()
      .then(() => {
        const args = { x: sel.x, y: sel.y, w: sel.w, h: sel.h, vw, vh };
        // Which showing this was: a call still on its way when the capture
        // ended must not be taken for the next one's.
        if (shownFor !== null) args.capture = shownFor;
        return window.korvendal.invoke('finish_capture', args);
      })
      .then(
        (reply) => {
          if (!stillLive(token)) return;
          const result = reply || {};
          // A failed output shows as long as an error, before an editor takes over.
          if (result.failed) {
            showToast(result.message || 'Done');
            return cancelLater(token, FAILED_MS);
          }
          if (result.editor || !result.toast) return cancel();
          showToast(result.message || 'Done');
          cancelLater(token, DONE_MS);
        },
        (err) => {
          if (!stillLive(token)) return;
          showToast(`Failed: ${err}`);
          cancelLater(token, FAILED_MS);
        },
      );
  }

  const accepting = () => live && !finished;

  canvas.addEventListener('pointerdown', (e) => {
    if (!accepting()) return;
    if (e.button === 2) return cancel();
    if (e.button !== 0) return;
    e.preventDefault();
    syncViewport();
    try {
      canvas.setPointerCapture(e.pointerId);
    } catch (_) {
      // The drag still works inside the window.
    }
    anchor = clampPt(e);
    cursor = { ...anchor };
    dragging = true;
    hint.classList.add('hidden');
    scheduleDraw();
  });

  window.addEventListener('pointermove', (e) => {
    if (!accepting()) return;
    // A button pressed while another is held comes as a move, not a press.
    if (e.button === 2 && e.buttons & 2) {
      dragging = false;
      anchor = null;
      return cancel();
    }
    cursor = clampPt(e);
    scheduleDraw();
  });

  window.addEventListener('pointerup', (e) => {
    if (!accepting() || e.button !== 0 || !dragging) return;
    syncViewport();
    try {
      canvas.releasePointerCapture(e.pointerId);
    } catch (_) {
      // Capture may already be gone.
    }
    cursor = clampPt(e);
    const sel = selection();
    dragging = false;
    anchor = null;
    if (!sel || sel.w * dpr < MIN_SIDE || sel.h * dpr < MIN_SIDE) {
      scheduleDraw();
      return;
    }
    finish(sel);
  });

  window.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    cancel();
  });

  // Only a real right-button press cancels; a context-menu event alone (a
  // Control+click on some systems) does nothing.
  window.addEventListener('contextmenu', (e) => e.preventDefault());
  window.addEventListener('dragstart', (e) => e.preventDefault());
  window.addEventListener('selectstart', (e) => e.preventDefault());
  window.addEventListener('resize', () => {
    resize();
    draw();
  });

  window.__kvShow = show;
  window.__kvReset = reset;

  // The first drawing of each kind costs the most (the renderer prepares its
  // programs for it): seconds on a busy machine that renders in software. It
  // is done once while the page loads, so that a capture's first input is not
  // queued behind it; reading a pixel back makes each drawing happen now.
  function warmUp() {
    warming = true;
    live = true;
    anchor = { x: 8, y: 8 };
    cursor = { x: 120, y: 60 };
    for (const drag of [true, false]) {
      dragging = drag;
      draw();
      ctx.getImageData(0, 0, 1, 1);
    }
    warming = false;
    startOver(false);
    draw();
  }

  warmUp();
})();
