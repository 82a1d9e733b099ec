// Ending and restarting the program.
(function () {
  "use strict";
  const casement = window.__CASEMENT__;
  if (!casement || !casement.core) return;
  casement.process = Object.freeze({
    exit: (code = 0) => casement.core.invoke("plugin:process|exit", { code: code }),
    relaunch: () => casement.core.invoke("plugin:process|restart", {}),
  });
})();
