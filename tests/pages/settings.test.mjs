// The settings page in headless Chromium against a fake native side: the save
// chain, the pattern timer, shortcut recording, the output warning, tabs and
// the update row.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, settle, useHarness, text, visible } from './support/harness.mjs';

const h = useHarness();

const saves = async (page) => (await calls(page, 'save_settings')).map((c) => c.args.settings);

describe('start-up', () => {
  test('shows the live record, the version and no permission card off macOS', async () => {
    const page = await h.open({
      setup: (fake) => Object.assign(fake.stored, { autostart: true, show_toast: false, image_format: 'jpg', jpeg_quality: 75 }),
    });
    assert.equal(await text(page, '#version'), 'Version 0.3.1');
    assert.equal(await text(page, '#shortcut-display'), 'Ctrl+`');
    assert.equal(await page.isChecked('#autostart'), true);
    assert.equal(await page.isChecked('#show-toast'), false);
    assert.equal(await page.inputValue('#save-dir'), '/home/user/Pictures/Korvendal');
    assert.equal(await page.getAttribute('.seg[data-format="jpg"]', 'aria-checked'), 'true');
    assert.equal(await page.getAttribute('.seg[data-format="png"]', 'aria-checked'), 'false');
    assert.equal(await text(page, '#quality-value'), '75');
    assert.equal(await text(page, '#pattern-preview'), 'korvendal-{yyyy}{MM}{dd}-{HH}{mm}{ss}.jpg');
    assert.equal(await visible(page, '#perm-card'), false);
    assert.equal((await calls(page, 'screen_access')).length, 0);
    // update_status does not exist yet: its failure leaves the row as it was.
    assert.equal(await text(page, '#update-text'), 'Not checked yet');
    assert.deepEqual(
      (await page.evaluate(() => window.__fake.calls.map((c) => c.command))).slice(0, 4),
      ['platform_name', 'app_version', 'get_settings', 'preview_file_name'],
    );
    await page.close();
  });

  test('on macOS the permission pill is checked at start and when the window gains focus', async () => {
    const page = await h.open({
      setup: (fake) => {
        fake.handlers.platform_name = () => 'macos';
        fake.handlers.screen_access = () => false;
      },
    });
    assert.equal(await visible(page, '#perm-card'), true);
    assert.equal(await text(page, '#perm-status'), 'Not allowed');
    assert.equal(await visible(page, '#perm-actions'), true);
    await page.evaluate(() => {
      window.__fake.handlers.screen_access = () => true;
      window.dispatchEvent(new Event('focus'));
    });
    await settle(page);
    assert.equal(await text(page, '#perm-status'), 'Allowed');
    assert.match(await page.getAttribute('#perm-status', 'class'), /\bok\b/);
    assert.equal(await visible(page, '#perm-actions'), false);
    await page.close();
  });
});

