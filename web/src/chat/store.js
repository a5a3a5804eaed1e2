// The chats of the place in view: their listed descriptions, the loaded messages of the
// ones opened, the focused chat, and the buses that tell the rest of the app of changes.
import { bus, glimpse } from '../core/util.js';

export const chats = new Map(); // id -> chat state
let focused = '';
let alive = [];
const answeredElsewhere = new Set();
export const plan = { when: 0, span: 0 };

export const changed = bus(); // chats changed
export const workChanged = bus();
export const wanted = bus(); // a chat wanted open
export const card = bus(); // the card to open (an id) or close ('')

export const focusedId = () => focused;
export const focusedChat = () => (focused ? chats.get(focused) || null : null);
export function focus(id) {
  id = id || '';
  if (id === focused) return;
  focused = id;
  if (id) answeredElsewhere.delete(id);
  card.emit(id);
}
export const setAlive = (ids) => (alive = [...ids]);
export const aliveIds = () => alive;
export const answeredWhileAway = (id) => answeredElsewhere.add(id);
export const wasAnsweredAway = (id) => answeredElsewhere.has(id);

// A listing replaces what was listed; loaded messages, drafts and a chat begun here stay.
export function setListed(rows) {
  const seen = new Set();
  for (const row of rows) {
    if (!row || !row.name && !row.id) continue;
    const id = row.id || row.name;
    seen.add(id);
    const had = chats.get(id) || {};
    chats.set(id, { ...row, id, messages: had.messages || null, draft: had.draft ?? row.draft, open: had.open, made: had.made || true });
  }
  for (const [id, c] of chats) if (!seen.has(id) && !c.open) chats.delete(id);
  changed.emit();
}

export function put(id, fields) {
  const c = { ...(chats.get(id) || { id, messages: null }), ...fields };
  chats.set(id, c);
  changed.emit(id);
  return c;
}

export const workOn = (c) => (c && c.work) || [];
export const isYours = (c) => !!c?.yours && workOn(c).length === 0;
export const isAlive = (c) => !!c && c.state !== 'archived' && (!!c.yours || workOn(c).length > 0);

export const byPerson = (m) => !!m && m.role === 'user' && !m.agent;
export function saidOf(c) {
  if (!c) return [];
  if (c.messages) return c.messages;
  const out = [...(c.pins || [])];
  if (c.last && !out.some((m) => m.id === c.last.id)) out.push(c.last);
  return out;
}
export function lastWords(c) {
  const said = saidOf(c);
  for (let i = said.length - 1; i >= 0; i--) if (said[i].text) return said[i];
  return null;
}
export function chatName(c) {
  if (!c) return '';
  if (c.name) return c.name;
  const first = saidOf(c).find((m) => m.text);
  return first ? glimpse(first.text, 80) : '';
}

// Who is in a chat, each once by id, in order of how much they stand for it.
export function whoIsIn(c) {
  const out = [];
  const ids = new Set();
  const add = (row) => {
    const id = row.agent ? 'agent:' + row.agent : row.who;
    if (!id || ids.has(id)) return;
    ids.add(id);
    out.push(row);
  };
  const said = saidOf(c);
  const woke = new Map();
  let lastPerson = '';
  for (const m of said) {
    if (byPerson(m)) lastPerson = m.author;
    else if (m.agent && !woke.has(m.agent)) woke.set(m.agent, lastPerson);
  }
  const last = said[said.length - 1];
  if (last) add(last.agent ? { agent: last.agent, who: lastPerson || c.author || '' } : { who: last.author });
  if (c?.author) add({ who: c.author });
  for (const m of c?.members || []) add({ who: m });
  for (const m of said) if (byPerson(m) && m.author) add({ who: m.author });
  for (const a of c?.agents || []) add({ agent: a, who: woke.get(a) || '' });
  for (const m of said) if (m.agent) add({ agent: m.agent, who: woke.get(m.agent) || '' });
  return out;
}
export function facesIn(c, me) {
  const who = whoIsIn(c);
  if (who.length === 0 || (who.length === 1 && !who[0].agent && who[0].who === me)) return [];
  if (c?.everyone) return [...who.slice(0, 2), { who: '*' }];
  return who.slice(0, 3);
}

// Message files: 13 digits of time, its id; the server answers them with their texts.
export const MESSAGE = /^\d{13}-[^/]+\.json$/;
export const fileOf = (m) => `${String(m.ts).padStart(13, '0')}-${m.id}.json`;
export function messagesOf(rows) {
  const out = [];
  let meta = null;
  for (const r of rows || []) {
    if (r.dir || typeof r.text !== 'string') continue;
    if (r.name === 'chat.json') {
      try {
        meta = JSON.parse(r.text);
      } catch {}
    } else if (MESSAGE.test(r.name)) {
      try {
        const m = JSON.parse(r.text);
        if (m && typeof m === 'object') out.push(m);
      } catch {}
    }
  }
  out.sort((a, b) => a.ts - b.ts || String(a.id).localeCompare(String(b.id)));
  return { meta, messages: out };
}

// Merges messages into a chat's loaded ones; the ones that were not there come back.
export function merge(c, got) {
  const have = c.messages || [];
  const ids = new Map(have.map((m, i) => [m.id, i]));
  // The service may rewrite what was said (its addressees lifted out): the stored words win.
  for (const m of got) {
    const i = ids.get(m?.id);
    if (i === undefined || !m.text) continue;
    const was = have[i];
    if (was.text !== m.text || JSON.stringify(was.to || []) !== JSON.stringify(m.to || [])) {
      have[i] = { ...m, arrived: was.arrived };
      c.edited = (c.edited || 0) + 1;
    }
  }
  const fresh = got.filter((m) => m && m.id && !ids.has(m.id));
  if (!fresh.length) return fresh;
  const last = have[have.length - 1];
  if (!last || fresh.every((m) => m.ts >= last.ts)) c.messages = have.concat(fresh.sort((a, b) => a.ts - b.ts));
  else c.messages = have.concat(fresh).sort((a, b) => a.ts - b.ts || String(a.id).localeCompare(String(b.id)));
  return fresh;
}
