// The settings page: shows the live settings, saves every change at once as
// the whole record, records a new capture shortcut and shows the update row.
(() => {
  'use strict';

  const api = window.korvendal;
  const $ = (id) => document.getElementById(id);

  const KEY_NAMES = {
    Backquote: '`',
    Minus: '-',
    Equal: '=',
    BracketLeft: '[',
    BracketRight: ']',
    Backslash: '\\',
    Semicolon: ';',
    Quote: "'",
    Comma: ',',
    Period: '.',
    Slash: '/',
    Space: 'Space',
    PrintScreen: 'PrtSc',
    Escape: 'Esc',
    Enter: 'Enter',
    Tab: 'Tab',
    Backspace: '⌫',
    ArrowUp: '↑',
    ArrowDown: '↓',
    ArrowLeft: '←',
    ArrowRight: '→',
  };

  // Switches and check boxes, each saving one field of the record.
  const TOGGLES = [
    ['show-toast', 'show_toast'],
    ['autostart', 'autostart'],
    ['show-tray', 'show_tray_icon'],
    ['dest-copy', 'copy_to_clipboard'],
    ['dest-save', 'save_enabled'],
    ['dest-editor', 'open_editor'],
    ['editor-toggle', 'open_editor'],
    ['auto-updates', 'auto_check_updates'],
  ];

  // Off macOS, keys are named as the desktop's menus name them.
  const GTK_KEY_NAMES = {
    ...KEY_NAMES,
    Backslash: 'Backslash',
    PrintScreen: 'Print',
    Escape: 'Escape',
    Enter: 'Return',
    Backspace: 'BackSpace',
    ArrowUp: 'Up',
    ArrowDown: 'Down',
    ArrowLeft: 'Left',
    ArrowRight: 'Right',
    PageUp: 'Page Up',
    PageDown: 'Page Down',
  };

  const DEFAULT_SHORTCUT = 'Control+Backquote';
  const MODIFIER_ERROR = 'Add a modifier key (Ctrl, ⌥/Alt, ⇧ or ⌘)';
  const GTK_MODIFIER_ERROR = 'Add a modifier key (Ctrl, Alt, Shift or Super)';
  const GTK_RECORD_NOTE = 'Press the new shortcut now (include Ctrl, Alt, Shift or Super). Esc cancels.';

  let settings = {};
  let isMac = false;
  let recording = false;
  let saveChain = Promise.resolve();
  let statusTimer = null;
  let patternTimer = null;
  let previewSeq = 0;

  const pattern = $('pattern');
  const formatOptions = Array.from(document.querySelectorAll('.seg[data-format]'));

  // --- tabs -----------------------------------------------------------------

  function showTab(name) {
    name = String(name);
    const panel = document.getElementById('tab-' + name);
    if (!panel || !panel.classList.contains('panel')) name = 'general';
    for (const button of document.querySelectorAll('.tab[data-tab]'))
      button.setAttribute('aria-selected', String(button.dataset.tab === name));
    for (const p of document.querySelectorAll('.panel')) p.classList.toggle('hidden', p.id !== 'tab-' + name);
  }
  window.__kvTab = showTab;

  // --- status line ----------------------------------------------------------

  function flash(text, error = false) {
    const line = $('status');
    line.textContent = text;
    line.classList.toggle('err', Boolean(error));
    clearTimeout(statusTimer);
    statusTimer = setTimeout(() => {
      line.textContent = '';
      line.classList.remove('err');
    }, error ? 5000 : 2200);
  }

  // --- showing the record ---------------------------------------------------

  function render() {
    $('shortcut-display').textContent = prettyAccel(settings.shortcut ?? '');
    for (const [id, field] of TOGGLES) $(id).checked = Boolean(settings[field]);
    const dir = $('save-dir');
    dir.value = settings.save_dir ?? '';
    dir.title = settings.save_dir ?? '';
    // Text being typed is never overwritten.
    if (document.activeElement !== pattern) pattern.value = settings.filename_pattern ?? '';
    for (const option of formatOptions)
      option.setAttribute('aria-checked', String(option.dataset.format === settings.image_format));
    $('quality').value = String(settings.jpeg_quality);
    $('quality-value').textContent = String(settings.jpeg_quality);
    $('quality-row').classList.toggle('hidden', settings.image_format !== 'jpg');
    updatePreview();
  }

  // Only the answer to the latest edit is shown; an older one arriving late is dropped.
  async function updatePreview() {
    const seq = ++previewSeq;
    let name = '';
    try {
      name = await api.invoke('preview_file_name', { pattern: pattern.value, format: settings.image_format });
    } catch {
      name = '';
    }
    if (seq === previewSeq) $('pattern-preview').textContent = typeof name === 'string' ? name : '';
  }

  // --- saving ---------------------------------------------------------------

  // Saves run one after another, each from the reply of the one before.
  function apply(patch) {
    const run = () => applyNow(patch);
    saveChain = saveChain.then(run, run);
    return saveChain;
  }

  async function applyNow(patch) {
    const record = { ...settings, ...patch };
    try {
      const reply = await api.invoke('save_settings', { settings: record });
      settings = reply;
      const kept = patch.copy_to_clipboard === false && reply.copy_to_clipboard === true;
      $('dest-warning').classList.toggle('hidden', !kept);
      render();
      flash('Saved');
    } catch (e) {
      flash(String(e), true);
      render();
    }
  }

  // --- shortcut recording ---------------------------------------------------

  const MAC_MODIFIERS = { Control: '⌃', Ctrl: '⌃', Cmd: '⌘', Command: '⌘', Super: '⌘', Meta: '⌘', Alt: '⌥', Option: '⌥', Shift: '⇧' };
  // "Cmd" stands for Control in the stored form on this desktop.
  const GTK_MODIFIERS = {
    Control: 'Ctrl', Ctrl: 'Ctrl', Cmd: 'Ctrl', Command: 'Ctrl', Super: 'Super', Meta: 'Super', Alt: 'Alt', Option: 'Alt', Shift: 'Shift',
  };

  function prettyPart(part, modifiers, keys) {
    if (Object.hasOwn(modifiers, part)) return modifiers[part];
    if (Object.hasOwn(keys, part)) return keys[part];
    let m = /^Key([A-Z])$/.exec(part);
    if (m) return m[1];
    m = /^Digit([0-9])$/.exec(part);
    if (m) return m[1];
    return part;
  }

  function prettyAccel(accel) {
    const parts = String(accel).split('+');
    if (isMac) return parts.map((p) => prettyPart(p, MAC_MODIFIERS, KEY_NAMES)).join('');
    return parts.map((p) => prettyPart(p, GTK_MODIFIERS, GTK_KEY_NAMES)).join('+');
  }

  const MODIFIER_CODE = /^(Control|Shift|Alt|Meta|OS)(Left|Right)?$/;

  // The accelerator text of a key press, or null for a modifier key alone.
  function accelFromEvent(e) {
    if (MODIFIER_CODE.test(e.code)) return null;
    const parts = [];
    if (e.ctrlKey) parts.push('Control');
    if (e.shiftKey) parts.push('Shift');
    if (e.altKey) parts.push('Alt');
    if (e.metaKey) parts.push('Super');
    parts.push(e.code);
    return parts.join('+');
  }

  function startRecording() {
    recording = true;
    const button = $('record-btn');
    button.textContent = 'Press keys…';
    button.classList.add('recording');
    $('record-note').classList.remove('hidden');
  }

  function stopRecording() {
    recording = false;
    const button = $('record-btn');
    button.textContent = 'Change';
    button.classList.remove('recording');
    $('record-note').classList.add('hidden');
  }

  function onRecordingKey(e) {
    if (!recording) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.code === 'Escape' && !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey) {
      stopRecording();
      return;
    }
    const accel = accelFromEvent(e);
    if (!accel) return;
    const modified = e.ctrlKey || e.shiftKey || e.altKey || e.metaKey;
    if (!modified && !/^(F[0-9]{1,2}|PrintScreen)$/.test(e.code)) {
      flash(isMac ? MODIFIER_ERROR : GTK_MODIFIER_ERROR, true);
      return;
    }
    stopRecording();
    apply({ shortcut: accel });
  }

  // --- update row -----------------------------------------------------------

  function renderUpdate(status) {
    const s = status && typeof status === 'object' ? status : {};
    const busy = s.state === 'checking' || s.state === 'downloading' || s.state === 'installing';
    $('update-install-btn').classList.toggle('hidden', s.state !== 'available');
    $('update-check-btn').disabled = busy;
    const text = $('update-text');
    text.classList.remove('ok', 'err');
    switch (s.state) {
      case 'checking':
        text.textContent = 'Checking…';
        break;
      case 'up-to-date':
        text.textContent = `You're up to date (version ${s.current})`;
        text.classList.add('ok');
        break;
      case 'available':
        text.textContent = `Version ${s.version} is available`;
        text.classList.add('ok');
        break;
      case 'downloading':
        text.textContent = 'Downloading update…';
        break;
      case 'installing':
        text.textContent = 'Installing update…';
        break;
      case 'error':
        text.textContent = s.message ? String(s.message) : "Couldn't check for updates";
        text.classList.add('err');
        break;
      default:
        text.textContent = 'Not checked yet';
    }
  }

  // --- screen permission (macOS only) -----------------------------------------

  async function refreshPermission() {
    if (!isMac) return;
    let allowed;
    try {
      allowed = await api.invoke('screen_access');
    } catch {
      return;
    }
    const pill = $('perm-status');
    pill.textContent = allowed ? 'Allowed' : 'Not allowed';
    pill.classList.toggle('ok', Boolean(allowed));
    pill.classList.toggle('bad', !allowed);
    $('perm-actions').classList.toggle('hidden', Boolean(allowed));
  }

  // --- controls -------------------------------------------------------------

  const ignore = () => {};
  const call = (command, args) => api.invoke(command, args).catch(ignore);

  for (const button of document.querySelectorAll('.tab[data-tab]'))
    button.addEventListener('click', () => showTab(button.dataset.tab));

  for (const [id, field] of TOGGLES) {
    const box = $(id);
    box.addEventListener('change', () => apply({ [field]: box.checked }));
  }

  for (const option of formatOptions)
    option.addEventListener('click', () => apply({ image_format: option.dataset.format }));

  const quality = $('quality');
  quality.addEventListener('input', () => {
    $('quality-value').textContent = quality.value;
  });
  quality.addEventListener('change', () => apply({ jpeg_quality: Number(quality.value) }));

  function onPatternEdited() {
    updatePreview();
    clearTimeout(patternTimer);
    patternTimer = setTimeout(() => {
      patternTimer = null;
      apply({ filename_pattern: pattern.value });
    }, 600);
  }
  pattern.addEventListener('input', onPatternEdited);
  pattern.addEventListener('blur', () => {
    clearTimeout(patternTimer);
    patternTimer = null;
    if (pattern.value !== settings.filename_pattern) apply({ filename_pattern: pattern.value });
  });

  for (const button of document.querySelectorAll('.token[data-token]')) {
    button.addEventListener('click', () => {
      const token = button.dataset.token;
      const start = pattern.selectionStart ?? pattern.value.length;
      const end = pattern.selectionEnd ?? start;
      // Inserting from a script passes the field's own limit by.
      if (pattern.value.length - (end - start) + token.length > pattern.maxLength) {
        flash(`The file name pattern is at most ${pattern.maxLength} characters`, true);
        return;
      }
      pattern.setRangeText(token, start, end, 'end');
      pattern.focus();
      pattern.setSelectionRange(start + token.length, start + token.length);
      onPatternEdited();
    });
  }

  $('browse-btn').addEventListener('click', async () => {
    let path;
    try {
      path = await api.invoke('pick_save_dir');
    } catch {
      return;
    }
    if (typeof path === 'string' && path !== '') apply({ save_dir: path });
  });
  $('open-dir-btn').addEventListener('click', () => {
    api.invoke('open_save_dir').catch((e) => flash(String(e), true));
  });
  $('reset-shortcut').addEventListener('click', () => apply({ shortcut: DEFAULT_SHORTCUT }));
  $('record-btn').addEventListener('click', () => (recording ? stopRecording() : startRecording()));
  window.addEventListener('keydown', onRecordingKey, true);

  $('capture-btn').addEventListener('click', () => call('start_capture_cmd'));
  $('open-image-btn').addEventListener('click', () => call('open_image_in_editor'));
  $('quit-btn').addEventListener('click', () => call('quit_app'));
  $('website-btn').addEventListener('click', () => call('open_website'));

  $('update-check-btn').addEventListener('click', () => {
    api.invoke('update_check').then(renderUpdate, (e) => renderUpdate({ state: 'error', message: String(e) }));
  });
  $('update-install-btn').addEventListener('click', () => call('update_open_window'));

  $('perm-grant').addEventListener('click', () => {
    const later = () => setTimeout(refreshPermission, 800);
    api.invoke('request_screen_access').then(later, later);
  });
  $('perm-open').addEventListener('click', () => call('open_screen_prefs'));

  api.event.listen('update-status', (e) => renderUpdate(e.payload)).catch(ignore);

  // --- start-up ---------------------------------------------------------------

  async function start() {
    showTab(location.hash.replace(/^#/, '') || 'general');
    try {
      isMac = (await api.invoke('platform_name')) === 'macos';
    } catch {
      isMac = false;
    }
    // The screen-recording permission exists only on macOS.
    $('perm-card').classList.toggle('hidden', !isMac);
    if (!isMac) $('record-note').textContent = GTK_RECORD_NOTE;
    try {
      $('version').textContent = `Version ${await api.invoke('app_version')}`;
    } catch {
      // the initial text stays
    }
    try {
      settings = await api.invoke('get_settings');
      render();
    } catch {
      // the initial texts stay
    }
    try {
      renderUpdate(await api.invoke('update_status'));
    } catch {
      // the update row keeps its initial text
    }
    refreshPermission();
    window.addEventListener('focus', refreshPermission);
  }

  // A change made before the live record has arrived waits for it, so that it
  // is saved on top of the stored settings and not of an empty record.
  saveChain = start();
})();
