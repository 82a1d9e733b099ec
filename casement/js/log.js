// Log lines from the page into the program's log. Levels: 1 trace, 2 debug, 3 info,
// 4 warn, 5 error.
(function () {
  "use strict";
  const casement = window.__CASEMENT__;
  if (!casement || !casement.core) return;
  const log = (level, message, options = {}) =>
    casement.core.invoke("plugin:log|log", {
      level: level,
      message: String(message),
      location: options.location === undefined ? null : String(options.location),
      keyValues: options.keyValues === undefined ? null : options.keyValues,
    });
  casement.log = Object.freeze({
    log: log,
    trace: (message, options) => log(1, message, options),
    debug: (message, options) => log(2, message, options),
    info: (message, options) => log(3, message, options),
    warn: (message, options) => log(4, message, options),
    error: (message, options) => log(5, message, options),
  });
})();
