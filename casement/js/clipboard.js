// Clipboard text.
(function () {
  "use strict";
  const casement = window.__CASEMENT__;
  if (!casement || !casement.core) return;
  const invoke = (command, args) =>
    casement.core.invoke("plugin:clipboard-manager|" + command, args);
  casement.clipboard = Object.freeze({
    writeText: (text) => invoke("write_text", { text: String(text) }),
    readText: () => invoke("read_text", {}),
  });
})();
