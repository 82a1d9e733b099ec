// File system access within the granted scopes.
(function () {
  "use strict";
  const casement = window.__CASEMENT__;
  if (!casement || !casement.core) return;
  const invoke = (command, args) => casement.core.invoke("plugin:fs|" + command, args);
  casement.fs = Object.freeze({
    readFile: (path, options = {}) =>
      invoke("read_file", { path: path, options: options }).then((bytes) => new Uint8Array(bytes)),
    readTextFile: (path, options = {}) => invoke("read_text_file", { path: path, options: options }),
    writeTextFile: (path, data, options = {}) =>
      invoke("write_text_file", { path: path, data: String(data), options: options }),
    exists: (path, options = {}) => invoke("exists", { path: path, options: options }),
    mkdir: (path, options = {}) => invoke("mkdir", { path: path, options: options }),
  });
})();
