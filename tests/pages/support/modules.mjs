// A page script written as modules: the files of its folder joined byte for
// byte in the order its modules.txt lists, as the build embeds it.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';

export function moduleNames(folder) {
  return readFileSync(join(folder, 'modules.txt'), 'utf8').split('\n').filter((n) => n !== '' && !n.startsWith('#'));
}

export function assembleScript(folder) {
  const names = moduleNames(folder);
  const unlisted = readdirSync(folder).filter((n) => n !== 'modules.txt' && !names.includes(n));
  if (unlisted.length) throw new Error(`${folder} holds ${unlisted.join(', ')}, which modules.txt does not list`);
  return Buffer.concat(names.map((n) => readFileSync(join(folder, n))));
}

// Runs some modules of a folder on their own in a fresh context and gives
// back the names `exported` lists; `globals` stands in for what they read of
// the rest of the page.
export function loadModules(folder, files, exported, globals = {}) {
  const text = files.map((n) => readFileSync(join(folder, n), 'utf8')).join('\n');
  return vm.runInNewContext(`${text}\n;({ ${exported.join(', ')} })`, { ...globals }, { filename: files.join('+') });
}
