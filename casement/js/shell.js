// Opening addresses with the desktop's handlers; links meant for a new window go there too.
(function () {
  "use strict";
  const casement = window.__CASEMENT__;
  if (!casement || !casement.core) return;
  const open = (path, openWith) =>
    casement.core.invoke("plugin:shell|open", {
      path: String(path),
      with: openWith === undefined ? null : openWith,
    });
  casement.shell = Object.freeze({ open: open });
  const opensOutside = (href) =>
    typeof href === "string" &&
    ["http://", "https://", "mailto:", "tel:"].some((prefix) => href.startsWith(prefix));
  document.addEventListener(
    "click",
    (event) => {
      if (event.defaultPrevented || event.button !== 0) return;
      const target = event.target;
      const link = target && typeof target.closest === "function" ? target.closest("a") : null;
      if (!link || link.target !== "_blank" || !opensOutside(link.href)) return;
      event.preventDefault();
      open(link.href).catch(() => {});
    },
    false,
  );
})();
