// The update window: follows the update status and acts through the update commands.
(() => {
  'use strict';
  const api = window.korvendal;
  const $ = (id) => document.getElementById(id);
  const BYLINE = 'Korvendal by korvendal.dev';
  const views = ['view-available', 'view-progress', 'view-message'];
  const ignore = () => {};
  let progressShowing = false;

  function show(view) {
    for (const v of views) $(v).classList.toggle('hidden', v !== view);
    progressShowing = view === 'view-progress';
  }

  // Bytes as MB with exactly one decimal.
  const mb = (bytes) => (bytes / 1048576).toFixed(1);

  function renderProgress(s) {
    const installing = s.state === 'installing';
    $('progress-title').textContent = installing ? 'Installing…' : 'Downloading update…';
    const hasTotal = s.total !== null && s.total !== undefined;
    const percent = hasTotal && s.total !== 0 ? Math.min(100, (s.downloaded / s.total) * 100) : null;
    const moving = installing || percent === null;
    $('bar').classList.toggle('indeterminate', moving);
    $('bar-fill').style.width = moving ? '' : `${percent}%`;
    if (installing) $('progress-text').textContent = '';
    else if (hasTotal) $('progress-text').textContent = `${mb(s.downloaded)} of ${mb(s.total)} MB`;
    else $('progress-text').textContent = `${mb(s.downloaded)} MB`;
  }

  function message(text, isError, retry) {
    show('view-message');
    $('message').textContent = text;
    $('message').classList.toggle('error', isError);
    $('retry').classList.toggle('hidden', !retry);
  }

  function render(s) {
    if (!s || typeof s !== 'object') return;
    switch (s.state) {
      case 'available':
        $('title').textContent = `Korvendal ${s.version} is available`;
        $('subtitle').textContent = `You have version ${s.current}.` + (s.date ? ` Released ${s.date}.` : '');
        $('notes').textContent = s.notes ? s.notes : 'Bug fixes and improvements.';
        show('view-available');
        break;
      case 'downloading':
      case 'installing':
        $('title').textContent = `Updating to ${s.version ? s.version : 'the latest version'}`;
        $('subtitle').textContent = BYLINE;
        show('view-progress');
        renderProgress(s);
        break;
      case 'up-to-date':
        $('title').textContent = "You're up to date";
        $('subtitle').textContent = BYLINE;
        message(`Version ${s.current} is the latest version.`, false, false);
        break;
      case 'error':
        $('title').textContent = 'Update problem';
        $('subtitle').textContent = `You have version ${s.current}.`;
        message(s.message ? s.message : 'Something went wrong.', true, true);
        break;
      default:
        $('title').textContent = 'Checking for updates…';
        $('subtitle').textContent = BYLINE;
        message('Contacting the update server…', false, false);
    }
  }

  const close = () => api.window.current().close().catch(ignore);

  $('install').addEventListener('click', () => {
    $('install').disabled = true;
    api.invoke('update_install').catch(() => {
      $('install').disabled = false;
    });
  });
  $('later').addEventListener('click', close);
  $('ok').addEventListener('click', close);
  $('skip').addEventListener('click', () => {
    api.invoke('update_skip').catch(ignore).then(close);
  });
  $('retry').addEventListener('click', () => {
    api.invoke('update_check').then(render, ignore);
  });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    if (!progressShowing) close();
  });
  api.window
    .current()
    .onCloseRequested((e) => {
      if (progressShowing) e.preventDefault();
    })
    .catch(ignore);

  api.event.listen('update-status', (e) => render(e.payload)).catch(ignore);
  api.invoke('update_status').then(render, ignore);
})();
