// The editor page's script as the build joins it: one classic script that parses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { assembleScript, moduleNames } from '../pages/support/modules.mjs';

const folder = fileURLToPath(new URL('../../ui/editor/', import.meta.url));

test('the modules join into one script that parses', () => {
  const names = moduleNames(folder);
  assert.deepEqual([names[0], names.at(-1)], ['begin.js', 'end.js']);
  assert.doesNotThrow(() => new vm.Script(assembleScript(folder).toString('utf8'), { filename: 'editor.js' }));
});
