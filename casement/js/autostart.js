// Launch at login.
(function () {
  "use strict";
  const casement = window.__CASEMENT__;
  if (!casement || !casement.core) return;
  const invoke = (command, args) => casement.core.invoke("plugin:autostart|" + command, args);
  casement.autostart = Object.freeze({
    enable: () => invoke("enable", {}),
    disable: () => invoke("disable", {}),
    isEnabled: () => invoke("is_enabled", {}),
  });
})();
