// Update checks and installation.
(function () {
  "use strict";
  const casement = window.__CASEMENT__;
  if (!casement || !casement.core) return;
  const invoke = (command, args) => casement.core.invoke("plugin:updater|" + command, args);
  casement.updater = Object.freeze({
    check: (options = {}) => invoke("check", options),
    downloadAndInstall: (options = {}) => invoke("download_and_install", options),
  });
})();
