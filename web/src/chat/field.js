// The big field: the line in the middle of the view where the person writes and where the
// app's questions are asked and answered.
import { el } from '../core/dom.js';
import { writes } from '../core/keymap.js';
import { drawQuestions, setFieldOpen, fieldOpen, sayInto } from '../questions.js';

let box, prompt, input, below, said;
let question = null;
let stopSaying = null;
let busy = false;

function make() {
  if (box) return;
  prompt = el('div', { className: 'field-prompt', id: 'field-prompt' });
  input = el('input', {
    className: 'field-input',
    type: 'text',
    autocomplete: 'off',
    spellcheck: false,
    'aria-labelledby': 'field-prompt',
    'aria-label': 'write',
  });
  below = el('div', { className: 'field-address', 'aria-live': 'polite' });
  said = el('div', { className: 'field-said', 'aria-live': 'polite' });
  box = el('div', { id: 'field', className: 'big-field', role: 'dialog', 'aria-label': 'the big field', hidden: true },
    prompt, input, below, said);
  document.body.append(box);
  input.addEventListener('input', showAddress);
  writes(input, (e) => {
    if (e.key !== 'Enter' || e.isComposing) return false;
    answer();
    return true;
  });
}

function showAddress() {
  const a = question?.address?.(input.value);
  below.textContent = a || '';
}

function draw(q) {
  make();
  question = q;
  prompt.textContent = q ? q.prompt : '';
  input.type = q?.kind === 'email' ? 'email' : 'text';
  input.setAttribute('aria-label', q ? q.prompt : 'write');
  input.hidden = !!q?.told;
  showAddress();
}

function say(text) {
  stopSaying?.();
  stopSaying = sayInto(said, text);
}

async function answer() {
  if (!question || busy) return;
  const q = question;
  const typed = input.value;
  let got;
  busy = true;
  box.classList.add('moving');
  try {
    got = q.take(typed);
    if (got && typeof got.then === 'function') {
      got = await got;
      if (got === false) {
        input.value = typed;
        draw(q);
        return;
      }
    }
  } catch (e) {
    console.warn('question:', e);
    got = false;
  } finally {
    busy = false;
    box.classList.remove('moving');
  }
  // A question asked meanwhile starts from an empty line.
  if (question !== q) {
    if (input.value === typed) input.value = '';
    return;
  }
  if (got === false) return;
  input.value = '';
  if (typeof got === 'string') {
    say(got);
    question = null;
    draw(null);
    return;
  }
  if (got && typeof got === 'object') {
    draw(got);
    input.focus();
    return;
  }
  question = null;
  closeField();
}

export function openField(text = '') {
  make();
  box.hidden = false;
  document.documentElement.classList.add('field-open');
  setFieldOpen(true);
  if (text) input.value = input.value + text;
  if (!question) draw(null);
  input.focus();
  showAddress();
}

export function closeField() {
  if (!box || box.hidden) return;
  box.hidden = true;
  stopSaying?.();
  said.textContent = '';
  document.documentElement.classList.remove('field-open');
  if (question && !question.keep) question = null;
  input.value = '';
  input.blur();
  setFieldOpen(false);
}

export const inField = (node) => !!box && box.contains(node);

export function installField() {
  make();
  drawQuestions((q) => {
    draw(q);
    openField();
  });
}

export { fieldOpen };
