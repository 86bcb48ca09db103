// Moves one 3840 x 2160 RGBA frame each way through the page API, repeatedly.
(async () => {
  const k = window.korvendal;
  const { runs, size } = await k.invoke('bench_config');
  const frame = new Uint8Array(size);
  for (let i = 0; i < size; i += 4096) frame[i] = i & 255;
  const up = [], down = [];
  let ok = true;
  for (let i = 0; i < runs; i++) {
    let t0 = performance.now();
    await k.invoke('sink', frame, { headers: { 'x-width': '3840', 'x-height': '2160' } });
    up.push(performance.now() - t0);
    t0 = performance.now();
    const buf = await k.invoke('source');
    down.push(performance.now() - t0);
    ok = ok && buf.byteLength === size;
  }
  await k.invoke('results', { up, down, ok });
})();
