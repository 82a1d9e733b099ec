// The isolation frame's own script. It runs first in the frame's head: it takes the run-time
// key and the main page's origin from its own element, passes every call of the main page
// through the program's hook and seals the calls that pass with AES-256-GCM.
(function () {
  "use strict";
  const HOOK = "__CASEMENT_ISOLATION_HOOK__";
  const READY = "__CASEMENT_ISOLATION_READY__";
  const JSON_TYPE = "application/json";
  const BYTES_TYPE = "application/octet-stream";

  const element = document.currentScript;
  const mainOrigin = element.getAttribute("data-main-origin");
  const rawKey = new Uint8Array(JSON.parse(element.getAttribute("data-key")));
  element.removeAttribute("data-key");
  // importKey copies the bytes before it returns; the copy here is wiped at once.
  const keyPromise = crypto.subtle.importKey("raw", rawKey, { name: "AES-GCM" }, false, [
    "encrypt",
  ]);
  rawKey.fill(0);
  // Once imported, the key is used as it is: awaiting a settled promise costs every call a
  // turn of the job queue.
  let key = null;
  keyPromise.then((imported) => {
    key = imported;
  });

  const encoder = new TextEncoder();

  function isSealed(message) {
    const inner = message.payload;
    return (
      inner !== null &&
      typeof inner === "object" &&
      "nonce" in inner &&
      "payload" in inner &&
      "contentType" in inner
    );
  }

  function isCallPayload(message) {
    return (
      message !== null &&
      typeof message === "object" &&
      "callback" in message &&
      "error" in message &&
      !isSealed(message)
    );
  }

  // The message-encoding function: the arguments as bytes with their content type.
  function encodeArguments(args) {
    if (args instanceof ArrayBuffer) {
      return { contentType: BYTES_TYPE, bytes: new Uint8Array(args) };
    }
    if (args instanceof Uint8Array) {
      return { contentType: BYTES_TYPE, bytes: args };
    }
    const text = JSON.stringify(args === undefined ? {} : args);
    return { contentType: JSON_TYPE, bytes: encoder.encode(text === undefined ? "{}" : text) };
  }

  // As encodeArguments, but JSON stays text until it is written into the batch's buffer.
  function encodedParts(args) {
    if (args instanceof ArrayBuffer || args instanceof Uint8Array) {
      const { contentType, bytes } = encodeArguments(args);
      return { contentType: contentType, text: null, bytes: bytes };
    }
    const text = JSON.stringify(args === undefined ? {} : args);
    return { contentType: JSON_TYPE, text: text === undefined ? "{}" : text, bytes: null };
  }

  async function seal(call) {
    const { contentType, bytes } = encodeArguments(call.payload);
    const iv = crypto.getRandomValues(new Uint8Array(12));
    // The seal covers the command and the handler ids, so none of them can be swapped.
    const header = encoder.encode(JSON.stringify([call.cmd, call.callback, call.error, contentType]));
    const sealed = await crypto.subtle.encrypt(
      { name: "AES-GCM", iv: iv, additionalData: header, tagLength: 128 },
      key || (await keyPromise),
      bytes,
    );
    return {
      cmd: call.cmd,
      callback: call.callback,
      error: call.error,
      options: call.options,
      // As typed arrays: they cross to the main page without a copy.
      payload: { nonce: iv, payload: new Uint8Array(sealed), contentType: contentType },
    };
  }

  // Calls that came together leave together: their arguments one after another under one
  // seal, whose associated data lists the page's token and every call's name, ids, content
  // type and length in order.
  async function sealBatch(page, calls) {
    // JSON arguments are written straight into the one buffer (at most three bytes a UTF-16
    // unit), not encoded call by call and copied.
    const parts = calls.map((call) => encodedParts(call.payload));
    let bound = 0;
    for (const part of parts) bound += part.text === null ? part.bytes.length : part.text.length * 3;
    const buffer = new Uint8Array(bound);
    const headers = [];
    const list = [];
    let at = 0;
    for (let i = 0; i < calls.length; i++) {
      const call = calls[i];
      const { contentType, text, bytes } = parts[i];
      let length;
      if (text === null) {
        buffer.set(bytes, at);
        length = bytes.length;
      } else {
        length = encoder.encodeInto(text, buffer.subarray(at)).written;
      }
      at += length;
      headers.push([call.cmd, call.callback, call.error, contentType, length]);
      list.push({
        cmd: call.cmd,
        callback: call.callback,
        error: call.error,
        options: call.options,
        contentType: contentType,
        length: length,
      });
    }
    const plain = buffer.subarray(0, at);
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const sealed = await crypto.subtle.encrypt(
      {
        name: "AES-GCM",
        iv: iv,
        additionalData: encoder.encode(JSON.stringify([page, headers])),
        tagLength: 128,
      },
      key || (await keyPromise),
      plain,
    );
    return { page: page, calls: list, nonce: iv, payload: new Uint8Array(sealed) };
  }

  function passHook(call) {
    const hook = window[HOOK];
    return typeof hook === "function" ? hook(call) : call;
  }

  // One call, or a batch {page, calls}: every call passes the hook; one that passes alone
  // leaves in the single form. A hook that answers at once is not awaited.
  async function forward(message) {
    const passed = [];
    for (const call of isCallPayload(message) ? [message] : message.calls) {
      if (!isCallPayload(call)) continue;
      let result = passHook(call);
      if (result !== null && typeof result === "object" && typeof result.then === "function") {
        result = await result;
      }
      if (result !== null && result !== undefined) passed.push(result);
    }
    if (passed.length === 0) return;
    if (passed.length === 1) {
      const sealed = await seal(passed[0]);
      window.parent.postMessage(sealed, mainOrigin, [
        sealed.payload.nonce.buffer,
        sealed.payload.payload.buffer,
      ]);
      return;
    }
    const sealed = await sealBatch(message.page, passed);
    window.parent.postMessage(sealed, mainOrigin, [sealed.nonce.buffer, sealed.payload.buffer]);
  }

  function isBatch(message) {
    return (
      message !== null &&
      typeof message === "object" &&
      typeof message.page === "string" &&
      message.page.length > 0 &&
      Array.isArray(message.calls)
    );
  }

  // Calls are handled one after another, so they leave the frame in the order they came; a
  // message that finds none before it starts at once.
  let queue = null;
  let queued = 0;
  window.addEventListener("message", (event) => {
    if (event.origin !== mainOrigin || event.source !== window.parent) return;
    const message = event.data;
    if (!isCallPayload(message) && !isBatch(message)) return;
    queued++;
    const run = queue === null ? forward(message) : queue.then(() => forward(message));
    queue = run
      .catch((error) => console.error(error))
      .then(() => {
        if (--queued === 0) queue = null;
      });
  });

  // Ready the moment the page's own script sets the hook (a function, or null for none), so
  // the first calls wait for nothing else.
  let ready = false;
  function announce(hook) {
    if (ready || (typeof hook !== "function" && hook !== null)) return;
    ready = true;
    window.parent.postMessage(READY, mainOrigin);
  }
  let current = window[HOOK];
  Object.defineProperty(window, HOOK, {
    configurable: false,
    enumerable: false,
    get: () => current,
    set: (hook) => {
      current = hook;
      announce(hook);
    },
  });
  announce(current);
})();
