// A stand-in for the native side of the page API, installed before the page's
// own scripts run. Every call is recorded in window.__fake.calls; commands are
// answered by window.__fake.handlers (a missing one rejects as the shell does),
// and a held command waits until the test releases it.
(() => {
  const defaults = {
    shortcut: 'Control+Backquote',
    copy_to_clipboard: true,
    save_enabled: false,
    open_editor: false,
    save_dir: '/home/user/Pictures/Korvendal',
    filename_pattern: 'korvendal-{yyyy}{MM}{dd}-{HH}{mm}{ss}',
    image_format: 'png',
    jpeg_quality: 90,
    show_toast: true,
    autostart: false,
    show_tray_icon: true,
    first_run_done: true,
    auto_check_updates: true,
    skipped_version: '',
  };
  const clone = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

  const fake = {
    calls: [],
    listeners: [],
    held: new Set(),
    pending: [],
    stored: clone(defaults),
    refusedShortcuts: new Set(),
    handlers: {
      platform_name: () => 'linux',
      app_version: () => '0.3.1',
      get_settings: () => clone(fake.stored),
      // Keeps at least one output on, as the native side does.
      save_settings: ({ settings }) => {
        if (fake.refusedShortcuts.has(settings.shortcut))
          throw `the shortcut ${settings.shortcut} is already taken`;
        const next = clone(settings);
        if (!next.copy_to_clipboard && !next.save_enabled && !next.open_editor) next.copy_to_clipboard = true;
        if (!String(next.filename_pattern ?? '').trim()) next.filename_pattern = defaults.filename_pattern;
        fake.stored = next;
        return clone(next);
      },
      preview_file_name: ({ pattern, format }) =>
        `${pattern.trim() ? pattern : 'default'}.${format === 'jpg' ? 'jpg' : 'png'}`,
      screen_access: () => true,
      request_screen_access: () => true,
    },
    hold(command) {
      fake.held.add(command);
    },
    // Answers the oldest waiting call of the command (all of them with `all`).
    release(command, all = false) {
      for (let i = 0; i < fake.pending.length; ) {
        if (fake.pending[i].command === command) {
          const [p] = fake.pending.splice(i, 1);
          p.run();
          if (!all) return true;
        } else {
          i++;
        }
      }
      if (all) fake.held.delete(command);
      return false;
    },
    emit(event, payload) {
      for (const l of fake.listeners) if (l.event === event) l.handler({ event, id: 0, payload });
    },
    named(command) {
      return fake.calls.filter((c) => c.command === command);
    },
  };

  // A raw body (typed array or ArrayBuffer) is kept as a byte copy in `body`,
  // with its headers; JSON arguments in `args`.
  function invoke(command, args = {}, options = {}) {
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const call = { command, args: raw ? {} : clone(args) ?? {}, at: performance.now() };
    if (raw) {
      call.body = new Uint8Array(ArrayBuffer.isView(args) ? args.buffer.slice(args.byteOffset, args.byteOffset + args.byteLength) : args.slice(0));
      call.headers = { ...(options.headers || {}) };
    }
    fake.calls.push(call);
    return new Promise((resolve, reject) => {
      const run = () => {
        const handler = fake.handlers[command];
        if (!handler) return reject(`Command ${command} not found`);
        try {
          Promise.resolve(handler(raw ? call : clone(args) ?? {})).then(resolve, reject);
        } catch (e) {
          reject(e);
        }
      };
      if (fake.held.has(command)) fake.pending.push({ command, run });
      else queueMicrotask(run);
    });
  }

  // The window's close request: handlers may refuse it; otherwise the window
  // counts as destroyed (fake.destroyed).
  fake.closeHandlers = [];
  fake.destroyed = false;
  fake.requestClose = async () => {
    let prevented = false;
    const event = { preventDefault: () => { prevented = true; } };
    for (const h of fake.closeHandlers) await h(event);
    if (!prevented) fake.destroyed = true;
    return !prevented;
  };
  const current = Object.freeze({
    label: 'settings',
    close: () => {
      fake.calls.push({ command: 'shell:window|close', args: {}, at: performance.now() });
      return fake.requestClose().then(() => {});
    },
    destroy: () => {
      fake.calls.push({ command: 'shell:window|destroy', args: {}, at: performance.now() });
      fake.destroyed = true;
      return Promise.resolve();
    },
    onCloseRequested: (handler) => {
      fake.closeHandlers.push(handler);
      return Promise.resolve(() => {});
    },
  });
  window.__fake = fake;
  window.korvendal = Object.freeze({
    invoke,
    event: Object.freeze({
      listen: (event, handler) => {
        fake.listeners.push({ event, handler });
        return Promise.resolve(() => {});
      },
    }),
    window: Object.freeze({ current: () => current }),
  });
})();
