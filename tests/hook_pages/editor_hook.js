// Test builds' stand-in for the editor page: shows the window's image 1:1 and
// answers the menu actions the end-to-end scripts use, each telling its
// outcome in the window title.
(() => {
  'use strict';
  const k = window.korvendal;
  const me = k.window.current();
  const report = (text) => me.setTitle(text);
  const loaded = (async () => {
    // Asked together, as the editor page does.
    const [info, pixels] = await Promise.all([k.invoke('editor_info'), k.invoke('editor_image')]);
    const canvas = document.getElementById('image');
    canvas.width = info.width;
    canvas.height = info.height;
    const data = new ImageData(new Uint8ClampedArray(pixels), info.width, info.height);
    canvas.getContext('2d').putImageData(data, 0, 0);
    return { info, pixels };
  })();
  loaded.catch((e) => report(`load failed: ${e}`));

  const actions = {
    // The image as the page received it, back through editor_save.
    save: async ({ info, pixels }) =>
      `save: ${await k.invoke('editor_save', pixels, { headers: { 'x-width': info.width, 'x-height': info.height } })}`,
    // The save dialog's path, then the image written there by editor_write.
    'save-as': async ({ info, pixels }) => {
      const path = await k.invoke('editor_pick_path', { width: info.width, height: info.height });
      if (path === null) return 'save-as: cancelled';
      const headers = { 'x-width': info.width, 'x-height': info.height, 'x-path': encodeURIComponent(path) };
      return `save-as: ${await k.invoke('editor_write', pixels, { headers })}`;
    },
    // What editor_info says now, for this window and every editor before it.
    'zoom-in': async () => {
      const n = Number(me.label.slice('editor-'.length));
      const parts = [];
      for (let i = 1; i <= n; i++) {
        const label = `editor-${i}`;
        try {
          const r = await k.invoke('test_editor_info', { label });
          parts.push(`${label}: ${r.width}x${r.height} @${r.scale}`);
        } catch (e) {
          parts.push(`${label}: ${e}`);
        }
      }
      return parts.join(' | ');
    },
  };
  window.__kvMenu = async (action) => {
    if (!actions[action]) return;
    try {
      report(await actions[action](await loaded));
    } catch (e) {
      report(`${action} failed: ${e}`);
    }
  };
})();
