// Global-shortcut functions of the page API (not granted to any page).
(() => {
  const k = window.korvendal;
  if (!k || k.globalShortcut) return;
  Object.defineProperty(k, 'globalShortcut', {
    value: Object.freeze({
      isRegistered: (shortcut) => k.invoke('shell:global-shortcut|is_registered', { shortcut }),
      register: (shortcut) => k.invoke('shell:global-shortcut|register', { shortcut }),
      unregister: (shortcut) => k.invoke('shell:global-shortcut|unregister', { shortcut }),
      unregisterAll: () => k.invoke('shell:global-shortcut|unregister_all'),
    }),
  });
})();
