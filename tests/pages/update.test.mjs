// The update page in headless Chromium against a fake native side: every
// state of the status, the progress view, the buttons and the close rules.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, settle, useHarness, text, visible } from './support/harness.mjs';

const h = useHarness();

const BYLINE = 'Korvendal by korvendal.dev';
const base = { state: 'idle', current: '0.3.1', version: null, notes: null, date: null, downloaded: 0, total: null, message: null };

// Opens the page on `status` (what update_status replies).
async function open(status = {}, setup = null) {
  return h.open({
    path: 'update.html',
    ready: 'update_status',
    arg: { ...base, ...status },
    setup: (fake, s) => {
      fake.status = s;
      fake.handlers.update_status = () => fake.status;
      fake.handlers.update_check = () => fake.status;
      fake.handlers.update_skip = () => null;
    },
  }).then(async (page) => {
    if (setup) await page.evaluate(setup);
    return page;
  });
}
const emit = async (page, status) => {
  await page.evaluate((s) => window.__fake.emit('update-status', s), { ...base, ...status });
  await settle(page);
};
const shownView = (page) =>
  page.evaluate(() => ['view-available', 'view-progress', 'view-message'].filter((id) => !document.getElementById(id).classList.contains('hidden')));
const destroyed = (page) => page.evaluate(() => window.__fake.destroyed);

describe('render', () => {
  test('each state shows its title, subtitle and one view', async () => {
    const rows = [
      [{ state: 'available', version: '0.4.0', notes: 'Faster\n  captures', date: '2025-03-01' },
        'Korvendal 0.4.0 is available', 'You have version 0.3.1. Released 2025-03-01.', 'view-available'],
      [{ state: 'available', version: '0.4.0' }, 'Korvendal 0.4.0 is available', 'You have version 0.3.1.', 'view-available'],
      [{ state: 'downloading', version: '0.4.0', downloaded: 0 }, 'Updating to 0.4.0', BYLINE, 'view-progress'],
      [{ state: 'installing' }, 'Updating to the latest version', BYLINE, 'view-progress'],
      [{ state: 'up-to-date' }, "You're up to date", BYLINE, 'view-message'],
      [{ state: 'error', message: 'Couldn’t reach it' }, 'Update problem', 'You have version 0.3.1.', 'view-message'],
      [{ state: 'checking' }, 'Checking for updates…', BYLINE, 'view-message'],
      [{ state: '' }, 'Checking for updates…', BYLINE, 'view-message'],
    ];
    const page = await open();
    for (const [status, title, subtitle, view] of rows) {
      await emit(page, status);
      assert.equal(await text(page, '#title'), title, JSON.stringify(status));
      assert.equal(await text(page, '#subtitle'), subtitle, JSON.stringify(status));
      assert.deepEqual(await shownView(page), [view], JSON.stringify(status));
    }
    await page.close();
  });

  test('notes, messages and the retry button', async () => {
    const page = await open({ state: 'available', version: '0.4.0', notes: '  Line one\nLine two  ' });
    assert.equal(await page.locator('#notes').evaluate((e) => e.textContent), '  Line one\nLine two  ');
    await emit(page, { state: 'available', version: '0.4.0', notes: '' });
    assert.equal(await text(page, '#notes'), 'Bug fixes and improvements.');

    await emit(page, { state: 'up-to-date' });
    assert.equal(await text(page, '#message'), 'Version 0.3.1 is the latest version.');
    assert.doesNotMatch(await page.getAttribute('#message', 'class') ?? '', /error/);
    assert.equal(await visible(page, '#retry'), false);

    await emit(page, { state: 'error', message: null });
    assert.equal(await text(page, '#message'), 'Something went wrong.');
    assert.match(await page.getAttribute('#message', 'class'), /\berror\b/);
    assert.equal(await visible(page, '#retry'), true);

    await emit(page, { state: 'idle' });
    assert.equal(await text(page, '#message'), 'Contacting the update server…');
    assert.equal(await visible(page, '#retry'), false);
    await page.close();
  });
});

