// Desktop notifications, with the page's Notification backed by them.
(function () {
  "use strict";
  const casement = window.__CASEMENT__;
  if (!casement || !casement.core) return;
  const invoke = (command, args) => casement.core.invoke("plugin:notification|" + command, args);
  let permission = "default";
  const isPermissionGranted = () =>
    invoke("is_permission_granted", {}).then((granted) => {
      if (granted === true) permission = "granted";
      return granted === true;
    });
  const requestPermission = () =>
    invoke("request_permission", {}).then((state) => {
      if (state === "granted" || state === "denied" || state === "default") permission = state;
      return permission;
    });
  const sendNotification = (options) =>
    invoke("notify", { options: typeof options === "string" ? { title: options } : options });

  class Notification {
    constructor(title, options = {}) {
      this.title = String(title);
      this.body = options.body === undefined ? "" : String(options.body);
      this.icon = options.icon === undefined ? "" : String(options.icon);
      const request = { title: this.title };
      if (options.body !== undefined) request.body = this.body;
      if (options.icon !== undefined) request.icon = this.icon;
      sendNotification(request).catch(() => {});
    }
    close() {}
    static get permission() {
      return permission;
    }
    static requestPermission(callback) {
      const result = requestPermission();
      if (typeof callback === "function") result.then(callback);
      return result;
    }
  }

  casement.notification = Object.freeze({
    isPermissionGranted: isPermissionGranted,
    requestPermission: requestPermission,
    sendNotification: sendNotification,
  });
  Object.defineProperty(window, "Notification", {
    value: Notification,
    writable: true,
    configurable: true,
    enumerable: false,
  });
  isPermissionGranted().catch(() => {});
})();
