// The app's pointer is the brand's hand, worn as the system cursor itself over the app and over
// every page framed in it. Loaded first, so the hand is there from the first moment.
import { Hand, Lips, poseOf } from './vendor/brand/design/hand/hand.js';

// The system's cursor for each pose, where the browser will not show a picture.
const SYSTEM = { default: 'grab', pointer: 'pointer', grabbing: 'grabbing', pinch: 'ew-resize' };

const DARK = '#1a1a1a';
const LIGHT = '#fff';
const framed = window.parent !== window;

const hand = {
  dark: document.documentElement.getAttribute('data-theme') === 'dark',
  open: null, // null while the voice does not hear, else how far the lips open
  word: 'default',
  held: false,
  worn: null,
};

const pictures = new Map();
const covered = new WeakMap(); // document -> its constructed sheet

function pictureFor(word) {
  if (word === 'none' || /^url\(/i.test(word)) return word;
  const pose = poseOf(word);
  const lips = hand.open !== null && pose === 'default';
  const key = (lips ? 'lips' + hand.open : pose) + '|' + (lips ? false : hand.held) + '|' + hand.dark;
  if (pictures.has(key)) return pictures.get(key);
  const [ink, paper] = hand.dark ? [DARK, LIGHT] : [LIGHT, DARK];
  const drawing = lips ? new Lips(ink, paper).open(hand.open) : new Hand(ink, paper).to(pose).pressed(hand.held);
  for (let i = 0; i < 120 && drawing.step(1 / 60); i++);
  let value = drawing.cursor().replace(/,\s*auto\s*$/, ', ' + SYSTEM[lips ? 'default' : pose]);
  if (!CSS.supports('cursor', value)) value = SYSTEM[lips ? 'default' : pose];
  pictures.set(key, value);
  return value;
}

function sheetText(picture) {
  return (
    `:root:not([data-bare]) { cursor: ${picture} !important; }\n` +
    `:root:not([data-bare]) * { cursor: inherit !important; }`
  );
}

function cover(doc) {
  if (!doc || covered.has(doc)) return;
  const view = doc.defaultView;
  // A framed page that runs this script itself talks for its own pointer.
  if (doc !== document && view?.zullTalk) return;
  let sheet;
  try {
    sheet = new view.CSSStyleSheet();
    doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
  } catch {
    return;
  }
  covered.set(doc, sheet);
  hand.worn ??= pictureFor(hand.word);
  sheet.replaceSync(sheetText(hand.worn));
  if (doc !== document) watchDoc(doc);
}

// Wears a picture in every covered document, only when it changes: each change briefly shows the arrow.
function wearAll(picture) {
  if (picture === hand.worn) return;
  hand.worn = picture;
  const text = sheetText(picture);
  for (const doc of allDocs()) covered.get(doc)?.replaceSync(text);
}

function allDocs() {
  const out = [document];
  for (const f of document.querySelectorAll('iframe')) {
    try {
      if (f.contentDocument) out.push(f.contentDocument);
    } catch {}
  }
  return out;
}

// What the page itself would show over an element, with the covering lifted for a moment.
function wordOver(el) {
  if (!el || el.nodeType !== 1) return 'default';
  const doc = el.ownerDocument;
  const root = doc.documentElement;
  const inline = root.style.cursor;
  if (inline) return inline;
  root.setAttribute('data-bare', '');
  const word = doc.defaultView.getComputedStyle(el).cursor;
  root.removeAttribute('data-bare');
  return word || 'default';
}

let over = null;
function restand(target = over) {
  over = target;
  if (!hand.held) hand.word = target ? wordOver(target) : 'default';
  wearAll(pictureFor(hand.word));
}

function tellFrames() {
  const msg = { hand: { dark: hand.dark, open: hand.open } };
  for (const f of document.querySelectorAll('iframe')) {
    try {
      f.contentWindow?.postMessage(msg, '*');
    } catch {}
  }
}

function changed() {
  restand();
  tellFrames();
}

function watchDoc(doc) {
  doc.addEventListener('pointerover', (e) => restand(e.target), true);
  doc.addEventListener('pointerdown', () => {
    hand.held = true;
    restand();
  }, true);
  const release = () => {
    hand.held = false;
    restand();
  };
  doc.addEventListener('pointerup', release, true);
  doc.addEventListener('pointercancel', release, true);
  doc.documentElement.addEventListener('pointerleave', () => restand(null));
  // Carrying is the app's own: pictures, links and selected words are not dragged by the browser.
  doc.addEventListener('dragstart', (e) => {
    const t = e.target.nodeType === 1 ? e.target : e.target.parentElement;
    if (t?.closest?.('[draggable="true"]')) return;
    e.preventDefault();
  }, true);
  new MutationObserver(() => restand()).observe(doc.documentElement, { attributes: true, attributeFilter: ['style'] });
}

function coverFrame(f) {
  const go = () => {
    try {
      cover(f.contentDocument);
    } catch {}
  };
  f.addEventListener('load', go);
  go();
}

function start() {
  cover(document);
  watchDoc(document);
  new MutationObserver(() => {
    const dark = document.documentElement.getAttribute('data-theme') === 'dark';
    if (dark !== hand.dark && !framed) {
      hand.dark = dark;
      changed();
    }
  }).observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
  document.querySelectorAll('iframe').forEach(coverFrame);
  new MutationObserver((records) => {
    for (const r of records)
      for (const n of r.addedNodes) {
        if (n.nodeName === 'IFRAME') coverFrame(n);
        else n.querySelectorAll?.('iframe').forEach(coverFrame);
      }
  }).observe(document, { childList: true, subtree: true });

  window.addEventListener('message', (e) => {
    const h = e.data?.hand;
    if (h === undefined) return;
    if (h === '?') {
      e.source?.postMessage({ hand: { dark: hand.dark, open: hand.open } }, '*');
    } else if (framed && e.source === window.parent && h && typeof h === 'object') {
      hand.dark = !!h.dark;
      hand.open = h.open ?? null;
      changed();
    }
  });
  if (framed) window.parent.postMessage({ hand: '?' }, '*');
}

// The voice's way to the lips.
window.zullTalk = {
  on(hears) {
    hand.open = hears ? 0 : null;
    changed();
  },
  open(n) {
    if (hand.open === null) return;
    hand.open = Math.max(0, Math.round((Number(n) || 0) * 2) / 2);
    changed();
  },
  get state() {
    return { ...hand };
  },
};

start();
