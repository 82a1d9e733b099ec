// The shell's global script interface. It runs at document start in the top frame: it
// creates the hidden isolation frame, passes every call through it, hands the sealed calls to
// the native side, settles each call with its message's reply, and keeps the page's event
// listeners.
(function () {
  "use strict";
  // Filled in by the shell with {isolationSrc, isolationOrigin, frameStyle, exposeGlobal,
  // localOrigins}.
  const CONFIG = /*casement:config*/ null;
  if (CONFIG === null || typeof CONFIG !== "object" || "__CASEMENT_INTERNALS__" in window) return;

  const READY = "__CASEMENT_ISOLATION_READY__";
  const apply = Reflect.apply;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const toBase64 = Uint8Array.prototype.toBase64;
  const fromBase64 = Uint8Array.fromBase64;
  const microtask = window.queueMicrotask;
  const nativeHandler =
    window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.casement;
  const nativePost = nativeHandler ? nativeHandler.postMessage : null;
  // Only the application's own page may call the native side, which refuses every other page
  // unread: their calls fail here at once instead of waiting for an answer that never comes.
  const localPage =
    Array.isArray(CONFIG.localOrigins) && CONFIG.localOrigins.indexOf(window.location.origin) >= 0;
  const NOT_LOCAL = "calls are refused: this page is not the application's own";

  // Handler ids: random, so an id of an earlier page means nothing in a later one.
  const callbacks = new Map();

  // Random ids are drawn from the system's generator a block at a time: one draw and one
  // array per call would cost every call of a busy page an allocation and a system call.
  const idPool = new Uint32Array(256);
  let idsLeft = 0;
  function randomId() {
    if (idsLeft === 0) {
      crypto.getRandomValues(idPool);
      idsLeft = idPool.length;
    }
    const id = idPool[--idsLeft];
    idPool[idsLeft] = 0;
    return id;
  }

  function transformCallback(callback, once = false) {
    let id;
    do {
      id = randomId();
    } while (id === 0 || callbacks.has(id));
    callbacks.set(id, { callback: callback, once: once });
    return id;
  }

  function runCallback(id, value) {
    const entry = callbacks.get(id);
    if (entry === undefined) return;
    if (entry.once) callbacks.delete(id);
    if (typeof entry.callback === "function") entry.callback(value);
  }

  // A byte list crosses as ASCII text, which the engine holds at one byte per character: each
  // group of up to seven bytes is their low seven bits, one character each, then one character
  // of their high bits (bit k for the group's byte k). The page gets the plain array of
  // numbers.
  function byteCount(length) {
    return length - ((length + 7) >>> 3);
  }

  // Unpacks the byte text in `text` from `from` on into `list` from `j` on; gives the index
  // after the last byte. `from` skips the answer's tag without copying the text.
  function unpackBytes(text, from, list, j) {
    const end = text.length;
    let i = from;
    for (; i + 8 <= end; i += 8) {
      const high = text.charCodeAt(i + 7);
      list[j++] = text.charCodeAt(i) | ((high << 7) & 128);
      list[j++] = text.charCodeAt(i + 1) | ((high << 6) & 128);
      list[j++] = text.charCodeAt(i + 2) | ((high << 5) & 128);
      list[j++] = text.charCodeAt(i + 3) | ((high << 4) & 128);
      list[j++] = text.charCodeAt(i + 4) | ((high << 3) & 128);
      list[j++] = text.charCodeAt(i + 5) | ((high << 2) & 128);
      list[j++] = text.charCodeAt(i + 6) | ((high << 1) & 128);
    }
    if (i < end) {
      const high = text.charCodeAt(end - 1);
      for (let k = 0; i + k < end - 1; k++) {
        list[j++] = text.charCodeAt(i + k) | (((high >> k) & 1) << 7);
      }
    }
    return j;
  }

  function byteList(text, from) {
    const list = new Array(byteCount(text.length - from));
    unpackBytes(text, from, list, 0);
    return list;
  }

  const PART_LOST = "the byte list's next part did not come";

  // A byte list too large for one reply, "p<size>,<name>": the page asks for its parts one
  // after another, each "b" and its byte text, or "e" and why the rest cannot come. The next
  // part is asked for before this one is unpacked, so the native side reads while the page
  // unpacks.
  function takeParts(call, answer) {
    const comma = answer.indexOf(",");
    const size = Number(answer.slice(1, comma));
    if (comma < 0 || !Number.isSafeInteger(size) || size <= 0) {
      return runCallback(call.error, PART_LOST);
    }
    const ask = stringify({ part: answer.slice(comma + 1) });
    const list = new Array(size);
    let filled = 0;
    const next = () => {
      let reply;
      try {
        reply = post(ask);
      } catch (error) {
        return runCallback(call.error, String(error));
      }
      reply.then(
        (part) => {
          if (typeof part !== "string" || (part[0] !== "b" && part[0] !== "e")) {
            return runCallback(call.error, PART_LOST);
          }
          if (part[0] === "e") return runCallback(call.error, part.slice(1));
          const count = byteCount(part.length - 1);
          if (count <= 0 || filled + count > size) return runCallback(call.error, PART_LOST);
          const done = filled + count === size;
          if (!done) next();
          filled = unpackBytes(part, 1, list, filled);
          if (done) runCallback(call.callback, list);
        },
        (error) => runCallback(call.error, String(error)),
      );
    };
    next();
  }

  // Inside a batch's list a byte list crosses as Base64 text.
  function byteListOfBase64(text) {
    const bytes = fromBase64(text);
    const list = new Array(bytes.length);
    for (let i = 0; i < bytes.length; i++) list[i] = bytes[i];
    return list;
  }

  // The answer is the reply of the call's own message, or its entry in a batch's: "j" JSON
  // text, "b" bytes (a reply of its own), "p" bytes that come in parts (a reply of its own),
  // "B" bytes (in a batch's list), "e" a rejection text; none when the native side refused the
  // message.
  function settle(call, answer) {
    if (typeof answer !== "string" || answer.length === 0) return;
    const tag = answer[0];
    if (tag === "j") {
      runCallback(call.callback, parse(answer.slice(1)));
    } else if (tag === "b") {
      runCallback(call.callback, byteList(answer, 1));
    } else if (tag === "p") {
      takeParts(call, answer);
    } else if (tag === "B") {
      runCallback(call.callback, byteListOfBase64(answer.slice(1)));
    } else if (tag === "e") {
      runCallback(call.error, answer.slice(1));
    }
  }

  function fail(call, reason) {
    callbacks.delete(call.callback);
    const reject = callbacks.get(call.error);
    callbacks.delete(call.error);
    if (reject) reject.callback(reason);
  }

  function post(text) {
    return apply(nativePost, nativeHandler, [text]);
  }

  // A sealed call as the native side reads it: the nonce and ciphertext as Base64 text.
  function postToNative(sealed) {
    if (!nativePost) return;
    const inner = sealed.payload;
    const text = stringify({
      cmd: sealed.cmd,
      callback: sealed.callback,
      error: sealed.error,
      options: sealed.options,
      payload: {
        nonce: apply(toBase64, inner.nonce, []),
        payload: apply(toBase64, inner.payload, []),
        contentType: inner.contentType,
      },
    });
    let reply;
    try {
      reply = post(text);
    } catch (error) {
      fail(sealed, String(error));
      return;
    }
    reply.then(
      (answer) => settle(sealed, answer),
      (error) => fail(sealed, String(error)),
    );
  }

  // Batches: the page's token binds its batches to it; the native side keeps the answers that
  // come after a batch's reply under it until this page collects them.
  const pageToken = apply(toBase64, crypto.getRandomValues(new Uint8Array(16)), []);
  // Calls of batches, by callback id, until answered; `late` counts those whose batch's reply
  // came without their answer, which the collect message then waits for.
  const inflight = new Map();
  let late = 0;
  let collecting = false;

  function answerById(id, answer) {
    const call = inflight.get(id);
    if (call === undefined) return;
    inflight.delete(id);
    if (call.late) late--;
    settle(call, answer);
  }

  function answerList(answer) {
    if (typeof answer !== "string" || answer.length === 0) return;
    for (const [id, text] of parse(answer)) answerById(id, text);
  }

  function collect() {
    if (collecting || late === 0) return;
    collecting = true;
    let reply;
    try {
      reply = post(stringify({ collect: pageToken }));
    } catch (error) {
      collecting = false;
      return;
    }
    reply.then(
      (answer) => {
        collecting = false;
        // No answer at all: nothing is kept for this page (refused); a later batch asks again.
        if (typeof answer !== "string") return;
        answerList(answer);
        collect();
      },
      () => {
        collecting = false;
      },
    );
  }

  function postBatchToNative(sealed) {
    if (!nativePost) return;
    const calls = sealed.calls;
    const text = stringify({
      page: pageToken,
      calls: calls,
      nonce: apply(toBase64, sealed.nonce, []),
      payload: apply(toBase64, sealed.payload, []),
    });
    for (const call of calls) inflight.set(call.callback, call);
    const forget = () => {
      for (const call of calls) {
        if (inflight.get(call.callback) === call) inflight.delete(call.callback);
      }
    };
    let reply;
    try {
      reply = post(text);
    } catch (error) {
      forget();
      for (const call of calls) fail(call, String(error));
      return;
    }
    reply.then(
      (answer) => {
        // No answer at all: the native side refused the batch; none of its calls is answered.
        if (typeof answer !== "string") return forget();
        answerList(answer);
        for (const call of calls) {
          if (inflight.get(call.callback) === call && !call.late) {
            call.late = true;
            late++;
          }
        }
        collect();
      },
      (error) => {
        forget();
        for (const call of calls) fail(call, String(error));
      },
    );
  }

  // The isolation frame and the calls waiting for it.
  let frame = null;
  let frameReady = false;
  const waiting = [];

  // Calls made together (in one turn of the page's script) go to the frame as one batch.
  function sendToFrame(calls) {
    try {
      frame.contentWindow.postMessage({ page: pageToken, calls: calls }, "*");
    } catch (error) {
      // Arguments that cannot be cloned: that call fails here, in the page; the others go on,
      // in order.
      if (calls.length === 1) return fail(calls[0], String(error));
      for (const call of calls) sendToFrame([call]);
    }
  }

  let flushQueued = false;

  function flush() {
    flushQueued = false;
    if (!frameReady || !frame || waiting.length === 0) return;
    sendToFrame(waiting.splice(0, waiting.length));
  }

  function isSealedCall(message) {
    if (message === null || typeof message !== "object") return false;
    const inner = message.payload;
    return (
      typeof message.cmd === "string" &&
      inner !== null &&
      typeof inner === "object" &&
      inner.nonce instanceof Uint8Array &&
      inner.payload instanceof Uint8Array &&
      typeof inner.contentType === "string"
    );
  }

  function isSealedBatch(message) {
    return (
      message !== null &&
      typeof message === "object" &&
      Array.isArray(message.calls) &&
      message.nonce instanceof Uint8Array &&
      message.payload instanceof Uint8Array
    );
  }

  function onFrameMessage(event) {
    if (frame === null || event.source !== frame.contentWindow) return;
    // A frame sandboxed to scripts alone has an opaque origin, serialised as "null".
    if (event.origin !== CONFIG.isolationOrigin && event.origin !== "null") return;
    event.stopImmediatePropagation();
    if (event.data === READY) {
      frameReady = true;
      flush();
    } else if (isSealedCall(event.data)) {
      postToNative(event.data);
    } else if (isSealedBatch(event.data)) {
      postBatchToNative(event.data);
    }
  }

  // Mounted as early as the document allows (at document start, into the root element): the
  // frame loads while the page is parsed, so it is ready by the page's load event.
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

  if (localPage) {
    window.addEventListener("message", onFrameMessage, true);
    mountFrame();
    if (frame === null) document.addEventListener("DOMContentLoaded", mountFrame, { once: true });
  }

  function invoke(cmd, args = {}, options) {
    if (!localPage) return Promise.reject(NOT_LOCAL);
    return new Promise((resolve, reject) => {
      const callback = transformCallback((value) => {
        callbacks.delete(error);
        resolve(value);
      }, true);
      const error = transformCallback((reason) => {
        callbacks.delete(callback);
        reject(reason);
      }, true);
      waiting.push({ cmd: cmd, callback: callback, error: error, payload: args, options: options });
      if (!flushQueued) {
        flushQueued = true;
        apply(microtask, window, [flush]);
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
    fixed(Object.freeze({ emit: emit })),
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
