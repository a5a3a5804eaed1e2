// Pointing's page side. In the app it only names the gestures' constants; inside a place's page
// framed by the app (the page guard carries this script) it tells the app where the page is,
// the look it wears, the keys that mean something, clicks, sideways swipes and links to other
// sites, since a framed page keeps its keys and clicks to itself.
(function () {
  'use strict';
  if (window.zullPoint) return;
  const gesture = { HOLD: 500, STILL: 4, PINCH: 30, NOTCH: 24, DWELL: 700 };

  // What is being written: editable text, or inside a field.
  const writes = (el) =>
    !!el && (el.isContentEditable || !!(el.closest && el.closest('input, textarea, select')));
  function writing() {
    let a = document.activeElement;
    while (a && a.shadowRoot && a.shadowRoot.activeElement) a = a.shadowRoot.activeElement;
    return a && a !== document.body && writes(a) ? a : null;
  }

  function meaning(e, written) {
    if (e.key === 'Escape') return e.defaultPrevented ? null : 'back';
    if (e.ctrlKey || e.metaKey || e.altKey || written || e.defaultPrevented) return null;
    if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') return 'beside';
    if ([...e.key].length === 1) return 'write';
    return null;
  }

  // A sideways wheel that nothing beneath the pointer can still scroll that way.
  function sideways(e) {
    if (Math.abs(e.deltaX) <= Math.abs(e.deltaY)) return false;
    for (let n = e.target; n && n.nodeType === 1 && n !== document.body; n = n.parentElement) {
      if (typeof n.zullSideways === 'function') {
        if (n.zullSideways(e.deltaX)) return false;
        continue;
      }
      const s = getComputedStyle(n);
      const span = n.scrollWidth - n.clientWidth;
      if (!/(auto|scroll)/.test(s.overflowX) || span <= 0) continue;
      // Right to left, the scroll runs from 0 at the right edge down to minus the span.
      const fromLeft = s.direction === 'rtl' ? n.scrollLeft + span : n.scrollLeft;
      if (e.deltaX > 0 ? fromLeft < span - 1 : fromLeft > 1) return false;
    }
    return true;
  }

  window.zullPoint = { gesture, writes, writing, meaning, sideways };
  if (window.parent === window) return;

  const tell = (m) => {
    try {
      parent.postMessage(m, '*');
    } catch (e) {}
  };
  tell({ at: location.pathname });

  // The look: the root's or the body's ground when it is wholly opaque, and the body's
  // typeface when the page chose one.
  function opaque(c) {
    const m = /^rgba?\(([^)]+)\)$/.exec(c || '');
    if (!m) return false;
    const parts = m[1].split(/[\s,/]+/).filter(Boolean);
    return parts.length < 4 || parseFloat(parts[3]) >= 1;
  }
  let initialFont = null;
  function lookNow() {
    const root = document.documentElement;
    const body = document.body;
    let bg = null;
    for (const el of [root, body]) {
      const c = el && getComputedStyle(el).backgroundColor;
      if (opaque(c)) {
        bg = c;
        break;
      }
    }
    if (initialFont === null) {
      const probe = document.createElement('span');
      probe.style.fontFamily = 'initial';
      root.appendChild(probe);
      initialFont = getComputedStyle(probe).fontFamily;
      probe.remove();
    }
    const f = body ? getComputedStyle(body).fontFamily : '';
    return { bg, font: f && f !== initialFont ? f : null };
  }
  let lastLook = '';
  function reportLook() {
    if (!document.documentElement) return;
    const look = lookNow();
    const text = JSON.stringify(look);
    if (text === lastLook) return;
    lastLook = text;
    tell({ look, at: location.href });
  }

  function settle() {
    reportLook();
    const watch = new MutationObserver(reportLook);
    watch.observe(document.documentElement, { attributes: true });
    if (document.body) watch.observe(document.body, { attributes: true });
    matchMedia('(prefers-color-scheme: dark)').addEventListener('change', reportLook);
  }
  if (document.readyState === 'loading') addEventListener('DOMContentLoaded', settle, { once: true });
  else settle();
  addEventListener('load', reportLook, { once: true });

  addEventListener('keydown', (e) => {
    const m = meaning(e, !!writing());
    if (!m) return;
    // Esc still reaches the page; the other keys are the app's.
    if (m !== 'back') e.preventDefault();
    tell({ keydown: { key: e.key } });
  });

  addEventListener('click', (e) => {
    const a = e.target && e.target.closest && e.target.closest('a[href]');
    if (a && !e.defaultPrevented) {
      let u = null;
      try {
        u = new URL(a.href, location.href);
      } catch (err) {}
      if (u && /^https?:$/.test(u.protocol) && u.origin !== location.origin) {
        e.preventDefault();
        tell({ visit: u.href });
      }
    }
    tell({ click: 1 });
  });

  addEventListener(
    'wheel',
    (e) => {
      if (e.ctrlKey || e.metaKey) return;
      if (sideways(e)) tell({ wheel: e.deltaX });
    },
    { passive: true },
  );
})();
