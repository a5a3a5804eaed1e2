// The question line: the one way the app asks for a word, a name or a confirmation. The
// big field draws the question; until a drawer registers, the question waits.
import { bus } from './core/util.js';

let open = false;
const openings = bus();
let drawer = null;
let waiting = null;

export const fieldOpen = () => open;
export const onFieldOpen = (fn) => openings.on(fn);
export function setFieldOpen(v) {
  if (open === !!v) return;
  open = !!v;
  openings.emit(open);
}

export function drawQuestions(draw) {
  drawer = draw;
  if (waiting) {
    const q = waiting;
    waiting = null;
    draw(q);
  }
}

export function ask(question) {
  if (drawer) drawer(question);
  else waiting = question;
  return question;
}

// A repeating question reads its taking function's answer: false stays, a text asks
// again with it as the prompt, anything else closes.
function repeating(prompt, take, extra = {}) {
  const q = { prompt, keep: false, ...extra };
  q.take = async (answer) => {
    const said = await take(answer);
    if (said === false) return false;
    if (typeof said === 'string' && said) return { ...q, prompt: said };
    return null;
  };
  return q;
}

export function questionWord(entering) {
  const q = {
    prompt: 'the word?',
    keep: true,
    take: async (answer) => {
      if (!answer.trim()) return false;
      return (await entering(answer.trim())) ? null : { ...q, prompt: 'not the word — try again' };
    },
  };
  return ask(q);
}

export function questionEmail(reason = 'your email?', take) {
  return ask({ prompt: reason, keep: true, take, kind: 'email' });
}

export function tell(text) {
  return ask({ prompt: text, take: () => null, told: true });
}

export function questionDelete(name, run, note) {
  const prompt = `type ${name} to delete it${note ? `, ${note},` : ''} forever`;
  const q = {
    prompt,
    take: async (answer) => {
      if (answer.trim() !== name) return { ...q };
      const said = await run();
      return typeof said === 'string' && said ? { prompt: said, take: () => null, told: true } : null;
    },
  };
  return ask(q);
}

export function questionFor(prompt, take, address) {
  return ask(repeating(prompt, take, { address }));
}

export function questionStays(prompt, take, address) {
  return ask({ prompt, take, address, keep: true });
}

// A line said by the app lights word by word, each after 60 ms per character and one.
export function sayInto(box, text) {
  box.textContent = '';
  const words = String(text).split(/(\s+)/);
  const spans = words.map((w) => {
    const s = document.createElement('span');
    s.textContent = w;
    if (w.trim()) s.className = 'unlit';
    box.append(s);
    return s;
  });
  let i = 0;
  let timer = 0;
  const step = () => {
    while (i < spans.length && !words[i].trim()) i++;
    if (i >= spans.length) return;
    spans[i].className = 'lit';
    const n = [...words[i]].length;
    i++;
    timer = setTimeout(step, 60 * (n + 1));
  };
  step();
  return () => clearTimeout(timer);
}
