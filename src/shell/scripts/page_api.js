// The page API: injected at document start into every page of Korvendal.
// Pages reach the native side only through `window.korvendal`.
(() => {
  'use strict';
  if (window.korvendal) return;

  const IPC = 'ipc://localhost/';
  const CLOSE_REQUESTED = 'shell://close-requested';
  const label = typeof window.__KV_WINDOW_LABEL__ === 'string' ? window.__KV_WINDOW_LABEL__ : '';

  function isBinary(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value) || value instanceof Blob;
  }

  // Present when the program's web-process extension serves this page: calls
  // then travel beside WebKit's network pipeline, raw bodies and replies
  // through shared memory. Taken before any page script runs.
  const pageCall = typeof window.__kvPageCall === 'function' ? window.__kvPageCall : null;

  async function bytesOf(value) {
    if (value instanceof Blob) return new Uint8Array(await value.arrayBuffer());
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  }

  async function invokeByBridge(command, args, options) {
    const headers = {};
    let body;
    if (isBinary(args)) {
      for (const [name, value] of Object.entries(options.headers || {})) headers[name] = String(value);
      body = await bytesOf(args);
    } else {
      body = JSON.stringify(args === undefined || args === null ? {} : args);
    }
    return new Promise((resolve, reject) => {
      const done = (kind, value) => {
        if (kind === 1) return resolve(value);
        if (kind !== 0) return reject(value);
        try {
          resolve(value.length ? JSON.parse(value) : null);
        } catch (e) {
          reject(String(e));
        }
      };
      try {
        pageCall(String(command), JSON.stringify(headers), body, done);
      } catch (e) {
        reject(e && e.message ? e.message : String(e));
      }
    });
  }

  async function invokeByScheme(command, args, options) {
    const headers = {};
    let body;
    if (isBinary(args)) {
      headers['Content-Type'] = 'application/octet-stream';
      for (const [name, value] of Object.entries(options.headers || {})) headers[name] = String(value);
      // WebKit hands a custom scheme a Blob body it cannot read: send its bytes.
      body = args instanceof Blob ? await args.arrayBuffer() : args;
    } else {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(args === undefined || args === null ? {} : args);
    }
    let response;
    try {
      response = await fetch(IPC + encodeURIComponent(command), { method: 'POST', headers, body });
    } catch (e) {
      throw `could not reach the native side: ${e && e.message ? e.message : e}`;
    }
    const type = response.headers.get('Content-Type') || '';
    if (!response.ok) throw await response.text();
    if (type.startsWith('application/octet-stream')) return response.arrayBuffer();
    const text = await response.text();
    return text.length ? JSON.parse(text) : null;
  }

  // Calls a command by name. `args` is an object of named JSON arguments, or a
  // raw body (ArrayBuffer, typed array or Blob) sent with `options.headers`.
  // Resolves with the reply (JSON, or an ArrayBuffer for raw replies) and
  // rejects with the error text.
  function invoke(command, args = {}, options = {}) {
    return pageCall ? invokeByBridge(command, args, options) : invokeByScheme(command, args, options);
  }

  // Event listeners of this page, by id.
  const listeners = new Map();
  let nextId = 1;

  async function listen(event, handler, options = {}) {
    const id = nextId++;
    listeners.set(id, { event, handler });
    try {
      await invoke('shell:event|listen', { event, id, target: options.target ?? null });
    } catch (e) {
      listeners.delete(id);
      throw e;
    }
    return () => unlisten(event, id);
  }

  async function once(event, handler, options = {}) {
    let unlistenFn = null;
    let fired = false;
    const wrapped = (e) => {
      if (fired) return;
      fired = true;
      if (unlistenFn) unlistenFn();
      handler(e);
    };
    unlistenFn = await listen(event, wrapped, options);
    if (fired) unlistenFn();
    return unlistenFn;
  }

  function unlisten(event, id) {
    if (!listeners.delete(id)) return Promise.resolve();
    return invoke('shell:event|unlisten', { event, id }).catch(() => {});
  }

  const emit = (event, payload) => invoke('shell:event|emit', { event, payload: payload ?? null });
  const emitTo = (target, event, payload) =>
    invoke('shell:event|emit_to', { target, event, payload: payload ?? null });

  // Called by the native side for each event this page listens to.
  function dispatch(event, payload) {
    for (const [id, l] of Array.from(listeners)) {
      if (l.event !== event) continue;
      try {
        const r = l.handler({ event, id, payload });
        if (r && typeof r.catch === 'function') r.catch((e) => console.error(e));
      } catch (e) {
        console.error(e);
      }
    }
  }

  const current = Object.freeze({
    label,
    close: () => invoke('shell:window|close'),
    destroy: () => invoke('shell:window|destroy'),
    setTitle: (title) => invoke('shell:window|set_title', { title: String(title) }),
    isVisible: () => invoke('shell:window|is_visible'),
    isFocused: () => invoke('shell:window|is_focused'),
    // The handler may call event.preventDefault() to keep the window open;
    // otherwise the window is destroyed once it returns.
    onCloseRequested: (handler) =>
      listen(
        CLOSE_REQUESTED,
        async (e) => {
          let prevented = false;
          const event = { ...e, preventDefault: () => { prevented = true; }, get defaultPrevented() { return prevented; } };
          await handler(event);
          if (!prevented) await current.destroy();
        },
        { target: label },
      ),
  });

  // The services' functions come in later start scripts, each at most once;
  // the object itself is frozen, so they are read through fixed accessors.
  const services = { autostart: undefined, globalShortcut: undefined, updater: undefined };
  function attach(name, functions) {
    if (!Object.hasOwn(services, name) || services[name] !== undefined) return false;
    services[name] = Object.freeze(functions);
    return true;
  }
  const serviceSlot = (name) => ({ get: () => services[name], enumerable: true });

  const api = Object.freeze(Object.defineProperties({
    invoke,
    event: Object.freeze({ listen, once, unlisten, emit, emitTo }),
    window: Object.freeze({ current: () => current }),
    app: Object.freeze({
      name: () => invoke('shell:app|name'),
      version: () => invoke('shell:app|version'),
      identifier: () => invoke('shell:app|identifier'),
    }),
  }, {
    autostart: serviceSlot('autostart'),
    globalShortcut: serviceSlot('globalShortcut'),
    updater: serviceSlot('updater'),
  }));

  Object.defineProperty(window, 'korvendal', { value: api, writable: false, configurable: false, enumerable: true });
  Object.defineProperty(window, '__kvIpc', {
    value: Object.freeze({ dispatch, attach }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
