// Every view by name, and the view of an extension.
import folder, { branch } from './folder.js';
import text from './text.js';
import code from './code.js';
import image from './image.js';
import svg from './svg.js';
import video from './video.js';
import sound from './sound.js';
import pdf from './pdf.js';
import glb from './glb.js';
import font from './font.js';
import vtt from './vtt.js';
import link from './link.js';
import html from './html.js';
import * as more from './index.js';

export const views = { folder, branch, text, code, image, svg, video, sound, pdf, glb, font, vtt, link, html, ...more };
const byExt = new Map();
for (const [name, v] of Object.entries(views)) for (const x of v.ext || []) byExt.set(x, name);

export const viewOf = (ext) => byExt.get(ext) || 'file';
export const viewNamed = (name) => views[name] || more.file;
