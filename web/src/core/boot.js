// Boot: every part of the app installed once, in a fixed order, and the page's leaving.
import { meReady, myName } from '../auth.js';
import { installField, openField, closeField, inField } from '../chat/field.js';
import { installKeymap } from './keymap.js';
import { fieldOpen } from '../questions.js';
import { goBack, installRouter } from '../nav.js';
import { installStage, slide } from '../stage.js';
import { unheard } from '../files.js';
import { signIn, signOut, onAuth } from '../auth.js';

// A part the app gains later is installed only when the page carries its module.
async function carried(name) {
  try {
    const r = await fetch('/' + name, { method: 'HEAD' });
    if (!r.ok || !(r.headers.get('content-type') || '').includes('javascript')) return null;
    return await import('/' + name);
  } catch (e) {
    console.warn('part:', name, e);
    return null;
  }
}

const later = ['sound.js', 'core/theme.js', 'chat/chat.js', 'chat/side.js', 'arrive.js', 'chat/index.js', 'selection.js', 'bar.js', 'here.js'];

async function boot() {
  // Every later part is asked for at once; each is installed in its turn below.
  const asked = Object.fromEntries(later.map((name) => [name, carried(name)]));
  const part = (name) => asked[name];
  const ride = document.getElementById('ride');
  let played = null;
  if (ride) {
    played = part('sound.js').then((m) =>
      m && m.play ? m.play('torvane') : new Promise((r) => (ride.onended = r, setTimeout(r, 2500))),
    );
  }
  part('core/theme.js').then((m) => m?.applyTheme?.()).catch((e) => console.warn('look:', e));
  await meReady;

  installField();
  const chat = await part('chat/chat.js');
  chat?.installChat?.();
  const side = await part('chat/side.js');
  side?.installSide?.();

  installStage();
  await installRouter();
  accountControl();

  (await part('arrive.js'))?.installArrive?.();
  (await part('chat/index.js'))?.installChats?.();

  installKeymap({
    goBack,
    write: (c) => openField(c),
    closeField,
    inField,
    fieldIsOpen: fieldOpen,
    slide,
    closeChat: chat?.closeChat,
    chatBack: chat?.chatBack,
    chatFollows: chat?.chatFollows,
    stepOut: (await part('selection.js'))?.stepOut,
  });

  (await part('bar.js'))?.installBar?.();
  (await part('here.js'))?.installPresence?.();

  document.documentElement.dataset.booted = '';
  if (ride && played) {
    await played.catch(() => {});
    ride.classList.add('gone');
    const remove = () => ride.remove();
    ride.addEventListener('transitionend', remove, { once: true });
    setTimeout(remove, 1200);
  }
}

// The corner control signs in, and once signed in, out again.
function accountControl() {
  const b = document.createElement('button');
  b.id = 'sign-in';
  b.type = 'button';
  const show = () => (b.textContent = myName() ? 'sign out' : 'sign in');
  show();
  b.addEventListener('click', () => (myName() ? signOut() : signIn()));
  document.body.append(b);
  onAuth(show);
}

// Leaving: ask while a write is on its way; else set frames aside for the back-forward cache.
let aside = [];
function putBack() {
  for (const [frame, mark] of aside) mark.replaceWith(frame);
  aside = [];
}
addEventListener('beforeunload', (e) => {
  if (!unheard()) return;
  e.preventDefault();
  e.returnValue = '';
});
addEventListener('pagehide', () => {
  if (unheard()) return;
  for (const f of document.querySelectorAll('iframe')) {
    const mark = document.createComment('frame');
    f.replaceWith(mark);
    aside.push([f, mark]);
  }
  const again = () => putBack();
  addEventListener('pointerdown', again, { capture: true, once: true });
  addEventListener('keydown', again, { capture: true, once: true });
});
addEventListener('pageshow', (e) => e.persisted && putBack());

boot().catch((e) => console.error('boot:', e));
