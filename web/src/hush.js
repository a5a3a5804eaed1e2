// A place page framed in the app keeps quiet and still until the app says otherwise: a card's
// thumbnail neither sounds, nor moves, nor takes the keyboard; the opened page is woken. The app
// tells the frame {told: {loud, still, handed}}, and the page asks {told: "?"} when it starts.
(function () {
  'use strict';
  if (window.parent === window || window.zullHush) return;
  const told = { loud: false, still: true, handed: false };
  window.zullHush = { get state() { return { ...told }; } };

  const own = new WeakMap(); // a medium's own muted wish, while we mute it
  const wants = new Set(); // media that meant to play while the page was still
  const paused = new Set(); // animations held
  const contexts = new Set(); // audio contexts made here
  const waitingContexts = new Set(); // those held from sounding
  let ours = false;

  function quiet(m) {
    if (!own.has(m)) own.set(m, m.muted);
    ours = true;
    m.muted = true;
    ours = false;
  }
  function unquiet(m) {
    if (!own.has(m)) return;
    ours = true;
    m.muted = own.get(m);
    ours = false;
    own.delete(m);
  }

  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    if (!told.loud) quiet(this);
    if (told.still) {
      wants.add(this);
      return Promise.resolve();
    }
    return play.call(this);
  };
  // Media that start on their own (autoplay) are caught as they start.
  document.addEventListener('play', (e) => {
    const m = e.target;
    if (!(m instanceof HTMLMediaElement)) return;
    if (!told.loud) quiet(m);
    if (told.still) {
      wants.add(m);
      m.pause();
    }
  }, true);
  document.addEventListener('volumechange', (e) => {
    const m = e.target;
    if (ours || told.loud || !(m instanceof HTMLMediaElement) || m.muted) return;
    own.set(m, false);
    quiet(m);
  }, true);

  const AC = window.AudioContext || window.webkitAudioContext;
  const resume = AC ? AC.prototype.resume : null;
  if (AC) {
    AC.prototype.resume = function () {
      if (!told.loud && contexts.has(this)) {
        waitingContexts.add(this);
        return Promise.resolve();
      }
      return resume.call(this);
    };
    class Hushed extends AC {
      constructor(...args) {
        super(...args);
        contexts.add(this);
        if (!told.loud) {
          waitingContexts.add(this);
          AC.prototype.suspend.call(this).catch(() => {});
        }
      }
    }
    window.AudioContext = Hushed;
    if (window.webkitAudioContext) window.webkitAudioContext = Hushed;
  }

  let still = null;
  function hold() {
    if (!still) {
      still = document.createElement('style');
      still.id = 'zull-still';
      still.textContent = '*, *::before, *::after { animation-play-state: paused !important; }';
    }
    if (!still.isConnected) (document.head || document.documentElement).appendChild(still);
    for (const a of document.getAnimations ? document.getAnimations() : []) {
      if (a.playState === 'running' && !(a instanceof CSSAnimation)) {
        a.pause();
        paused.add(a);
      }
    }
    for (const m of document.querySelectorAll('video, audio')) {
      if (!m.paused) {
        wants.add(m);
        m.pause();
      }
    }
  }
  function release() {
    if (still) still.remove();
    for (const a of paused) a.play();
    paused.clear();
    for (const m of wants) play.call(m).catch(() => {});
    wants.clear();
  }
  function hush() {
    for (const m of document.querySelectorAll('video, audio')) quiet(m);
    for (const c of contexts) {
      if (c.state === 'running') {
        waitingContexts.add(c);
        c.suspend().catch(() => {});
      }
    }
  }
  function sound() {
    for (const m of document.querySelectorAll('video, audio')) unquiet(m);
    for (const m of wants) unquiet(m);
    for (const c of waitingContexts) resume.call(c).catch(() => {});
    waitingContexts.clear();
  }

  function apply() {
    if (told.still) hold();
    else release();
    if (told.loud) sound();
    else hush();
  }

  // Media put on the page later are quieted as they come.
  new MutationObserver((records) => {
    if (told.loud) return;
    for (const r of records)
      for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        if (n instanceof HTMLMediaElement) quiet(n);
        else if (n.querySelectorAll) n.querySelectorAll('video, audio').forEach(quiet);
      }
  }).observe(document, { childList: true, subtree: true });

  // Not handed the hand, the page does not take the keyboard from the app.
  document.addEventListener('focusin', (e) => {
    if (told.handed || !e.target || typeof e.target.blur !== 'function') return;
    e.target.blur();
  }, true);

  addEventListener('message', (e) => {
    if (e.source !== parent || !e.data || typeof e.data !== 'object') return;
    const t = e.data.told;
    if (!t || typeof t !== 'object') return;
    for (const k of ['loud', 'still', 'handed']) if (typeof t[k] === 'boolean') told[k] = t[k];
    apply();
  });

  apply();
  try {
    parent.postMessage({ told: '?' }, '*');
  } catch (e) {}
})();
