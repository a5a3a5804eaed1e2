// The big field: the line in the middle of the view where the person writes and where the
// app's questions are asked and answered.
import { el } from '../core/dom.js';
import { writes } from '../core/keymap.js';
import { drawQuestions, setFieldOpen, fieldOpen, sayInto } from '../questions.js';
import { faceOf } from '../core/dom.js';
import { getRoot, editable, somewhere, placeName } from '../core/state.js';
import { myName, signIn } from '../auth.js';
import { currentSelection, onSelection } from '../selection.js';

let box, prompt, input, below, said, faces, points;
let docked = null; // the chat card's foot, while a chat is open
let hooks = { say: null, start: null, typed: null, go: null, known: () => [] };
let lifted = [];
let startWith = [];
let question = null;
let stopSaying = null;
let busy = false;
let leaving = 0;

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
  faces = el('div', { className: 'field-to', 'aria-label': 'said to' });
  points = el('div', { className: 'field-points', 'aria-label': 'pointed at', hidden: true });
  box = el('div', { id: 'field', className: 'big-field', role: 'dialog', 'aria-label': 'the big field', hidden: true },
    prompt, faces, points, input, below, said);
  // What is carried or dropped here is for the chat.
  box.dataset.zullChatField = '';
  onSelection(drawPoints);
  drawPoints();
  document.body.append(box);
  input.addEventListener('input', (e) => {
    showAddress();
    typedNow();
    endsItself(e.inputType === 'insertFromPaste');
  });
  writes(input, (e) => {
    if (e.key !== 'Enter' || e.isComposing) return false;
    if (question) answer();
    else send();
    return true;
  });
  placeholder();
}

// Some answers end themselves: a code at its eighth hex digit, an address after a second's rest
// (at once when pasted). Nobody signed in, a whole address typed into the open field signs in.
const CODE = /^[0-9a-f]{8}$/i;
const WHOLE_EMAIL = /^[^\s@,;:]+@[^\s@,;:]+\.[a-z]{2,}$/i;
let resting = 0;
function endsItself(pasted) {
  clearTimeout(resting);
  const typed = input.value.trim();
  const q = question;
  if (q?.kind === 'code') {
    if (CODE.test(typed)) answer();
    return;
  }
  const signingIn = !q && !docked && !myName() && fieldOpen();
  if (!(q?.kind === 'email' || signingIn) || !WHOLE_EMAIL.test(typed)) return;
  const go = () => {
    if (question !== q || input.value.trim() !== typed || busy) return;
    if (q) return answer();
    signIn();
    input.value = typed;
    answer();
  };
  if (pasted) go();
  else resting = setTimeout(go, 1000);
}

// What is picked is what the words will be about: its addresses stand above them.
function drawPoints() {
  if (!points) return;
  const picked = currentSelection();
  points.replaceChildren(...picked.map((p) => el('span', { className: 'field-point', textContent: p.at })));
  points.hidden = !picked.length;
}

function showAddress() {
  const a = question?.address?.(input.value);
  below.textContent = a || '';
}

function draw(q) {
  make();
  question = q;
  placeholder();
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
    // Said, the field leaves a little later, unless it was used meanwhile.
    clearTimeout(leaving);
    leaving = setTimeout(() => !question && !input.value && closeField(), 2600);
    return;
  }
  if (got && typeof got === 'object') {
    draw(got);
    input.focus();
    return;
  }
  question = null;
  if (docked) {
    draw(null);
    if (q.restore) input.value = q.restore();
    return;
  }
  closeField();
}

// ---- addressees ----

// The same leading pattern as the service's: an address, or a word, then a stop.
const LEAD = /^\s*(@?[^\s@,;:]+|[^\s@,;]+@[^\s@,;:]+\.[^\s@,;:]{2,})[\s,;:]+/;
const EMAIL = /^[^\s@,;:]+@[^\s@,;:]+\.[^\s@,;:]{2,}$/;
const PLAIN = /^[\w-]+$/;

// Lifts the leading addressees out of a text: {to, rest}. `known` are the bare words
// that may address someone (the place's people and those in the chat).
export function lift(text, { known = [], me = '', editor = false, place = '' } = {}) {
  const to = [];
  let rest = String(text);
  const knows = new Set(known.map((k) => String(k).toLowerCase()));
  for (;;) {
    const m = LEAD.exec(rest);
    if (!m) break;
    const token = m[1].toLowerCase();
    const hasAt = token.startsWith('@');
    const word = hasAt ? token.slice(1) : token;
    let name;
    if (EMAIL.test(token)) name = token;
    else if (hasAt && editor && (word === 'everyone' || (place && word === place.toLowerCase()))) name = '*';
    else if (!PLAIN.test(word) || word === 'everyone' || word === String(me).toLowerCase()) break;
    else if (hasAt || word === 'claude' || knows.has(word)) name = word;
    else break;
    if (!to.includes(name)) to.push(name);
    rest = rest.slice(m[0].length);
  }
  return { to, rest };
}

