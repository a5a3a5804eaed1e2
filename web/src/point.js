// Pointing's page side: the gestures' constants and what a press, a hold and a held drag mean on
// a page. The app loads it, and the page guard carries it into every place page the app frames:
// there it tells the app where the page is, the look it wears, what was picked, the keys that
// mean something, clicks, wheels and links to other sites, and takes the app's orders back,
// since a framed page keeps its pointer and keys to itself.
(function () {
  'use strict';
  if (window.zullPoint) return;
  const gesture = { HOLD: 500, STILL: 4, PINCH: 30, NOTCH: 24, DWELL: 700 };
  const QUOTE = 300;

  const keyOf = (el) => (el && el.dataset && el.dataset.zullNode ? el.dataset.zullNode.split('/') : null);

  // What stands for itself when pressed; inside a drawing only the drawing does.
  const SELF = new Set(['a', 'img', 'picture', 'video', 'audio', 'canvas', 'iframe', 'svg', 'input', 'button', 'select', 'textarea']);
  function means(el) {
    if (!el || el.nodeType !== 1) return false;
    const tag = el.localName;
    if (SELF.has(tag)) return true;
    if (el.closest && el.closest('svg')) return false;
    const d = getComputedStyle(el).display;
    return d !== 'inline' && d !== 'contents';
  }

  // [left, top, width, height] in the view; the body stands for the whole scrolled document.
  function boxOf(el) {
    const doc = el.ownerDocument || document;
    const win = doc.defaultView || window;
    if (el === doc.body) {
      const s = doc.scrollingElement || doc.documentElement;
      return [-win.scrollX, -win.scrollY, Math.max(1, s.scrollWidth), Math.max(1, s.scrollHeight)];
    }
    const r = el.getBoundingClientRect();
    if (el.localName === 'video' && el.videoWidth && el.videoHeight) {
      const k = Math.min(r.width / el.videoWidth, r.height / el.videoHeight);
      const w = el.videoWidth * k;
      const h = el.videoHeight * k;
      return [r.left + (r.width - w) / 2, r.top + (r.height - h) / 2, Math.max(1, w), Math.max(1, h)];
    }
    return [r.left, r.top, Math.max(1, r.width), Math.max(1, r.height)];
  }
  const two = (n) => String(Math.round(n * 100) / 100);
  function areaKey(rect, box) {
    const [x, y, w, h] = rect;
    const [bx, by, bw, bh] = box;
    const p = [((x - bx) / bw) * 100, ((y - by) / bh) * 100, (w / bw) * 100, (h / bh) * 100];
    return `xywh[${p.map(two).join(',')}]`;
  }
  const tAt = (a, b) => (b === undefined || b === null ? `t[${two(a)}]` : `t[${two(a)},${two(b)}]`);
  // The numbers of the named step of a key or address, or null.
  function stepOf(steps, name) {
    const list = Array.isArray(steps) ? steps : String(steps || '').split('/');
    for (const s of list) {
      const m = /^([a-z]+)\[([^\]]*)\]$/.exec(s);
      if (m && m[1] === name) return m[2].split(',').map(Number);
    }
    return null;
  }
  // An address split at its first node step: [file, steps].
  function splitAt(address) {
    const a = String(address || '');
    const m = /\/[a-zA-Z][\w-]*\[[\d.,]+\]/.exec(a);
    if (!m) return [a, []];
    return [a.slice(0, m.index), a.slice(m.index + 1).split('/')];
  }

  const cut = (t) => (t.length > QUOTE ? t.slice(0, QUOTE) : t);
  function saysOf(el) {
    const t = (el.innerText || el.textContent || '').replace(/\s+/g, ' ').trim();
    if (t) return cut(t);
    return cut(el.getAttribute('alt') || el.getAttribute('aria-label') || el.getAttribute('title') || '');
  }
  function wordsIn(el, rect) {
    const [x, y, w, h] = rect;
    const doc = el.ownerDocument || document;
    const walk = doc.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    const range = doc.createRange();
    const out = [];
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      if (!n.textContent.trim()) continue;
      range.selectNodeContents(n);
      const b = range.getBoundingClientRect();
      if (b.right >= x && b.left <= x + w && b.bottom >= y && b.top <= y + h) out.push(n.textContent.trim());
    }
    return cut(out.join(' ').replace(/\s+/g, ' '));
  }

  // The area box drawn while a held drag spans it.
  function areaEl(doc = document) {
    let a = doc.querySelector('zull-area:not(.picked-area)');
    if (a) return a;
    a = doc.createElement('zull-area');
    a.style.cssText =
      'position:fixed;pointer-events:none;display:none;box-sizing:border-box;' +
      'border:1px solid var(--accent, #5b7cfa);border-radius:var(--size, 4px);z-index:var(--opened-level, 9)';
    (doc.body || doc.documentElement).appendChild(a);
    return a;
  }
  function lay(a, rect) {
    if (!rect) {
      a.style.display = 'none';
      return;
    }
    const [x, y, w, h] = rect;
    Object.assign(a.style, { display: 'block', left: x + 'px', top: y + 'px', width: w + 'px', height: h + 'px' });
  }

  // Picked and peer marks: the attribute moves to exactly the given elements.
  function mark(doc, kind, els, colors) {
    const attr = kind === 'peer' ? 'data-zull-peer' : 'data-zull-selected';
    if (!doc.getElementById('zull-selection-outline')) {
      const s = doc.createElement('style');
      s.id = 'zull-selection-outline';
      s.textContent =
        '[data-zull-selected]{outline:1px solid var(--accent, #5b7cfa);outline-offset:-1px}' +
        '[data-zull-peer]{outline:1px solid var(--mark-color, #5b7cfa);outline-offset:-1px}';
      (doc.head || doc.documentElement).appendChild(s);
    }
    const keep = new Set(els);
    for (const e of doc.querySelectorAll(`[${attr}]`)) {
      if (!keep.has(e)) {
        e.removeAttribute(attr);
        if (kind === 'peer') e.style.removeProperty('--mark-color');
      }
    }
    els.forEach((e, i) => {
      e.setAttribute(attr, '');
      if (kind === 'peer' && colors && colors[i]) e.style.setProperty('--mark-color', colors[i]);
    });
  }

  // What is being written: editable text, or inside a field.
  const writes = (el) =>
    !!el && (el.isContentEditable || !!(el.closest && el.closest('input, textarea, select')));
  function writing() {
    let a = document.activeElement;
    while (a && a.shadowRoot && a.shadowRoot.activeElement) a = a.shadowRoot.activeElement;
    return a && a !== document.body && writes(a) ? a : null;
  }
  function fieldOf(el) {
    if (!el || el.nodeType !== 1) return null;
    const f = el.closest('textarea, input');
    if (f) {
      if (f.localName === 'textarea') return f;
      const t = (f.getAttribute('type') || '').toLowerCase();
      return ['', 'text', 'search', 'url', 'tel'].includes(t) ? f : null;
    }
    let top = null;
    for (let n = el; n && n.nodeType === 1; n = n.parentElement) if (n.isContentEditable) top = n;
    return top;
  }
  // Heard words written into a field as typing would; each later hearing replaces the last.
  function dictate(field) {
    if (document.activeElement !== field) {
      field.focus();
      if ('value' in field && field.localName !== 'div') field.setSelectionRange(field.value.length, field.value.length);
      else {
        const r = document.createRange();
        r.selectNodeContents(field);
        r.collapse(false);
        const s = getSelection();
        s.removeAllRanges();
        s.addRange(r);
      }
    }
    let last = '';
    return (heard) => {
      const plain = 'value' in field && field.localName !== 'div';
      const before = plain ? field.value.slice(0, field.selectionStart) : '';
      let text = String(heard || '');
      if (!last && before && !/\s$/.test(before) && text) text = ' ' + text;
      if (plain) {
        const end = field.selectionStart;
        const from = end - last.length;
        field.setRangeText(text, Math.max(0, from), end, 'end');
        field.dispatchEvent(new InputEvent('input', { bubbles: true, data: text, inputType: 'insertText' }));
      } else {
        for (let i = 0; i < last.length; i++) document.execCommand('delete');
        document.execCommand('insertText', false, text);
      }
      last = text;
    };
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

  // A press becomes held after HOLD unless its pointer moved farther than STILL, or let go, first.
  function holding(e, fn) {
    const win = (e.target && e.target.ownerDocument && e.target.ownerDocument.defaultView) || window;
    const id = e.pointerId;
    const from = [e.clientX, e.clientY];
    let timer = 0;
    const stop = () => {
      clearTimeout(timer);
      win.removeEventListener('pointermove', move, true);
      win.removeEventListener('pointerup', stop, true);
      win.removeEventListener('pointercancel', stop, true);
    };
    const move = (m) => {
      if (m.pointerId === id && Math.hypot(m.clientX - from[0], m.clientY - from[1]) > gesture.STILL) stop();
    };
    win.addEventListener('pointermove', move, true);
    win.addEventListener('pointerup', stop, true);
    win.addEventListener('pointercancel', stop, true);
    timer = setTimeout(() => {
      stop();
      fn();
    }, gesture.HOLD);
    return stop;
  }

  function show(el) {
    el.scrollIntoView({ behavior: 'smooth', block: 'center', inline: 'center' });
    setTimeout(() => {
      el.animate([{ transform: 'none' }, { transform: 'translateY(-8px)' }, { transform: 'none' }], { duration: 420 });
    }, 250);
  }

  // The reader's node tree laid onto the live document: each node on the next live child of its tag.
  function align(nodes, doc = document) {
    let stopped = false;
    const tagOf = (n) => String(n.name || '').replace(/\[.*$/, '').toLowerCase();
    const walk = (list, live, prefix) => {
      let i = 0;
      for (const n of list || []) {
        if (stopped) return;
        const tag = tagOf(n);
        while (i < live.length && live[i].localName !== tag) i++;
        if (i >= live.length) {
          stopped = true;
          return;
        }
        const el = live[i++];
        const key = prefix ? `${prefix}/${n.name}` : n.name;
        el.setAttribute('data-zull-node', key);
        if (tag !== 'style' && n.kids && n.kids.length) walk(n.kids, [...el.children], key);
      }
    };
    const root = doc.documentElement;
    // A page written without its html element: its top nodes are found in the head and the body.
    const top = nodes && nodes.length && tagOf(nodes[0]) !== 'html' ? [...(doc.head ? doc.head.children : []), ...(doc.body ? doc.body.children : [])] : [root];
    walk(nodes, top, '');
  }

  // A surface bound to a pointing engine: a hold picks what the press landed on, a held drag an area.
  function bind(s, engine) {
    const doc = s.doc || document;
    const top = s.top || doc.body;
    const key = s.key || keyOf;
    const landing = (t) => {
      let first = null;
      for (let n = t; n && n !== top && n.nodeType === 1; n = n.parentElement) {
        if (!key(n)) continue;
        if (means(n)) return n;
        if (!first) first = n;
      }
      return first;
    };
    const down = (e) => {
      if (e.button !== 0 || s.words) return;
      if (!(top.contains(e.target) && (e.target !== top || s.whole))) return;
      const from = [e.clientX, e.clientY];
      const target = e.target;
      let held = false;
      let rect = null;
      const area = areaEl(doc);
      const win = doc.defaultView;
      const move = (m) => {
        if (!held) return;
        const dx = m.clientX - from[0];
        const dy = m.clientY - from[1];
        if (!rect && Math.abs(dx) < gesture.STILL && Math.abs(dy) < gesture.STILL) return;
        rect = [Math.min(from[0], m.clientX), Math.min(from[1], m.clientY), Math.abs(dx), Math.abs(dy)];
        lay(area, rect);
      };
      const end = (u) => {
        win.removeEventListener('pointermove', move, true);
        win.removeEventListener('pointerup', end, true);
        win.removeEventListener('pointercancel', end, true);
        if (!held) return;
        doc.documentElement.style.removeProperty('cursor');
        doc.documentElement.style.removeProperty('user-select');
        lay(area, null);
        if (u.type === 'pointercancel') return;
        const swallow = (c) => {
          c.preventDefault();
          c.stopImmediatePropagation();
        };
        win.addEventListener('click', swallow, { capture: true, once: true });
        setTimeout(() => win.removeEventListener('click', swallow, true), 400);
        if (rect && (rect[2] >= gesture.STILL || rect[3] >= gesture.STILL)) return engine.area(rect, top);
        const el = landing(target);
        if (el) return engine.press(el, key(el));
        if (s.whole) engine.whole(top);
      };
      win.addEventListener('pointermove', move, true);
      win.addEventListener('pointerup', end, true);
      win.addEventListener('pointercancel', end, true);
      holding(e, () => {
        if (s.taps) return;
        held = true;
        if (s.pause) s.pause();
        const sel = doc.getSelection && doc.getSelection();
        if (sel) sel.removeAllRanges();
        doc.documentElement.style.setProperty('cursor', 'crosshair', 'important');
        doc.documentElement.style.setProperty('user-select', 'none', 'important');
      });
    };
    top.addEventListener('pointerdown', down);
    const tap = (e) => {
      if (!s.taps || (s.claim && s.claim(e))) return;
      const el = landing(e.target);
      engine.tap ? engine.tap(el ? key(el) : null, el) : null;
    };
    if (s.taps) top.addEventListener('click', tap);
    return () => {
      top.removeEventListener('pointerdown', down);
      top.removeEventListener('click', tap);
    };
  }

  window.zullPoint = {
    gesture, keyOf, means, boxOf, areaKey, tAt, stepOf, splitAt, saysOf, wordsIn, areaEl, lay, mark,
    writes, writing, fieldOf, dictate, meaning, sideways, holding, show, align, bind,
  };
  // Everywhere the app's script runs, the secondary button is the voice's ear, never a menu.
  addEventListener('contextmenu', (e) => e.preventDefault());
  if (window.parent === window) return;

  // ---- inside a frame ----
  const tell = (m) => {
    try {
      parent.postMessage(m, '*');
    } catch (e) {}
  };
  tell({ at: location.pathname });
  const rectOf = (el) => {
    const r = el.getBoundingClientRect();
    return [r.left, r.top, r.width, r.height];
  };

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

  // What the app last told: the tree, and the keys picked, watched, near and of peers.
  const told = { nodes: null, picked: [], watch: [], near: [], peers: {} };
  const byKey = (k) => document.querySelector(`[data-zull-node="${CSS.escape(Array.isArray(k) ? k.join('/') : String(k))}"]`);
  const keyText = (k) => (Array.isArray(k) ? k.join('/') : String(k));
  let lastStands = '';
  function stands() {
    if (!document.documentElement) return;
    const s = document.scrollingElement || document.documentElement;
    const page = [scrollX, scrollY, s.scrollWidth, s.scrollHeight, innerWidth, innerHeight];
    const rects = {};
    for (const k of [...told.watch, ...told.picked, ...Object.keys(told.peers), ...told.near]) {
      const el = byKey(k);
      rects[keyText(k)] = el ? rectOf(el) : null;
    }
    const text = JSON.stringify({ page, rects });
    if (text === lastStands) return;
    lastStands = text;
    tell({ stands: { page, rects } });
  }
  function settle() {
    reportLook();
    if (told.nodes) align(told.nodes);
    const picked = told.picked.map(byKey).filter(Boolean);
    mark(document, 'picked', picked);
    const peerKeys = Object.keys(told.peers);
    const peers = [];
    const colors = [];
    for (const k of peerKeys) {
      const el = byKey(k);
      if (el) {
        peers.push(el);
        colors.push(told.peers[k]);
      }
    }
    mark(document, 'peer', peers, colors);
    const said = {};
    for (const k of told.picked) {
      const el = byKey(k);
      if (el) said[keyText(k)] = saysOf(el);
    }
    tell({ said });
    stands();
  }

  function start() {
    reportLook();
    const watch = new MutationObserver(reportLook);
    watch.observe(document.documentElement, { attributes: true });
    if (document.body) watch.observe(document.body, { attributes: true });
    matchMedia('(prefers-color-scheme: dark)').addEventListener('change', reportLook);
    settle();
    if (document.body) {
      bind({ doc: document, top: document.body, whole: false, pause: hush }, {
        press: (el, key) => tell({ press: key.join('/'), says: saysOf(el), rect: rectOf(el) }),
        area: (rect, top) => tell({ area: areaKey(rect, boxOf(top)), words: wordsIn(top, rect), rect }),
        whole: () => {},
      });
    }
  }
  // The page's own sound and motion stop while it is being pointed at.
  function hush() {
    for (const m of document.querySelectorAll('video, audio')) {
      try {
        m.pause();
      } catch (e) {}
    }
  }
  if (document.readyState === 'loading') addEventListener('DOMContentLoaded', start, { once: true });
  else start();
  addEventListener('load', settle, { once: true });
  addEventListener('scroll', stands, { capture: true, passive: true });
  addEventListener('resize', stands);

  // The app's orders, taken from the parent window alone.
  let dictation = null;
  let crowd = false;
  addEventListener('message', (e) => {
    if (e.source !== parent || !e.data || typeof e.data !== 'object') return;
    const m = e.data;
    let settles = false;
    if (Array.isArray(m.nodes)) {
      told.nodes = m.nodes;
      settles = true;
    }
    for (const k of ['picked', 'watch', 'near']) {
      if (Array.isArray(m[k])) {
        told[k] = m[k].map(keyText);
        if (k !== 'near') settles = true;
      }
    }
    if (m.peers && typeof m.peers === 'object') {
      told.peers = m.peers;
      settles = true;
    }
    if (typeof m.crowd === 'boolean') crowd = m.crowd;
    if (m.unpick) {
      const s = getSelection();
      if (s) s.removeAllRanges();
    }
    if (m.reload) location.reload();
    if (typeof m.dictate === 'string' && dictation) dictation(m.dictate);
    if (settles) settle();
    else if (Array.isArray(m.near)) stands();
    // Shown once the keys are laid on.
    if (m.reveal) {
      const el = byKey(m.reveal);
      if (el) show(el);
    }
  });

  addEventListener('keydown', (e) => {
    const m = meaning(e, !!writing());
    if (!m) return;
    // Esc still reaches the page; the other keys are the app's.
    if (m !== 'back') e.preventDefault();
    tell({ keydown: { key: e.key } });
  });

  // The place's home: the first two elements of the page's path.
  const home = () => '/' + location.pathname.split('/').filter(Boolean).slice(0, 2).join('/') + '/';
  function intoPlace(u) {
    if (u.origin !== location.origin || u.pathname.startsWith(home())) return null;
    return location.origin + home() + u.pathname.replace(/^\/+/, '') + u.search + u.hash;
  }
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
      } else if (u && /^https?:$/.test(u.protocol)) {
        const inside = intoPlace(u);
        if (inside) a.href = inside;
      }
    }
    tell({ click: 1 });
  });
  addEventListener(
    'submit',
    (e) => {
      const f = e.target;
      if (!f || !f.action) return;
      try {
        const inside = intoPlace(new URL(f.action, location.href));
        if (inside) f.action = inside;
      } catch (err) {}
    },
    true,
  );

  addEventListener(
    'wheel',
    (e) => {
      if (e.ctrlKey || e.metaKey) {
        if (e.defaultPrevented) return;
        e.preventDefault();
        tell({ pinch: e.deltaY });
        return;
      }
      if (sideways(e)) tell({ wheel: e.deltaX });
    },
    { passive: false },
  );

  // The secondary button is the ear: held, it listens, into the field beneath it when there is one.
  addEventListener('pointerdown', (e) => {
    if (e.button !== 2) return;
    e.preventDefault();
    const f = fieldOf(e.target);
    dictation = f ? dictate(f) : null;
    tell({ ear: 'down', writes: !!f });
  });
  addEventListener('pointerup', (e) => {
    if (e.button === 2) tell({ ear: 'up' });
  });

  // A text selection tells its words and the node it lies in; its clearing is told once.
  let selected = false;
  document.addEventListener('selectionchange', () => {
    const s = getSelection();
    const text = s ? String(s) : '';
    if (text.trim()) {
      selected = true;
      let n = s.anchorNode;
      if (n && n.nodeType !== 1) n = n.parentElement;
      const el = n && n.closest ? n.closest('[data-zull-node]') : null;
      tell({ words: text, node: el ? el.dataset.zullNode : '' });
    } else if (selected) {
      selected = false;
      tell({ words: '' });
    }
  });

  // While the crowd is on, where the pointer is, as the key beneath it and its place in that box.
  addEventListener('pointermove', (e) => {
    if (!crowd) return;
    const el = e.target && e.target.closest ? e.target.closest('[data-zull-node]') : null;
    const r = el ? el.getBoundingClientRect() : { left: 0, top: 0, width: innerWidth, height: innerHeight };
    tell({
      hover: el ? el.dataset.zullNode : '',
      fx: r.width ? (e.clientX - r.left) / r.width : 0,
      fy: r.height ? (e.clientY - r.top) / r.height : 0,
    });
  });
  document.addEventListener('pointerleave', () => crowd && tell({ hover: null }));
})();
