// Makes the page tell less about the machine: a uniform time zone, processor count,
// platform text and graphics identity, slightly changed canvas read-backs, no battery state
// and generic device names. Evaluated once in the page; nothing of it is kept globally.
(function () {
  'use strict';

  // Dates and formatters in UTC.
  Date.prototype.getTimezoneOffset = function () {
    return 0;
  };
  if (typeof Intl !== 'undefined' && Intl.DateTimeFormat) {
    const PreviousDateTimeFormat = Intl.DateTimeFormat;
    // A plain function: called with `new` it still answers the formatter it returns.
    const UtcDateTimeFormat = function (locales, options) {
      const opts = options === undefined ? {} : options;
      opts.timeZone = 'UTC';
      return new PreviousDateTimeFormat(locales, opts);
    };
    UtcDateTimeFormat.prototype = PreviousDateTimeFormat.prototype;
    Intl.DateTimeFormat = UtcDateTimeFormat;
  }

  // Canvas read-backs: the low bit of every red byte flips, in the canvas itself.
  const previousToDataURL = HTMLCanvasElement.prototype.toDataURL;
  HTMLCanvasElement.prototype.toDataURL = function (...args) {
    try {
      const context = this.getContext('2d');
      if (context) {
        const image = context.getImageData(0, 0, this.width, this.height);
        const pixels = image.data;
        for (let i = 0; i < pixels.length; i += 4) pixels[i] ^= 1;
        context.putImageData(image, 0, 0);
      }
    } catch (e) {
      // A canvas that cannot be read (another origin's content, no size) is left alone.
    }
    return previousToDataURL.apply(this, args);
  };

  // Graphics identity.
  const UNMASKED_VENDOR_WEBGL = 0x9245;
  const UNMASKED_RENDERER_WEBGL = 0x9246;
  const maskGetParameter = (prototype) => {
    const previousGetParameter = prototype.getParameter;
    prototype.getParameter = function (query) {
      if (query === UNMASKED_VENDOR_WEBGL) return 'QuillMoor';
      if (query === UNMASKED_RENDERER_WEBGL) return 'QuillMoor GPU';
      return previousGetParameter.call(this, query);
    };
  };
  maskGetParameter(WebGLRenderingContext.prototype);
  if (typeof WebGL2RenderingContext !== 'undefined') {
    maskGetParameter(WebGL2RenderingContext.prototype);
  }

  // Battery state.
  if (navigator.getBattery) {
    navigator.getBattery = function () {
      return Promise.reject(new DOMException('Battery API blocked', 'NotAllowedError'));
    };
  }

  // Device names: generic labels numbered by position in the whole list. The replacement
  // goes on the prototype: a property of the media-devices object itself is lost when the
  // engine drops that object's script wrapper, which it may do while the page holds no
  // reference to it. The bound previous function keeps the object alive.
  if (navigator.mediaDevices && navigator.mediaDevices.enumerateDevices) {
    const previousEnumerate = navigator.mediaDevices.enumerateDevices.bind(navigator.mediaDevices);
    const stems = { audioinput: 'Microphone ', videoinput: 'Camera ', audiooutput: 'Speaker ' };
    Object.getPrototypeOf(navigator.mediaDevices).enumerateDevices = async function () {
      const devices = await previousEnumerate();
      return devices.map((device, index) => ({
        deviceId: device.deviceId,
        kind: device.kind,
        label: Object.prototype.hasOwnProperty.call(stems, device.kind)
          ? stems[device.kind] + (index + 1)
          : device.label,
        groupId: '',
      }));
    };
  }

  // Processor count and platform text, fixed on the navigator itself.
  Object.defineProperty(navigator, 'hardwareConcurrency', { value: 4 });
  Object.defineProperty(navigator, 'platform', { value: 'QuillMoor Desktop' });

  console.log('[QuillMoor] Anti-fingerprint protections active');
})();
