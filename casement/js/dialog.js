// Native dialogs, and the page's alert and confirm routed to them.
(function () {
  "use strict";
  const casement = window.__CASEMENT__;
  if (!casement || !casement.core) return;
  const invoke = (command, args) => casement.core.invoke("plugin:dialog|" + command, args);
  const text = (value) => (value === undefined || value === null ? "" : String(value));
  const withMessage = (message, options) =>
    Object.assign({}, typeof options === "string" ? { title: options } : options, {
      message: text(message),
    });
  casement.dialog = Object.freeze({
    open: (options = {}) => invoke("open", { options: options }),
    save: (options = {}) => invoke("save", { options: options }),
    message: (message, options = {}) => invoke("message", withMessage(message, options)),
    ask: (message, options = {}) => invoke("ask", withMessage(message, options)),
    confirm: (message, options = {}) => invoke("confirm", withMessage(message, options)),
  });
  window.alert = (message) => {
    invoke("message", { message: text(message) }).catch(() => {});
  };
  // The native answer can only come later, so the synchronous answer is the safe one:
  // nothing is confirmed without the user.
  window.confirm = (message) => {
    invoke("confirm", { message: text(message) }).catch(() => {});
    return false;
  };
})();
