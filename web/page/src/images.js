// @ts-check
// Images in output: sixel and the iTerm2 inline-image protocol, drawn by
// xterm.js's image addon. That protocol's size= is optional, and the addon
// draws only images that give it: the page gives it to those that do not,
// as the size of their base64 decoded, and hands them to the addon's own
// handler.

import { ImageAddon } from '@xterm/addon-image';

const BASE64 = /[A-Za-z0-9+/]/g;

export function installImages(term, options) {
  const images = new ImageAddon(options);
  term.loadAddon(images);
  // Handlers registered later are asked first; false passes the sequence on.
  term.parser.registerOscHandler(1337, (data) => {
    const header = /^File=([^:]*):/.exec(data);
    if (!header || !/(^|;)inline=1(;|$)/.test(header[1]) || /(^|;)size=/.test(header[1])) return false;
    const payload = data.slice(header[0].length);
    const digits = (payload.match(BASE64) || []).length;
    const size = Math.floor((digits * 3) / 4);
    // The addon's own handler of the protocol, which it does not export.
    /** @type {any} */
    const addon = images;
    const handler = addon._handlers && addon._handlers.get('iip');
    if (!handler || size === 0) return false;
    const sized = Uint32Array.from(`File=size=${size};${header[1]}:${payload}`, (c) => c.codePointAt(0) || 0);
    handler.start();
    handler.put(sized, 0, sized.length);
    return handler.end(true);
  });
  return images;
}
