// Launch-at-login functions of the page API (not granted to any page).
(() => {
  const k = window.korvendal;
  const ipc = window.__kvIpc;
  if (!k || !ipc || typeof ipc.attach !== 'function') return;
  ipc.attach('autostart', {
    enable: () => k.invoke('shell:autostart|enable'),
    disable: () => k.invoke('shell:autostart|disable'),
    isEnabled: () => k.invoke('shell:autostart|is_enabled'),
  });
})();
