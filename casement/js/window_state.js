// Saved window geometry. Flags: 1 size, 2 position, 4 maximized, 8 visible, 16 decorations,
// 32 fullscreen.
(function () {
  "use strict";
  const casement = window.__CASEMENT__;
  if (!casement || !casement.core) return;
  const ALL = 63;
  const invoke = (command, args) => casement.core.invoke("plugin:window-state|" + command, args);
  casement.windowState = Object.freeze({
    StateFlags: Object.freeze({
      SIZE: 1,
      POSITION: 2,
      MAXIMIZED: 4,
      VISIBLE: 8,
      DECORATIONS: 16,
      FULLSCREEN: 32,
      ALL: ALL,
    }),
    restoreState: (label = "main", flags = ALL) =>
      invoke("restore_state", { label: String(label), flags: flags }),
    saveWindowState: (flags = ALL) => invoke("save_window_state", { flags: flags }),
  });
})();
