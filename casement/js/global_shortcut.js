// Global shortcuts. Presses arrive as the event "global-shortcut://triggered" with the
// shortcut's text as its "shortcut".
(function () {
  "use strict";
  const casement = window.__CASEMENT__;
  if (!casement || !casement.core) return;
  const invoke = (command, args) => casement.core.invoke("plugin:global-shortcut|" + command, args);
  const handlers = new Map();
  casement.event.listen("global-shortcut://triggered", (event) => {
    const shortcut = event.payload && event.payload.shortcut;
    const handler = handlers.get(shortcut);
    if (handler) handler(shortcut);
  });
  const list = (shortcuts) => (Array.isArray(shortcuts) ? shortcuts : [shortcuts]).map(String);
  casement.globalShortcut = Object.freeze({
    register: (shortcuts, handler) =>
      invoke("register", { shortcuts: list(shortcuts) }).then((result) => {
        for (const shortcut of list(shortcuts)) handlers.set(shortcut, handler);
        return result;
      }),
    unregister: (shortcuts) =>
      invoke("unregister", { shortcuts: list(shortcuts) }).then((result) => {
        for (const shortcut of list(shortcuts)) handlers.delete(shortcut);
        return result;
      }),
    isRegistered: (shortcut) => invoke("is_registered", { shortcut: String(shortcut) }),
  });
})();
