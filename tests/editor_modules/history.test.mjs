// The editor's undo history on its own: entry ids, the saved mark, the limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { loadModules } from '../pages/support/modules.mjs';

const folder = fileURLToPath(new URL('../../ui/editor/', import.meta.url));
const { createHistory } = loadModules(folder, ['history.js'], ['createHistory']);

test('undo and redo walk the entries and stop at either end', () => {
  const h = createHistory(10);
  assert.equal(h.currentId(), -1);
  assert.equal(h.dirty(), false, 'nothing loaded yet');
  assert.deepEqual([h.canUndo(), h.canRedo(), h.undo(), h.redo()], [false, false, null, null]);
  h.reset({ shapes: 'a' });
  h.commit({ shapes: 'b' });
  h.commit({ shapes: 'c' });
  assert.deepEqual([h.undo().shapes, h.undo().shapes, h.undo()], ['b', 'a', null]);
  assert.deepEqual([h.canUndo(), h.canRedo()], [false, true]);
  assert.deepEqual([h.redo().shapes, h.redo().shapes, h.redo()], ['b', 'c', null]);
  // A change after an undo drops what lay ahead.
  h.undo();
  h.commit({ shapes: 'd' });
  assert.deepEqual([h.canRedo(), h.undo().shapes], [false, 'b']);
});

test('the saved mark names a state, not a place in the list', () => {
  const h = createHistory(10);
  h.reset({ shapes: 0 });
  assert.equal(h.dirty(), false, 'as loaded');
  h.commit({ shapes: 1 });
  assert.equal(h.dirty(), true);
  h.markSaved(h.currentId());
  assert.equal(h.dirty(), false);
  h.undo();
  assert.equal(h.dirty(), true, 'back before what was saved');
  h.redo();
  assert.equal(h.dirty(), false, 'on what was saved again');
  // Same place in the list as the saved entry, another state.
  h.undo();
  h.commit({ shapes: 2 });
  assert.equal(h.dirty(), true);
  // A new image starts clean, with ids never given before.
  const before = h.currentId();
  h.reset({ shapes: 3 });
  assert.equal(h.dirty(), false);
  assert.ok(h.currentId() > before);
});

test('past the limit the oldest entries go; ids stay unique', () => {
  const h = createHistory(3);
  h.reset({ shapes: 0 });
  const ids = [h.currentId()];
  for (let i = 1; i <= 5; i++) {
    h.commit({ shapes: i });
    ids.push(h.currentId());
  }
  assert.equal(new Set(ids).size, ids.length);
  assert.deepEqual([h.undo().shapes, h.undo().shapes, h.undo()], [4, 3, null]);
  h.markSaved(ids[1]); // an entry no longer kept
  assert.equal(h.dirty(), true);
});
