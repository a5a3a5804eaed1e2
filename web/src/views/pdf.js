// PDF files: the first page on the card, every page when opened, drawn by pdf.js.
import { el } from '../core/dom.js';
import { screenBox, srcOf } from './common.js';

let lib = null;
function pdfjs() {
  lib ||= import('/vendor/pdfjs/pdf.min.mjs').then((m) => {
    m.GlobalWorkerOptions.workerSrc = '/vendor/pdfjs/pdf.worker.min.mjs';
    return m;
  });
  return lib;
}

async function drawPage(doc, n, width) {
  const page = await doc.getPage(n);
  const base = page.getViewport({ scale: 1 });
  const vp = page.getViewport({ scale: (width * (devicePixelRatio || 1)) / base.width });
  const canvas = el('canvas', { className: 'pdf-page', width: Math.ceil(vp.width), height: Math.ceil(vp.height), 'aria-label': `page ${n}` });
  await page.render({ canvas, canvasContext: canvas.getContext('2d'), viewport: vp }).promise;
  return canvas;
}

export default {
ext: ['pdf'],
  glyph: 'pdf',
  async screen(entry) {
    const m = await pdfjs();
    const doc = await m.getDocument({ url: srcOf(entry) }).promise;
    const box = screenBox('pdf', await drawPage(doc, 1, 480));
    box.pdf = doc;
    return box;
  },
  async upgrade(box) {
    const doc = box.pdf;
    if (!doc) return;
    for (let n = 2; n <= Math.min(doc.numPages, 50); n++) box.append(await drawPage(doc, n, 480));
  },
};
