// Who is signed in, signing in by a mailed code through the question line, signing out
// and deleting one's own account.
import { bus, latin, TORVANE_HOST } from './core/util.js';
import { openAt, forgetLists, cloudDelete } from './core/net.js';
import { questionEmail, questionFor, ask, tell } from './questions.js';

let me = null;
const changes = bus();

async function readMe() {
  const home = await openAt('', true);
  return (home && home.me && home.me.username) ? home.me : null;
}

export let meReady = readMe().then((m) => (me = m));
export const myName = () => (me ? me.username : null);
export const myself = () => me;
export const onAuth = (fn) => changes.on(fn);

async function again() {
  const before = myName();
  meReady = readMe().then((m) => (me = m));
  await meReady;
  forgetLists();
  if (myName() !== before) changes.emit(me);
}

async function post(url, body) {
  try {
    return await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  } catch {
    return null;
  }
}

// "your email?", then, for a new person, their name (shown as the address it will make), then the
// mailed code. The field ends an address after a rest and a code at its eighth digit.
export function signIn(reason) {
  return questionEmail(reason || 'your email?', async (typed) => {
    const email = typed.trim();
    if (!email) return false;
    const r = await post('/api/token', { email });
    if (!r || !r.ok) return { prompt: r && r.status === 400 ? 'that is no email — your email?' : 'no letter went — your email?', take: signInTake, keep: true, kind: 'email' };
    const fresh = (await r.json().catch(() => ({}))).new;
    return fresh ? nameQuestion() : codeQuestion('');
  });
}
const signInTake = (typed) => signIn().take(typed);

// The account name the service makes of a person's name: its Latin letters and digits, lower-cased.
export const accountNameOf = (name) => latin(String(name || '')).toLowerCase().replace(/[^a-z0-9]/g, '').slice(0, 40) || 'user';

function nameQuestion() {
  return {
    prompt: "what's your name?",
    keep: true,
    address: (typed) => (typed.trim() ? `${TORVANE_HOST}/${accountNameOf(typed.trim())}` : ''),
    take: (typed) => (typed.trim() ? codeQuestion(typed.trim()) : false),
  };
}

function codeQuestion(name, prompt) {
  return {
    prompt: prompt || 'check your email for a code',
    keep: true,
    kind: 'code',
    take: async (typed) => {
      const code = typed.trim();
      if (!code) return false;
      return login(code, name);
    },
  };
}

async function login(code, name) {
  const r = await post('/api/login', name ? { code, name } : { code });
  if (!r || !r.ok) return codeQuestion(name, "that didn't work — try again");
  await again();
  return null;
}

export async function signOut() {
  try {
    await fetch('/api/login', { method: 'DELETE' });
  } catch {}
  me = null;
  forgetLists();
  meReady = Promise.resolve(null);
  changes.emit(null);
}

// The account goes in two steps: the typed name mails a code, the code deletes it.
export async function deleteMe() {
  const name = myName();
  if (!name) return 'sign in first';
  const home = await openAt(name, false);
  if (!home) return 'the account cannot be reached';
  const r = await cloudDelete(home, '', name);
  if (r.status !== 202) return (await r.text()).trim() || 'could not delete';
  return questionFor('the code mailed to you?', async (typed) => {
    const code = typed.trim();
    if (!code) return false;
    const done = await cloudDelete(home, '', name, code);
    if (!done.ok) return 'not the code — try again';
    await signOut();
    tell('your account is gone');
    return null;
  });
}

export { ask };
