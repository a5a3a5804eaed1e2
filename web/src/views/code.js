// Source files: text in a fixed-width face, editable when opened.
import { textView } from './text.js';

export default {
ext: ['css', 'js', 'json', 'ts', 'tsx', 'jsx', 'xml', 'yaml', 'yml', 'sh', 'py', 'go', 'rs', 'c', 'cpp', 'java', 'php', 'sql', 'vue', 'svelte'],
  ...textView('code'),
};
