// Deep links: the link the program was started with, and new ones as they arrive.
(function () {
  "use strict";
  const casement = window.__CASEMENT__;
  if (!casement || !casement.core) return;
  casement.deepLink = Object.freeze({
    getCurrent: () => casement.core.invoke("plugin:deep-link|get_current", {}),
    onOpenUrl: (handler) =>
      casement.event.listen("deep-link://new-url", (event) => handler(event.payload)),
  });
})();
