// The hand's eyes and grammar: what on a page can be pressed, how it is numbered on a picture,
// what the page says in words, and the lines a hand understands. The same plain script runs on
// the app's page, inside every place page the app frames, and before every evaluation in a site,
// so it defines its globals again each time and leans on nothing of the app.
(function () {
  'use strict';
  const SAY = 40;
  const MOST = 80;
  const WORDS = 4000;
  const TAGS = new Set(['a', 'button', 'input', 'select', 'textarea', 'summary', 'label', 'video', 'audio']);
  const ROLES = new Set(['button', 'link', 'checkbox', 'radio', 'tab', 'menuitem', 'option', 'switch', 'slider', 'textbox']);

  const flat = (t) => String(t || '').replace(/\s+/g, ' ').trim();
  const web = (u) => /^https?:\/\//i.test(String(u || ''));

  function sayOf(el) {
    const tries = [el.getAttribute('aria-label'), el.getAttribute('title'), el.getAttribute('alt'), el.getAttribute('placeholder'), el.innerText, el.value];
    for (const t of tries) {
      const s = flat(t);
      if (s) return s.slice(0, SAY);
    }
    return '';
  }

  function pressable(el, cursorOf) {
    const tag = el.localName;
    if (TAGS.has(tag) && !el.disabled) return true;
    if (ROLES.has((el.getAttribute('role') || '').toLowerCase())) return true;
    if (el.hasAttribute('onclick')) return true;
    if (el.isContentEditable && !(el.parentElement && el.parentElement.isContentEditable)) return true;
    const c = cursorOf(el);
    return (c === 'pointer' || c === 'grab') && (!el.parentElement || cursorOf(el.parentElement) !== c);
  }

  // The pressable things of a document, in document order, each with its box in the view.
  function zullMarks(doc) {
    doc = doc || document;
    const win = doc.defaultView || window;
    const root = doc.documentElement;
    const out = [];
    if (!root || !doc.body) return out;
    // The app's own cursor rule stands aside while the page's cursors are read.
    root.setAttribute('data-bare', '');
    try {
      const styles = new Map();
      const style = (el) => {
        if (!styles.has(el)) styles.set(el, win.getComputedStyle(el));
        return styles.get(el);
      };
      const cursorOf = (el) => style(el).cursor;
      const vw = win.innerWidth;
      const vh = win.innerHeight;
      for (const el of doc.body.querySelectorAll('*')) {
        if (el.localName === 'iframe') continue;
        const s = style(el);
        if (s.pointerEvents === 'none' || s.visibility === 'hidden' || s.opacity === '0') continue;
        if (!pressable(el, cursorOf)) continue;
        const r = el.getBoundingClientRect();
        if (r.width < 6 || r.height < 6) continue;
        if (r.right <= 0 || r.bottom <= 0 || r.left >= vw || r.top >= vh) continue;
        const cx = Math.min(vw - 1, Math.max(0, r.left + r.width / 2));
        const cy = Math.min(vh - 1, Math.max(0, r.top + r.height / 2));
        const hit = doc.elementFromPoint(cx, cy);
        if (!hit || !(hit === el || el.contains(hit) || hit.contains(el))) continue;
        const at = el.localName === 'a' && web(el.href) ? el.href : '';
        out.push({ x: r.left, y: r.top, w: r.width, h: r.height, say: sayOf(el), what: el.getAttribute('role') || el.localName, at });
      }
    } finally {
      root.removeAttribute('data-bare');
    }
    return out;
  }

  // Reading order: rows of 32 pixels by their middles, then left to right.
  function zullSorted(marks) {
    const row = (m) => Math.round((m.y + m.h / 2) / 32);
    return (marks || []).slice().sort((a, b) => row(a) - row(b) || a.x - b.x).slice(0, MOST);
  }

  // The picture with each mark boxed and numbered, as a JPEG data URL.
  function zullNumbered(jpeg, marks) {
    return new Promise((resolve, reject) => {
      const img = new Image();
      img.onerror = () => reject(new Error('the picture does not decode'));
      img.onload = () => {
        const width = Math.min(1024, img.naturalWidth || img.width);
        const k = width / (img.naturalWidth || img.width || 1);
        const canvas = document.createElement('canvas');
        canvas.width = Math.max(1, Math.round(width));
        canvas.height = Math.max(1, Math.round((img.naturalHeight || img.height) * k));
        const g = canvas.getContext('2d');
        g.drawImage(img, 0, 0, canvas.width, canvas.height);
        const s = canvas.width / (window.innerWidth || canvas.width);
        g.font = 'bold 13px system-ui, sans-serif';
        g.textAlign = 'center';
        g.textBaseline = 'middle';
        (marks || []).forEach((m, i) => {
          const [x, y, w, h] = [m.x * s, m.y * s, m.w * s, m.h * s];
          g.lineWidth = 3;
          g.strokeStyle = '#fff';
          g.strokeRect(x, y, w, h);
          g.lineWidth = 1.5;
          g.strokeStyle = '#000';
          g.strokeRect(x, y, w, h);
          const n = String(i + 1);
          const lw = Math.max(18, g.measureText(n).width + 8);
          const lh = 18;
          const big = w > 48 && h > 48;
          const lx = big ? x + w / 2 - lw / 2 : x;
          const ly = big ? y + h / 2 - lh / 2 : y;
          g.fillStyle = '#000';
          g.fillRect(lx, ly, lw, lh);
          g.fillStyle = '#fff';
          g.fillText(n, lx + lw / 2, ly + lh / 2);
        });
        resolve(canvas.toDataURL('image/jpeg', 0.6));
      };
      img.src = 'data:image/jpeg;base64,' + jpeg;
    });
  }

  function zullPressable(marks) {
    return (marks || []).map((m, i) => `${i + 1} ${m.what}${m.say ? ` "${m.say}"` : ''}`).join('\n');
  }

  function zullLinks(marks) {
    const lines = [];
    for (const m of marks || []) {
      if (!m.at) continue;
      const line = `${m.say || m.what}  ${m.at}`;
      if (!lines.includes(line)) lines.push(line);
    }
    return lines.length ? 'what it leads to:\n' + lines.join('\n') : '';
  }

  function zullWords(doc) {
    doc = doc || document;
    const title = flat(doc.title);
    const body = doc.body ? doc.body.innerText || doc.body.textContent || '' : '';
    const text = body
      .split('\n')
      .map((l) => l.replace(/[ \t]+/g, ' ').trim())
      .filter(Boolean)
      .join('\n');
    let out = (title ? title + '\n' : '') + text;
    out = out.trim();
    return out.length > WORDS ? out.slice(0, WORDS) + '\n…' : out;
  }

  const KEYS = { enter: 'Enter', escape: 'Escape', esc: 'Escape', tab: 'Tab', backspace: 'Backspace', up: 'ArrowUp', down: 'ArrowDown', left: 'ArrowLeft', right: 'ArrowRight' };
  const keyNamed = (word) => {
    const w = String(word || '').toLowerCase();
    return KEYS[w] || (w.startsWith('arrow') && ['up', 'down', 'left', 'right'].includes(w.slice(5)) ? KEYS[w.slice(5)] : null);
  };

  function said(line) {
    const t = String(line || '').trim();
    const m = /^(\S*)\s*([\s\S]*)$/.exec(t);
    const verb = m[1].toLowerCase();
    let arg = m[2].trim();
    if (arg.length >= 2 && (arg[0] === '"' || arg[0] === "'") && arg[arg.length - 1] === arg[0]) arg = arg.slice(1, -1);
    return { verb, arg };
  }

  const joined = (...parts) => parts.filter((p) => p && String(p).trim()).join('\n\n');

  // One hand line on this page, through the hand's helpers; the answer is its words, or
  // {text, image} for a look that made a numbered picture.
  async function zullHand(line, hand) {
    const { verb, arg } = said(line);
    const where = async () => (hand.where ? String((await hand.where()) || '') : '');
    switch (verb) {
      case 'look': {
        const marks = (await hand.marks(false)) || [];
        const picture = hand.picture ? await hand.picture() : null;
        let image = null;
        if (picture) {
          try {
            image = await zullNumbered(picture, marks);
          } catch (e) {
            image = null;
          }
        }
        const list = marks.length
          ? `what can be pressed, by its number${image ? ' in the picture' : ''}:\n${zullPressable(marks)}`
          : 'nothing here can be pressed';
        const text = joined(await where(), list);
        return image ? { text, image } : text;
      }
      case 'links':
        return joined(await where(), zullLinks((await hand.marks(false)) || []));
      case 'type':
        if (!arg) return 'type what?';
        if (hand.touch) await hand.touch('type ' + arg);
        return `typed "${arg}"`;
      case 'write':
        return hand.write ? hand.write(arg) : 'no chat is open here: the window is at a site';
      case 'lift':
        return hand.lift ? hand.lift() : 'no chat is open here: the window is at a site';
      case 'press':
      case 'pick': {
        const key = verb === 'press' ? keyNamed(arg) : null;
        if (key) {
          if (hand.touch) await hand.touch('key ' + key);
          return 'pressed ' + key;
        }
        const n = /^\d+$/.test(arg) ? Number(arg) : 0;
        const marks = (await hand.marks(true)) || [];
        const m = n >= 1 ? marks[n - 1] : null;
        if (!m) return `nothing is numbered ${arg} in front of them: \`zull look\` numbers what's there`;
        if (hand.touch) await hand.touch(`${verb} ${Math.round(m.x + m.w / 2)} ${Math.round(m.y + m.h / 2)}`);
        return `${verb === 'press' ? 'pressed' : 'picked'} ${n}${m.say ? ` "${m.say}"` : ''}`;
      }
      default:
        return `a hand does look, press, pick, lift, type and write: not ${verb}`;
    }
  }
  zullHand.said = said;
  zullHand.keys = KEYS;

  Object.assign(window, { zullMarks, zullSorted, zullNumbered, zullPressable, zullLinks, zullWords, zullHand });

  // Inside a place page the app frames, the app asks for the page's marks to number them with
  // its own; the page answers with them and its width, so the app can scale them to the frame.
  if (window.parent === window || window.zullMarksHeard) return;
  window.zullMarksHeard = true;
  addEventListener('message', (e) => {
    if (e.source !== parent || !e.data || typeof e.data !== 'object' || typeof e.data.marks !== 'string') return;
    try {
      parent.postMessage({ marked: e.data.marks, marks: zullMarks(document), width: innerWidth }, '*');
    } catch (err) {}
  });
})();