describe('progress', () => {
  const bar = (page) =>
    page.evaluate(() => ({
      moving: document.getElementById('bar').classList.contains('indeterminate'),
      width: document.getElementById('bar-fill').style.width,
    }));

  test('a bar with a total, a moving bar without, and the install step', async () => {
    const page = await open({ state: 'downloading', version: '0.4.0', downloaded: 3145728, total: 10485760 });
    assert.deepEqual(await bar(page), { moving: false, width: '30%' });
    assert.equal(await text(page, '#progress-text'), '3.0 of 10.0 MB');
    assert.equal(await text(page, '#progress-title'), 'Downloading update…');

    await emit(page, { state: 'downloading', downloaded: 3145728, total: null });
    assert.equal((await bar(page)).moving, true);
    assert.equal(await text(page, '#progress-text'), '3.0 MB');

    await emit(page, { state: 'downloading', downloaded: 1572864, total: 0 });
    assert.equal((await bar(page)).moving, true);  // no percentage of nothing
    assert.equal(await text(page, '#progress-text'), '1.5 of 0.0 MB');

    await emit(page, { state: 'downloading', downloaded: 20971520, total: 10485760 });
    assert.deepEqual(await bar(page), { moving: false, width: '100%' });  // capped

    await emit(page, { state: 'installing', downloaded: 10485760, total: 10485760 });
    assert.equal(await text(page, '#progress-title'), 'Installing…');
    assert.equal((await bar(page)).moving, true);
    assert.equal(await text(page, '#progress-text'), '');
    await page.close();
  });

  test('the moving fill slides from -100 % to 300 % of its own width, in sight most of the cycle', async () => {
    const page = await open({ state: 'downloading', version: '0.4.0', downloaded: 0, total: null });
    // The fill's place in the bar at points of the cycle, in widths of the fill.
    const at = (fractions) =>
      page.evaluate((fs) => {
        const fill = document.getElementById('bar-fill');
        const [animation] = fill.getAnimations();
        const timing = animation.effect.getComputedTiming();
        animation.pause();
        const bar = document.getElementById('bar').getBoundingClientRect();
        const places = fs.map((f) => {
          animation.currentTime = f * timing.duration;
          const r = fill.getBoundingClientRect();
          return { offset: (r.left - bar.left) / r.width, share: r.width / bar.width, inSight: r.right > bar.left && r.left < bar.right };
        });
        const easing = getComputedStyle(fill).animationTimingFunction;
        return { duration: timing.duration, easing, iterations: timing.iterations, places };
      }, fractions);
    const got = await at([0, 0.5, 0.9999, 0.25, 0.75]);
    assert.equal(got.duration, 1100);
    assert.equal(got.iterations, Infinity);
    assert.equal(got.easing, 'ease-in-out');
    const [start, middle, end] = got.places;
    assert.ok(Math.abs(start.offset + 1) < 0.01, `starts one width before the bar: ${start.offset}`);
    assert.ok(Math.abs(middle.offset - 1) < 0.01, `halfway at one width: ${middle.offset}`);
    assert.ok(Math.abs(end.offset - 3) < 0.01, `ends three widths in: ${end.offset}`);
    assert.ok(Math.abs(start.share - 0.35) < 0.01, `35 % wide: ${start.share}`);
    for (const p of [middle, ...got.places.slice(3)]) assert.equal(p.inSight, true, JSON.stringify(p));
    await page.close();
  });

  test('Escape and close requests do nothing while it shows', async () => {
    const page = await open({ state: 'downloading', downloaded: 5 });
    await page.keyboard.press('Escape');
    await settle(page);
    assert.equal(await destroyed(page), false);
    assert.equal(await page.evaluate(() => window.__fake.requestClose()), false);
    assert.equal(await destroyed(page), false);

    await emit(page, { state: 'error', message: 'Disk full' });
    await page.keyboard.press('Escape');
    await settle(page);
    assert.equal(await destroyed(page), true);
    await page.close();
  });
});

describe('buttons', () => {
  test('Install disables itself and comes back only when the call fails', async () => {
    const page = await open({ state: 'available', version: '0.4.0' }, () => window.__fake.hold('update_install'));
    await page.click('#install');
    assert.equal(await page.isDisabled('#install'), true);
    assert.equal((await calls(page, 'update_install')).length, 1);
    // update_install is not handled by the fake: it rejects, as a failed install does.
    await page.evaluate(() => window.__fake.release('update_install'));
    await settle(page);
    assert.equal(await page.isDisabled('#install'), false);
    await page.close();
  });

  test('Later and OK close; Skip skips, then closes, even when skipping fails', async () => {
    for (const [status, button] of [[{ state: 'available', version: '0.4.0' }, '#later'], [{ state: 'up-to-date' }, '#ok']]) {
      const page = await open(status);
      await page.click(button);
      await settle(page);
      assert.equal(await destroyed(page), true, button);
      await page.close();
    }
    const page = await open({ state: 'available', version: '0.4.0' }, () => {
      window.__fake.handlers.update_skip = () => {
        throw 'cannot write the settings';
      };
    });
    await page.click('#skip');
    await settle(page);
    assert.equal((await calls(page, 'update_skip')).length, 1);
    assert.equal(await destroyed(page), true);
    await page.close();
  });

  test('Escape closes the other views; Try Again renders the check reply', async () => {
    const page = await open({ state: 'error', message: 'Disk full' }, () => {
      window.__fake.handlers.update_check = () => ({ ...window.__fake.status, state: 'downloading', downloaded: 1048576, total: null });
    });
    await page.click('#retry');
    await settle(page);
    assert.deepEqual(await shownView(page), ['view-progress']);
    assert.equal(await text(page, '#progress-text'), '1.0 MB');

    const other = await open({ state: 'available', version: '0.4.0' });
    await other.keyboard.press('Escape');
    await settle(other);
    assert.equal(await destroyed(other), true);
    await other.close();
    await page.close();
  });
});
