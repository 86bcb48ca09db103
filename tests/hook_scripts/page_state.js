// Test builds' page watcher, injected into every page when the environment
// sets KORVENDAL_TEST_PAGE_STATE: each key the page receives, where its
// keyboard focus goes, whether the shortcut field is recording and each
// confirmation an overlay shows reach the program's standard error, one
// numbered line each, so end-to-end scripts read the page's own state
// instead of its pixels.
(() => {
  'use strict';
  const k = window.korvendal;
  if (!k) return;
  let seq = 0;
  const tell = (text) => k.invoke('test_page_state', { text: `${++seq} ${text}` }).catch(() => {});
  const name = (el) => {
    if (!el || !el.tagName) return 'none';
    if (el.id) return `#${el.id}`;
    if (el.dataset && el.dataset.tab) return `tab:${el.dataset.tab}`;
    return el.tagName.toLowerCase();
  };
  // Ahead of every listener of the page, which may stop a key from going on.
  window.addEventListener('keydown', (e) => tell(`key ${e.code} ${e.key}`), true);
  document.addEventListener('focusin', (e) => tell(`focus ${name(e.target)}`), true);
  document.addEventListener('DOMContentLoaded', () => {
    const toast = document.getElementById('toast');
    if (toast) {
      new MutationObserver(() => {
        if (toast.classList.contains('show')) tell(`toast ${toast.textContent}`);
      }).observe(toast, { attributes: true, attributeFilter: ['class'] });
    }
  });
  document.addEventListener('DOMContentLoaded', () => {
    const button = document.getElementById('record-btn');
    if (!button) return;
    const recording = () => button.classList.contains('recording');
    let was = recording();
    new MutationObserver(() => {
      if (recording() === was) return;
      was = recording();
      tell(`recording ${was ? 'on' : 'off'}`);
    }).observe(button, { attributes: true, attributeFilter: ['class'] });
  });
})();
