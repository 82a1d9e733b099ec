// The shell's global script interface. It runs at document start in the top frame: it
// creates the hidden isolation frame, passes every call through it, hands the sealed calls to
// the native side, and keeps the page's event listeners.
(function () {
  "use strict";
  // Filled in by the shell with {isolationSrc, isolationOrigin, frameStyle, exposeGlobal}.
  const CONFIG = /*casement:config*/ null;
  if (CONFIG === null || typeof CONFIG !== "object" || "__CASEMENT_INTERNALS__" in window) return;

  const READY = "__CASEMENT_ISOLATION_READY__";
  const apply = Reflect.apply;
  const stringify = JSON.stringify;
  const nativeHandler =
    window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.casement;
  const nativePost = nativeHandler ? nativeHandler.postMessage : null;

  function postToNative(text) {
    if (nativePost) apply(nativePost, nativeHandler, [text]);
  }

  // Handler ids: random, so a reply meant for an earlier page cannot hit a later one.
  const callbacks = new Map();

  function transformCallback(callback, once = false) {
    const ids = new Uint32Array(1);
    do {
      crypto.getRandomValues(ids);
    } while (ids[0] === 0 || callbacks.has(ids[0]));
    const id = ids[0];
    callbacks.set(id, { callback: callback, once: once });
    return id;
  }

  function runCallback(id, value) {
    const entry = callbacks.get(id);
    if (entry === undefined) return;
    if (entry.once) callbacks.delete(id);
    if (typeof entry.callback === "function") entry.callback(value);
  }

  // A large success value is fetched once from the shell's reply scheme and parsed here:
  // evaluating it inline as a script literal costs the page far more time and memory.
  function fetchReply(id, errorId, url) {
    fetch(url)
      .then((response) => {
        if (!response.ok) throw new Error("status " + response.status);
        return response.text();
      })
      .then(
        (text) => runCallback(id, JSON.parse(text)),
        (error) => runCallback(errorId, "the reply could not be read: " + String(error)),
      );
  }

  // The isolation frame and the calls waiting for it.
  let frame = null;
  let frameReady = false;
  const waiting = [];

  function sendToFrame(call) {
    try {
      frame.contentWindow.postMessage(call, "*");
    } catch (error) {
      // Arguments that cannot be cloned: the call fails here, in the page.
      callbacks.delete(call.callback);
      const reject = callbacks.get(call.error);
      callbacks.delete(call.error);
      if (reject) reject.callback(String(error));
    }
  }

  function flush() {
    while (frameReady && frame && waiting.length > 0) sendToFrame(waiting.shift());
  }

  function isSealedCall(message) {
    if (message === null || typeof message !== "object") return false;
    const inner = message.payload;
    return (
      typeof message.cmd === "string" &&
      inner !== null &&
      typeof inner === "object" &&
      Array.isArray(inner.nonce) &&
      Array.isArray(inner.payload) &&
      typeof inner.contentType === "string"
    );
  }

  window.addEventListener(
    "message",
    (event) => {
      if (frame === null || event.source !== frame.contentWindow) return;
      // A frame sandboxed to scripts alone has an opaque origin, serialised as "null".
      if (event.origin !== CONFIG.isolationOrigin && event.origin !== "null") return;
      event.stopImmediatePropagation();
      if (event.data === READY) {
        frameReady = true;
        flush();
      } else if (isSealedCall(event.data)) {
        postToNative(stringify(event.data));
      }
    },
    true,
  );

  function mountFrame() {
    if (frame !== null) return;
    const parent = document.body || document.documentElement;
    if (!parent) return;
    const style = document.createElement("style");
    style.textContent = CONFIG.frameStyle;
    (document.head || parent).appendChild(style);
    frame = document.createElement("iframe");
    frame.setAttribute("data-casement-isolation", "");
    frame.setAttribute("sandbox", "allow-scripts");
    frame.setAttribute("aria-hidden", "true");
    frame.setAttribute("tabindex", "-1");
    frame.hidden = true;
    frame.src = CONFIG.isolationSrc;
    parent.appendChild(frame);
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", mountFrame, { once: true });
  } else {
    mountFrame();
  }

  function invoke(cmd, args = {}, options) {
    return new Promise((resolve, reject) => {
      const callback = transformCallback((value) => {
        callbacks.delete(error);
        resolve(value);
      }, true);
      const error = transformCallback((reason) => {
        callbacks.delete(callback);
        reject(reason);
      }, true);
      const call = { cmd: cmd, callback: callback, error: error, payload: args, options: options };
      if (frameReady && frame) {
        sendToFrame(call);
      } else {
        waiting.push(call);
      }
    });
  }

  // Events from the native side, kept here: the page never subscribes through a command.
  const listeners = new Map();
  let nextListenerId = 1;

  function unlisten(event, id) {
    const handlers = listeners.get(event);
    if (handlers === undefined) return;
    handlers.delete(id);
    if (handlers.size === 0) listeners.delete(event);
  }

  function listen(event, handler) {
    if (typeof event !== "string" || !/^[A-Za-z0-9\-/:_]+$/.test(event)) {
      return Promise.reject("invalid event name");
    }
    if (typeof handler !== "function") return Promise.reject("the handler is not a function");
    const id = nextListenerId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => unlisten(event, id));
  }

  function once(event, handler) {
    if (typeof handler !== "function") return Promise.reject("the handler is not a function");
    let unlistenOnce = null;
    let fired = false;
    const promise = listen(event, (received) => {
      if (fired) return;
      fired = true;
      if (unlistenOnce) unlistenOnce();
      handler(received);
    });
    return promise.then((fn) => {
      unlistenOnce = fn;
      if (fired) fn();
      return fn;
    });
  }

  function emit(event, payload) {
    const handlers = listeners.get(event);
    if (handlers === undefined) return;
    for (const [id, handler] of Array.from(handlers)) {
      try {
        handler({ event: event, id: id, payload: payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  const fixed = (value) => ({ value: value, writable: false, configurable: false, enumerable: false });

  Object.defineProperty(
    window,
    "__CASEMENT_INTERNALS__",
    fixed(Object.freeze({ runCallback: runCallback, fetchReply: fetchReply, emit: emit })),
  );

  if (CONFIG.exposeGlobal) {
    Object.defineProperty(
      window,
      "__CASEMENT__",
      fixed({
        core: Object.freeze({ invoke: invoke, transformCallback: transformCallback }),
        event: Object.freeze({ listen: listen, once: once }),
      }),
    );
  }
})();
