// Moves one 3840 x 2160 RGBA frame each way through the page API, repeatedly:
// through the page bridge (when the extension serves this page) and through
// the custom scheme, alternately in the same run.
(async () => {
  const k = window.korvendal;
  const { runs, size } = await k.invoke('bench_config');
  const frame = new Uint8Array(size);
  for (let i = 0; i < size; i += 4096) frame[i] = i & 255;
  const headers = { 'x-width': '3840', 'x-height': '2160' };

  // The scheme road as the page API takes it without the extension.
  const scheme = async (command, body) => {
    const h = body ? { 'Content-Type': 'application/octet-stream', ...headers } : { 'Content-Type': 'application/json' };
    const r = await fetch('ipc://localhost/' + command, { method: 'POST', headers: h, body: body || '{}' });
    if (!r.ok) throw await r.text();
    return body ? r.text() : r.arrayBuffer();
  };
  const bridge = typeof window.__kvPageCall === 'function';
  const times = { bridgeUp: [], bridgeDown: [], schemeUp: [], schemeDown: [] };
  const time = async (list, fn) => {
    const t0 = performance.now();
    const result = await fn();
    list.push(performance.now() - t0);
    return result;
  };
  let ok = true;
  for (let i = 0; i < runs; i++) {
    if (bridge) {
      await time(times.bridgeUp, () => k.invoke('sink', frame, { headers }));
      const buf = await time(times.bridgeDown, () => k.invoke('source'));
      ok = ok && buf.byteLength === size;
    }
    await time(times.schemeUp, () => scheme('sink', frame));
    const buf = await time(times.schemeDown, () => scheme('source'));
    ok = ok && buf.byteLength === size;
  }
  await k.invoke('results', { ...times, bridge, ok });
})();
