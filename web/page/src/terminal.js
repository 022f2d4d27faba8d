// @ts-check
// The terminal itself: xterm.js with its addons, and the renderer that
// draws fastest here.

import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { WebglAddon } from '@xterm/addon-webgl';

import { installImages } from './images.js';

// What images on the page may take, the oldest let go first, and the most
// pixels of one (16 MB of them).
const IMAGES_MOST_MB = 32;
const IMAGE_PIXELS_MOST = 4 * 1024 * 1024;
const RESIZE_DEBOUNCE_MS = 100;

// WebGL draws faster than the DOM where a GPU draws it. Where the browser
// emulates one in software (a machine with no GPU, or one the browser will
// not use), each WebGL frame costs several times what the DOM renderer's
// does, and a flood of output draws five times slower: there the DOM
// renderer stays.
function gpuDraws() {
  const gl = document.createElement('canvas').getContext('webgl2');
  if (!gl) return false;
  const info = gl.getExtension('WEBGL_debug_renderer_info');
  const renderer = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER));
  const lose = gl.getExtension('WEBGL_lose_context');
  if (lose) lose.loseContext();
  return !/swiftshader|llvmpipe|softpipe|software|basic render/i.test(renderer);
}

/** @param {HTMLElement} element where it is drawn */
export function openTerminal(element) {
  const term = new Terminal({ allowProposedApi: true, fontFamily: 'monospace' });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  term.loadAddon(new WebLinksAddon());
  term.open(element);
  // Sixel and inline images (a reload does not bring them back).
  const images = installImages(term, { storageLimit: IMAGES_MOST_MB, pixelLimit: IMAGE_PIXELS_MOST });
  let renderer = 'dom';
  if (gpuDraws()) {
    try {
      const webgl = new WebglAddon();
      webgl.onContextLoss(() => webgl.dispose());
      term.loadAddon(webgl);
      renderer = 'webgl';
    } catch (e) {
      // The DOM renderer stays.
    }
  }
  // The terminal fills the window as it changes.
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  let resizeTimer;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => fit.fit(), RESIZE_DEBOUNCE_MS);
  });
  return { term, fit, images, renderer };
}
