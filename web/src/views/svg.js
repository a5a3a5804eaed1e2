// Drawings, shown as pictures so their scripts never run here.
import { pictureView } from './image.js';

export default {
ext: ['svg'],
  ...pictureView('svg'),
};