describe('saving', () => {
  test('two quick toggles end up in one record sent after the first reply', async () => {
    const page = await h.open();
    await page.evaluate(() => window.__fake.hold('save_settings'));
    await page.click('.tab[data-tab="general"]');
    await page.click('label:has(#show-toast)');
    await page.click('label:has(#autostart)');
    await settle(page);
    assert.equal((await saves(page)).length, 1, 'the second save waits for the first reply');
    assert.equal((await saves(page))[0].show_toast, false);
    assert.equal((await saves(page))[0].autostart, false);

    await page.evaluate(() => window.__fake.release('save_settings'));
    await settle(page);
    const sent = await saves(page);
    assert.equal(sent.length, 2);
    assert.equal(sent[1].show_toast, false);
    assert.equal(sent[1].autostart, true);
    assert.equal(Object.keys(sent[1]).length, 14, 'the whole record is sent');

    await page.evaluate(() => window.__fake.release('save_settings', true));
    await settle(page);
    assert.equal(await text(page, '#status'), 'Saved');
    assert.equal(await page.isChecked('#show-toast'), false);
    assert.equal(await page.isChecked('#autostart'), true);
    await page.close();
  });

  test('a refused save is flashed as an error and the controls return to the saved record', async () => {
    const page = await h.open({ setup: (fake) => { fake.handlers.save_settings = () => { throw 'disk full'; }; } });
    await page.click('label:has(#autostart)');
    await settle(page);
    assert.equal(await text(page, '#status'), 'disk full');
    assert.match(await page.getAttribute('#status', 'class'), /\berr\b/);
    assert.equal(await page.isChecked('#autostart'), false);
    await page.close();
  });

  test('turning off the only output keeps clipboard copy on and shows the note until the next save', async () => {
    const page = await h.open({ hash: '#capture' });
    await page.click('label:has(#dest-copy)');
    await settle(page);
    assert.equal((await saves(page))[0].copy_to_clipboard, false);
    assert.equal(await page.isChecked('#dest-copy'), true);
    assert.equal(await visible(page, '#dest-warning'), true);
    await page.click('label:has(#dest-save)');
    await settle(page);
    assert.equal(await visible(page, '#dest-warning'), false);
    await page.close();
  });

  test('the quality number follows the slider and one save happens on release', async () => {
    const page = await h.open({ hash: '#output', setup: (fake) => { fake.stored.image_format = 'jpg'; } });
    await page.evaluate(() => {
      const q = document.getElementById('quality');
      for (const v of ['85', '80', '75']) {
        q.value = v;
        q.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    assert.equal(await text(page, '#quality-value'), '75');
    assert.equal((await saves(page)).length, 0);
    await page.evaluate(() => document.getElementById('quality').dispatchEvent(new Event('change', { bubbles: true })));
    await settle(page);
    assert.deepEqual((await saves(page)).map((s) => s.jpeg_quality), [75]);
    await page.close();
  });
});

describe('file-name pattern', () => {
  test('typing saves once, 600 ms after the last keystroke, and the reply leaves the field alone', async () => {
    const page = await h.open({ hash: '#output', clock: true });
    await page.fill('#pattern', '');
    await page.click('#pattern');
    await page.keyboard.type('shot');
    await settle(page);
    assert.equal(await text(page, '#pattern-preview'), 'shot.png');
    await page.clock.runFor(599);
    assert.equal((await saves(page)).length, 0);
    await page.keyboard.type('-{w}');
    await page.clock.runFor(599);
    assert.equal((await saves(page)).length, 0, 'every keystroke restarts the timer');
    await page.clock.runFor(1);
    await settle(page);
    assert.deepEqual((await saves(page)).map((s) => s.filename_pattern), ['shot-{w}']);
    await page.clock.runFor(2000);
    assert.equal((await saves(page)).length, 1);

    // Blanks are saved as the default pattern, but the focused field keeps what was typed.
    await page.fill('#pattern', '   ');
    await page.clock.runFor(600);
    await settle(page);
    assert.equal((await saves(page)).length, 2);
    assert.equal(await page.inputValue('#pattern'), '   ');
    await page.close();
  });

  test('leaving the field saves at once; leaving it unchanged saves nothing', async () => {
    const page = await h.open({ hash: '#output', clock: true });
    await page.click('#pattern');
    await page.keyboard.press('End');
    await page.keyboard.type('-x');
    await page.click('#tab-output h1');
    await settle(page);
    const pattern = 'korvendal-{yyyy}{MM}{dd}-{HH}{mm}{ss}-x';
    assert.deepEqual((await saves(page)).map((s) => s.filename_pattern), [pattern]);
    await page.clock.runFor(2000);
    assert.equal((await saves(page)).length, 1, 'the cancelled timer saves nothing more');

    await page.click('#pattern');
    await page.click('#tab-output h1');
    await settle(page);
    assert.equal((await saves(page)).length, 1);
    await page.close();
  });

  test('a pasted pattern longer than a file name may be is cut to 255 characters before it is saved', async () => {
    const page = await h.open({ hash: '#output', clock: true });
    await page.fill('#pattern', '');
    await page.click('#pattern');
    await page.keyboard.insertText('x'.repeat(300));
    await page.keyboard.type('yz');
    await page.clock.runFor(600);
    await settle(page);
    assert.deepEqual((await saves(page)).map((s) => s.filename_pattern), ['x'.repeat(255)]);
    // A token that would not fit is not put in.
    await page.click('.token[data-token="{w}"]');
    await page.clock.runFor(600);
    await settle(page);
    assert.equal(await page.inputValue('#pattern'), 'x'.repeat(255));
    assert.equal(await text(page, '#status'), 'The file name pattern is at most 255 characters');
    assert.equal((await saves(page)).length, 1);
    await page.close();
  });

  test('a token goes in at the caret, replacing the selection', async () => {
    const page = await h.open({ hash: '#output', clock: true });
    await page.fill('#pattern', 'ab-cd');
    await page.evaluate(() => document.getElementById('pattern').setSelectionRange(2, 3));
    await page.click('.token[data-token="{w}"]');
    assert.equal(await page.inputValue('#pattern'), 'ab{w}cd');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pattern');
    assert.equal(await page.evaluate(() => document.getElementById('pattern').selectionStart), 5);
    await page.close();
  });
});

describe('shortcut recording', () => {
  // Real key presses through the browser's input pipeline; Playwright's own
  // key table has no F13, so that one goes through the DevTools protocol.
  async function pressF13(page) {
    const cdp = await page.context().newCDPSession(page);
    for (const type of ['rawKeyDown', 'keyUp'])
      await cdp.send('Input.dispatchKeyEvent', { type, code: 'F13', key: 'F13', windowsVirtualKeyCode: 124 });
    await cdp.detach();
  }
  const recording = async (page) => (await page.getAttribute('#record-btn', 'class')).includes('recording');

  // Shown as the desktop's menus show keys off macOS, with the key glyphs on macOS.
  test('records accelerators from key codes and modifiers', async () => {
    const cases = [
      ['Control+Shift+KeyS', 'Control+Shift+KeyS', 'Ctrl+Shift+S', '⌃⇧S'],
      ['Meta+Digit1', 'Super+Digit1', 'Super+1', '⌘1'],
      ['Control+Escape', 'Control+Escape', 'Ctrl+Escape', '⌃Esc'],
      ['Alt+Slash', 'Alt+Slash', 'Alt+/', '⌥/'],
      ['Control+Alt+ArrowLeft', 'Control+Alt+ArrowLeft', 'Ctrl+Alt+Left', '⌃⌥←'],
      ['Shift+Backspace', 'Shift+Backspace', 'Shift+BackSpace', '⇧⌫'],
      ['PrintScreen', 'PrintScreen', 'Print', 'PrtSc'],
    ];
    for (const platform of ['linux', 'macos']) {
      const page = await h.open({ setup: (fake, name) => { fake.handlers.platform_name = () => name; }, arg: platform });
      for (const [keys, accel, gtkShown, macShown] of cases) {
        const shown = platform === 'macos' ? macShown : gtkShown;
        await page.click('#record-btn');
        assert.equal(await text(page, '#record-btn'), 'Press keys…');
        assert.equal(await visible(page, '#record-note'), true);
        await page.keyboard.press(keys);
        await settle(page);
        assert.equal((await saves(page)).at(-1).shortcut, accel, keys);
        assert.equal(await text(page, '#shortcut-display'), shown, keys);
        assert.equal(await text(page, '#record-btn'), 'Change');
        assert.equal(await visible(page, '#record-note'), false);
      }
      await page.close();
    }
  });

  test('at the least window size a long shortcut keeps the title whole and nothing moves when recording starts', async () => {
    const page = await h.open({ setup: (fake) => { fake.stored.shortcut = 'Control+Shift+Alt+KeyK'; } });
    await page.setViewportSize({ width: 640, height: 500 });
    const layout = () => page.evaluate(() => {
      const box = (sel) => JSON.stringify(document.querySelector(sel).getBoundingClientRect());
      const title = document.querySelector('.shortcut-row .row-title');
      return { titleLines: Math.round(title.getBoundingClientRect().height / parseFloat(getComputedStyle(title).lineHeight)),
               button: box('#record-btn'), display: box('#shortcut-display') };
    });
    const before = await layout();
    assert.equal(before.titleLines, 1);
    await page.click('#record-btn');
    assert.deepEqual(await layout(), before);
    await page.close();
  });

  test('a modifier alone waits, a plain key warns, F13 alone records', async () => {
    const page = await h.open();
    await page.click('#record-btn');
    await page.keyboard.press('Shift');
    await page.keyboard.press('Control');
    assert.equal(await recording(page), true);
    assert.equal(await text(page, '#status'), '');

    assert.equal(await text(page, '#record-note'), 'Press the new shortcut now (include Ctrl, Alt, Shift or Super). Esc cancels.');
    await page.keyboard.press('s');
    assert.equal(await text(page, '#status'), 'Add a modifier key (Ctrl, Alt, Shift or Super)');
    assert.match(await page.getAttribute('#status', 'class'), /\berr\b/);
    assert.equal(await recording(page), true);
    assert.equal((await saves(page)).length, 0);

    await pressF13(page);
    await settle(page);
    assert.equal(await recording(page), false);
    assert.deepEqual((await saves(page)).map((s) => s.shortcut), ['F13']);
    assert.equal(await text(page, '#shortcut-display'), 'F13');
    await page.close();
  });

  test('Escape alone cancels; keys never reach a text field while recording', async () => {
    const page = await h.open();
    await page.click('#record-btn');
    await page.evaluate(() => window.__kvTab('output'));
    await page.focus('#pattern');
    await page.keyboard.press('x');
    assert.equal(await page.inputValue('#pattern'), 'korvendal-{yyyy}{MM}{dd}-{HH}{mm}{ss}');
    await page.evaluate(() => window.__kvTab('general'));
    await page.keyboard.press('Escape');
    assert.equal(await recording(page), false);
    await page.click('#record-btn');
    await page.click('#record-btn');
    assert.equal(await recording(page), false, 'a second click stops recording');
    assert.equal((await saves(page)).filter((s) => s.shortcut !== 'Control+Backquote').length, 0);
    await page.close();
  });

  test('a refused shortcut is flashed and the one in force stays shown; Reset saves the default', async () => {
    const page = await h.open({
      setup: (fake) => {
        fake.stored.shortcut = 'Control+KeyK';
        fake.refusedShortcuts.add('Control+KeyQ');
      },
    });
    assert.equal(await text(page, '#shortcut-display'), 'Ctrl+K');
    await page.click('#record-btn');
    await page.keyboard.press('Control+q');
    await settle(page);
    assert.equal(await text(page, '#status'), 'the shortcut Control+KeyQ is already taken');
    assert.equal(await text(page, '#shortcut-display'), 'Ctrl+K');
    assert.equal(await page.getAttribute('#reset-shortcut', 'title'), 'Reset to Ctrl + `');
    await page.click('#reset-shortcut');
    await settle(page);
    assert.equal((await saves(page)).at(-1).shortcut, 'Control+Backquote');
    assert.equal(await text(page, '#shortcut-display'), 'Ctrl+`');
    await page.close();
  });
});

describe('tabs', () => {
  const shown = (page) =>
    page.evaluate(() => ({
      panels: [...document.querySelectorAll('.panel')].filter((p) => !p.classList.contains('hidden')).map((p) => p.id),
      selected: [...document.querySelectorAll('.tab[aria-selected="true"]')].map((b) => b.dataset.tab),
    }));

  test('the address fragment and __kvTab pick the tab; unknown names show General', async () => {
    for (const [hash, tab] of [['', 'general'], ['#output', 'output'], ['#about', 'about'], ['#nope', 'general']]) {
      const page = await h.open({ hash });
      assert.deepEqual(await shown(page), { panels: [`tab-${tab}`], selected: [tab] }, hash);
      await page.close();
    }
    const page = await h.open({ hash: '#output' });
    const loads = await page.evaluate(() => performance.getEntriesByType('navigation').length);
    for (const [name, tab] of [['about', 'about'], ['nope', 'general'], ['', 'general'], ['capture', 'capture'],
      ['general"', 'general'], ['-general', 'general']]) {
      await page.evaluate((n) => window.__kvTab && window.__kvTab(n), name);
      assert.deepEqual(await shown(page), { panels: [`tab-${tab}`], selected: [tab] }, name);
    }
    assert.equal(await page.evaluate(() => performance.getEntriesByType('navigation').length), loads);
    await page.click('.tab[data-tab="editor"]');
    assert.deepEqual(await shown(page), { panels: ['tab-editor'], selected: ['editor'] });
    await page.close();
  });
});

describe('update row', () => {
  const row = (page) =>
    page.evaluate(() => ({
      text: document.getElementById('update-text').textContent,
      colour: ['ok', 'err'].filter((c) => document.getElementById('update-text').classList.contains(c)).join(''),
      install: !document.getElementById('update-install-btn').classList.contains('hidden'),
      check: !document.getElementById('update-check-btn').disabled,
    }));

  test('every state of an update-status event', async () => {
    const page = await h.open({ hash: '#about' });
    const base = { current: '0.3.1', version: null, notes: null, date: null, downloaded: 0, total: null, message: null };
    const cases = [
      [{ state: 'checking' }, { text: 'Checking…', colour: '', install: false, check: false }],
      [{ state: 'up-to-date' }, { text: "You're up to date (version 0.3.1)", colour: 'ok', install: false, check: true }],
      [{ state: 'available', version: '0.4.0' }, { text: 'Version 0.4.0 is available', colour: 'ok', install: true, check: true }],
      [{ state: 'downloading', version: '0.4.0' }, { text: 'Downloading update…', colour: '', install: false, check: false }],
      [{ state: 'installing' }, { text: 'Installing update…', colour: '', install: false, check: false }],
      [{ state: 'error', message: 'no network' }, { text: 'no network', colour: 'err', install: false, check: true }],
      [{ state: 'error', message: '' }, { text: "Couldn't check for updates", colour: 'err', install: false, check: true }],
      [{ state: 'error' }, { text: "Couldn't check for updates", colour: 'err', install: false, check: true }],
      [{ state: 'idle' }, { text: 'Not checked yet', colour: '', install: false, check: true }],
      [{ state: '' }, { text: 'Not checked yet', colour: '', install: false, check: true }],
    ];
    for (const [status, expected] of cases) {
      await page.evaluate((s) => window.__fake.emit('update-status', s), { ...base, ...status });
      assert.deepEqual(await row(page), expected, JSON.stringify(status));
    }
    await page.close();
  });

  test('Check now shows the reply, or the error state with the rejection text', async () => {
    const page = await h.open({ hash: '#about' });
    await page.click('#update-check-btn');
    await settle(page);
    assert.deepEqual(await row(page),
      { text: 'Command update_check not found', colour: 'err', install: false, check: true });

    await page.evaluate(() => {
      window.__fake.handlers.update_check = () => ({ state: 'up-to-date', current: '0.3.1', version: null });
      window.__fake.handlers.update_status = () => ({ state: 'available', current: '0.3.1', version: '0.4.0' });
    });
    await page.click('#update-check-btn');
    await settle(page);
    assert.deepEqual(await row(page),
      { text: "You're up to date (version 0.3.1)", colour: 'ok', install: false, check: true });
    await page.close();

    const later = await h.open({
      hash: '#about',
      setup: (fake) => { fake.handlers.update_status = () => ({ state: 'available', current: '0.3.1', version: '0.4.0' }); },
    });
    assert.equal((await row(later)).text, 'Version 0.4.0 is available');
    await later.click('#update-install-btn');
    await settle(later);
    assert.equal((await calls(later, 'update_open_window')).length, 1);
    await later.close();
  });
});

describe('buttons', () => {
  test('each button calls its command; a failed folder open is flashed', async () => {
    const page = await h.open({
      hash: '#output',
      setup: (fake) => {
        fake.handlers.pick_save_dir = () => '/tmp/chosen';
        fake.handlers.open_save_dir = () => { throw 'File exists (os error 17)'; };
        for (const c of ['start_capture_cmd', 'quit_app', 'open_website']) fake.handlers[c] = () => null;
      },
    });
    await page.click('#browse-btn');
    await settle(page);
    assert.equal((await saves(page)).at(-1).save_dir, '/tmp/chosen');
    assert.equal(await page.inputValue('#save-dir'), '/tmp/chosen');
    await page.click('#open-dir-btn');
    await settle(page);
    assert.equal(await text(page, '#status'), 'File exists (os error 17)');

    await page.evaluate(() => { window.__fake.handlers.pick_save_dir = () => null; });
    await page.click('#browse-btn');
    await settle(page);
    assert.equal((await saves(page)).length, 1, 'a cancelled picker saves nothing');

    await page.click('#capture-btn');
    await page.click('#open-image-btn');
    await page.click('#quit-btn');
    await page.click('.tab[data-tab="about"]');
    await page.click('#website-btn');
    await settle(page);
    for (const c of ['start_capture_cmd', 'open_image_in_editor', 'quit_app', 'open_website'])
      assert.equal((await calls(page, c)).length, 1, c);
    await page.close();
  });
});
