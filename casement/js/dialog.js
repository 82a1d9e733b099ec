// Native dialogs. The page's own alert and confirm boxes are shown natively by the shell
// itself, so confirm answers the user's real choice.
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
})();
