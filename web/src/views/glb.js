// 3D models, turned by the hand in model-viewer.
import { el } from '../core/dom.js';
import { screenBox, srcOf } from './common.js';

let loaded = null;
function modelViewer() {
  loaded ||= import('/vendor/model-viewer/model-viewer.min.js');
  return loaded;
}

export default {
ext: ['glb'],
  glyph: 'model',
  async screen(entry) {
    await modelViewer();
    const mv = el('model-viewer', { className: 'model', src: srcOf(entry), alt: entry.name, 'camera-controls': true, 'interaction-prompt': 'none' });
    return screenBox('glb', mv);
  },
};
