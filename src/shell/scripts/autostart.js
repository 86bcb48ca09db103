// Launch-at-login functions of the page API (not granted to any page).
(() => {
  const k = window.korvendal;
  if (!k || k.autostart) return;
  Object.defineProperty(k, 'autostart', {
    value: Object.freeze({
      enable: () => k.invoke('shell:autostart|enable'),
      disable: () => k.invoke('shell:autostart|disable'),
      isEnabled: () => k.invoke('shell:autostart|is_enabled'),
    }),
  });
})();