function liftNow(sending = false) {
  if (!docked && !sending) return { to: [], rest: input.value };
  return lift(input.value, { known: hooks.known(), me: myName() || '', editor: editable(), place: placeName(getRoot().key) });
}

function drawFaces() {
  if (!faces) return;
  const all = [...new Set([...startWith, ...lifted])];
  faces.replaceChildren(...all.map((who) => faceOf(who === 'claude' ? { agent: 'claude', who } : { who }, { label: who === '*' ? 'everyone' : who })));
  faces.hidden = !all.length;
}

function typedNow() {
  const n = input.value.length;
  box.classList.toggle('long', n > 100);
  box.classList.toggle('longer', n > 50 && n <= 100);
  if (question) return;
  lifted = liftNow().to;
  drawFaces();
  hooks.typed?.(input.value);
}

function placeholder() {
  input.placeholder = question ? '' : docked ? 'write, or hold two fingers here and talk' : 'just think';
}

const looksLikeAddress = (t) => /^(https?:\/\/\S+|\/\S*)$/.test(t.trim());

// Enter with no question: the words are said into the open chat, or begin one, or go.
async function send() {
  const typed = input.value;
  if (!typed.trim() || busy) return;
  if (!docked && looksLikeAddress(typed)) {
    input.value = '';
    closeField();
    return hooks.go?.(typed.trim());
  }
  const { to, rest } = liftNow(true);
  const all = [...new Set([...startWith, ...to])];
  if (!rest.trim()) return;
  if (!docked && !somewhere()) return;
  const go = async () => {
    busy = true;
    input.value = '';
    lifted = [];
    drawFaces();
    try {
      if (docked) await hooks.say?.(rest.trim(), all);
      else await hooks.start?.(rest.trim(), all);
    } catch (e) {
      console.warn('say:', e.message);
      input.value = typed;
    } finally {
      busy = false;
    }
  };
  // Words to someone who is not in the place are sent only when the writer says so.
  const known = new Set(hooks.known().map((k) => String(k).toLowerCase()));
  const strangers = all.filter((w) => w !== '*' && w !== 'claude' && !known.has(w));
  if (!strangers.length) return go();
  let yes = false;
  draw({
    prompt: `${strangers.join(', ')} ${strangers.length > 1 ? 'are' : 'is'} not in this place — say it to them? (yes)`,
    take: (answer) => {
      yes = /^\s*y(es)?\s*$/i.test(answer);
      return null;
    },
    restore: () => {
      if (yes) setTimeout(go);
      return typed;
    },
  });
  input.value = '';
  input.focus();
}

// The chat card docks the field at its foot, and lets it go when it closes.
export function dock(foot, { say, known, typed, draft = '', to = [] } = {}) {
  make();
  docked = foot;
  hooks = { ...hooks, say, known: known || (() => []), typed };
  startWith = to;
  foot.append(box);
  box.classList.add('docked');
  box.hidden = false;
  input.value = draft;
  lifted = liftNow().to;
  drawFaces();
  placeholder();
}
export function undock() {
  if (!box || !docked) return;
  docked = null;
  startWith = [];
  lifted = [];
  hooks = { ...hooks, say: null, typed: null, known: hooks.base || (() => []) };
  box.classList.remove('docked');
  document.body.append(box);
  box.hidden = !fieldOpen();
  if (!fieldOpen()) input.value = '';
  drawFaces();
  placeholder();
}
export const isDocked = () => !!docked;
export const fieldInput = () => input;
// The chat's parts tell the field how to start a chat and where addresses go.
export function fieldHooks(more) {
  hooks = { ...hooks, ...more, base: more.known || hooks.base };
}

// Text passed in is typed: 3 characters every 16 ms, the first at once.
let typing = 0;
function typeIn(text, pasted) {
  clearInterval(typing);
  const chars = [...String(text)];
  const step = () => {
    if (!chars.length) return clearInterval(typing);
    input.value += chars.splice(0, 3).join('');
    // Pasted words count as pasted once they are all in.
    input.dispatchEvent(new InputEvent('input', { inputType: pasted && !chars.length ? 'insertFromPaste' : 'insertText' }));
  };
  step();
  if (chars.length) typing = setInterval(step, 16);
}

export function openField(text = '', { pasted = false } = {}) {
  make();
  box.hidden = false;
  clearTimeout(leaving);
  if (docked) {
    if (text) typeIn(text, pasted);
    input.focus();
    return;
  }
  document.documentElement.classList.add('field-open');
  setFieldOpen(true);
  if (!question) draw(null);
  if (text) typeIn(text, pasted);
  input.focus();
  showAddress();
}

export function closeField() {
  if (!box || box.hidden || docked) return;
  clearInterval(typing);
  clearTimeout(resting);
  clearTimeout(leaving);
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
