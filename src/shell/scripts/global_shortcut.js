// Global-shortcut functions of the page API (not granted to any page).
(() => {
  const k = window.korvendal;
  const ipc = window.__kvIpc;
  if (!k || !ipc || typeof ipc.attach !== 'function') return;
  ipc.attach('globalShortcut', {
    isRegistered: (shortcut) => k.invoke('shell:global-shortcut|is_registered', { shortcut }),
    register: (shortcut) => k.invoke('shell:global-shortcut|register', { shortcut }),
    unregister: (shortcut) => k.invoke('shell:global-shortcut|unregister', { shortcut }),
    unregisterAll: () => k.invoke('shell:global-shortcut|unregister_all'),
  });
})();
