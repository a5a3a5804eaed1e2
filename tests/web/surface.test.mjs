// Finding a quote again in a text, by the words around it, run under node.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spanOf, around, AROUND } from '../../web/src/surface.js';

const TEXT = 'the fox ran. a red fox sat. the fox ran again, and the fox ran home.';
const at = (q, n) => {
  let i = -1;
  for (let k = 0; k <= n; k++) i = TEXT.indexOf(q, i + 1);
  return i;
};

test('the words around a quote are at most 32 characters each side', () => {
  assert.equal(AROUND, 32);
  const long = 'a'.repeat(40) + 'QUOTE' + 'b'.repeat(40);
  assert.deepEqual(around(long, 40, 5), { before: 'a'.repeat(32), after: 'b'.repeat(32) });
  assert.deepEqual(around('xQy', 1, 1), { before: 'x', after: 'y' });
});

test('of several occurrences, the one whose context agrees best is found', () => {
  const cases = [
    // [what the point says, the occurrence wanted]
    ['the fox ran', { ...around(TEXT, at('fox ran', 2), 7), quote: 'fox ran' }, 2],
    ['only the text after', { quote: 'fox ran', after: ' home.' }, 2],
    ['only the text before', { quote: 'fox', before: 'a red ' }, 1],
    ['no context: the first', { quote: 'fox ran' }, 0],
    ['context that agrees with none: the first', { quote: 'fox', before: 'zzz', after: 'qqq' }, 0],
    ['both sides beat one side', { quote: 'fox ran', before: 'and the ', after: ' home.' }, 2],
  ];
  for (const [name, point, n] of cases) {
    const i = at(point.quote, n);
    assert.deepEqual(spanOf(TEXT, point), [i, i + point.quote.length], name);
  }
});

test('a quote no longer in the text is the stretch between the words that were around it', () => {
  const changed = 'before it: the new words: after it';
  assert.deepEqual(spanOf(changed, { quote: 'the old words', before: 'before it: ', after: ': after it' }), [11, 24]);
  assert.equal(spanOf(changed, { quote: 'gone', before: 'not there' , after: 'either' }), null);
  assert.equal(spanOf(changed, { quote: 'gone', before: 'before it: ' }), null);
  assert.equal(spanOf(changed, {}), null);
});
