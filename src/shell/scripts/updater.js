// Signed-update functions of the page API (not granted to any page).
(() => {
  const k = window.korvendal;
  if (!k || k.updater) return;
  Object.defineProperty(k, 'updater', {
    value: Object.freeze({
      check: async () => {
        const update = await k.invoke('shell:updater|check');
        if (!update) return null;
        return { ...update, downloadAndInstall: () => k.invoke('shell:updater|download_and_install') };
      },
    }),
  });
})();
