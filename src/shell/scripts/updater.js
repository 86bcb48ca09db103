// Signed-update functions of the page API (not granted to any page).
(() => {
  const k = window.korvendal;
  const ipc = window.__kvIpc;
  if (!k || !ipc || typeof ipc.attach !== 'function') return;
  ipc.attach('updater', {
    check: async () => {
      const update = await k.invoke('shell:updater|check');
      if (!update) return null;
      return { ...update, downloadAndInstall: () => k.invoke('shell:updater|download_and_install') };
    },
  });
})();
