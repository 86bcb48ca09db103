// Test builds' frame probe, injected into editor pages only when the program
// runs with KORVENDAL_TEST_FRAME_PROBE set (bench/editor_bench): tells the
// program when a page canvas first takes an image and the frame after it has
// been drawn, and the frame times of each pointer drag.
(() => {
  'use strict';
  const label = typeof window.__KV_WINDOW_LABEL__ === 'string' ? window.__KV_WINDOW_LABEL__ : '';
  if (!label.startsWith('editor-')) return;
  const mark = (name, detail) => {
    const k = window.korvendal;
    if (k) k.invoke('test_mark', { name, detail: detail ?? '' }).catch(() => {});
  };

  // The first canvas of the document that takes a size: the page draws the
  // image on it in the same task, so the next frame shows the image.
  let seen = false;
  const watch = new MutationObserver((records) => {
    if (seen) return;
    for (const r of records) {
      if (r.target.tagName !== 'CANVAS' || r.target.width < 2) continue;
      seen = true;
      watch.disconnect();
      mark('drawn');
      requestAnimationFrame(() => mark('shown'));
      return;
    }
  });
  const start = () => watch.observe(document, { attributes: true, subtree: true, attributeFilter: ['width'] });
  start();

  // Frame times while a button is held, and up to the first frame after its
  // release: one requestAnimationFrame after the other, each stamped; what
  // the page does on a frame delays the next.
  let stamps = null;
  let moves = 0;
  let held = false;
  const tick = (t) => {
    if (!stamps) return;
    stamps.push(t);
    if (held) return requestAnimationFrame(tick);
    const gaps = stamps.slice(1).map((v, i) => (v - stamps[i]).toFixed(2));
    stamps = null;
    mark('drag-frames', `${moves} ${gaps.join(',')}`);
  };
  window.addEventListener('pointerdown', (e) => {
    if (stamps) return;
    stamps = [e.timeStamp];
    moves = 0;
    held = true;
    requestAnimationFrame(tick);
  }, true);
  window.addEventListener('pointermove', () => { if (held) moves++; }, true);
  window.addEventListener('pointerup', () => { held = false; }, true);
})();
