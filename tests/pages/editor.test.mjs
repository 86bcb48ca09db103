// The editor page in headless Chromium against a fake native side: start-up and
// style memory, drawing and text, zoom, crop and history, keys, outputs and
// closing, and the flattened image sent to the native side.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, settle, useHarness, text, visible } from './support/harness.mjs';
import { click, drag, flattened, menu, openEditor, pixelAt, sentImage, startText, tool, zoomOf } from './support/editor.mjs';

const h = useHarness();

const activeTool = (page) => page.getAttribute('.tool[aria-checked="true"]', 'data-tool');
const activeOf = (page, selector) =>
  page.$$eval(`${selector}.active`, (els) => els.map((e) => e.dataset.color ?? e.dataset.width ?? e.dataset.fill));
const shownGroups = (page) =>
  page.$$eval('.stylebar > .group', (els) => els.filter((e) => !e.classList.contains('hidden')).map((e) => e.id));
const undoDisabled = (page) => page.isDisabled('#undo');
const requestClose = (page) => page.evaluate(() => window.__fake.requestClose());
const sameImage = (a, b) => a.width === b.width && a.height === b.height && a.pixels.every((v, i) => v === b.pixels[i]);
// Starts a new text with the text tool and types into it; addText keeps it.
async function typeText(page, at, typed) {
  await tool(page, 'text');
  await startText(page, at);
  await page.keyboard.type(typed);
}
async function addText(page, at, typed) {
  await typeText(page, at, typed);
  await page.keyboard.press('Control+Enter');
}
// The toast's text when it is shown in the error style, else null.
const errorToast = async (page) =>
  /\berr\b/.test(await page.getAttribute('#toast', 'class')) ? text(page, '#toast') : null;
const RED = [255, 59, 48, 255];
const WHITE = [255, 255, 255, 255];

describe('document, start-up and styles', () => {
  test('start-up follows page storage, broken or missing', async () => {
    const styles = (v) => ({ 'kv-editor-styles': v });
    const rows = [
      [{}, 'rect', 20],
      [{ 'kv-editor-tool': 'pen' }, 'pen', 20],
      [{ 'kv-editor-tool': 'crop' }, 'rect', 20],
      [{ 'kv-editor-tool': 'magic' }, 'rect', 20],
      [styles('{"text": {"size": 32}}'), 'rect', 32],
      [styles('{"text": {"size": 32'), 'rect', 20],
    ];
    for (const [storage, expectedTool, textSize] of rows) {
      const page = await openEditor(h, { storage });
      const label = JSON.stringify(storage);
      assert.equal(await activeTool(page), expectedTool, label);
      if (expectedTool === 'rect') {
        assert.deepEqual(await activeOf(page, '.swatch'), ['#ff3b30'], label);
        assert.deepEqual(await activeOf(page, '.width-btn'), ['3'], label);
        assert.deepEqual(await activeOf(page, '.fill-btn'), ['none'], label);
      }
      await page.keyboard.press('t');
      assert.equal(await page.inputValue('#size'), String(textSize), label);
      assert.deepEqual(await activeOf(page, '.swatch'), ['#ff3b30'], label);
      assert.deepEqual(await activeOf(page, '.fill-btn'), ['none'], label);
      await page.close();
    }
  });

  test('the first frame: title, size, zoom, empty history, the calls made', async () => {
    const page = await openEditor(h, { width: 200, height: 120 });
    assert.equal(await page.title(), 'shot.png — 200 × 120');
    assert.equal(await text(page, '#size-text'), '200 × 120 px');
    assert.equal(await text(page, '#zoom-pct'), '100%');
    assert.equal(await undoDisabled(page), true);
    assert.equal(await page.isDisabled('#redo'), true);
    assert.equal(await text(page, '#hint'), 'Drag to draw a rectangle · hold Shift for a square');
    assert.deepEqual((await page.evaluate(() => window.__fake.calls.map((c) => c.command))).slice(0, 2),
      ['editor_info', 'editor_image']);
    await page.close();
  });

  test('without an image the load error shows and input is ignored', async () => {
    const refused = await h.open({
      path: 'editor.html',
      ready: 'editor_info',
      setup: (fake) => {
        fake.handlers.editor_info = () => {
          throw 'image not found';
        };
      },
    });
    await refused.waitForFunction(() => document.getElementById('toast').textContent !== '');
    assert.equal(await errorToast(refused), "Couldn't load the image: image not found");
    assert.equal(await text(refused, '#size-text'), '');
    await refused.evaluate(() => window.__kvMenu('copy'));
    await refused.keyboard.press('Control+s');
    await settle(refused);
    assert.equal((await calls(refused, 'editor_copy')).length + (await calls(refused, 'editor_save')).length, 0);
    assert.equal(await requestClose(refused), true, 'nothing to lose: closes at once');
    await refused.close();
  });

  test('a window whose image has not come yet closes at once', async () => {
    const waiting = await h.open({
      path: 'editor.html',
      ready: 'editor_image',
      setup: (fake) => {
        fake.handlers.editor_info = () => ({ width: 3840, height: 2160, scale: 1, title: 'shot.png — 3840 × 2160' });
        fake.handlers.editor_image = () => new Promise(() => {});
      },
    });
    assert.equal(await requestClose(waiting), true);
    assert.equal(await visible(waiting, '#confirm'), false);
    await waiting.close();
  });

  test('a colour picked for a selected arrow recolours it in one step and the next arrow too', async () => {
    const page = await openEditor(h);
    await tool(page, 'arrow');
    await drag(page, [20, 40], [160, 40]);
    await page.click('.swatch[data-color="#0a84ff"]');
    let img = await flattened(page);
    assert.deepEqual(pixelAt(img, 60, 40), [10, 132, 255, 255]);
    await page.keyboard.press('Control+z');
    img = await flattened(page);
    assert.deepEqual(pixelAt(img, 60, 40), RED, 'the colour change was one history entry');
    await page.keyboard.press('Control+Shift+z');
    await drag(page, [20, 90], [160, 90]);
    img = await flattened(page);
    assert.deepEqual(pixelAt(img, 60, 90), [10, 132, 255, 255]);
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('kv-editor-styles')));
    assert.equal(stored.arrow.color, '#0a84ff');
    assert.equal(stored.line.color, '#ff3b30');
    assert.equal(await page.evaluate(() => localStorage.getItem('kv-editor-tool')), 'arrow');
    await page.close();
  });

  test('the style bar shows the groups of the target', async () => {
    const page = await openEditor(h);
    const rows = [
      ['v', []],
      ['r', ['g-color', 'g-width', 'g-fill']],
      ['e', ['g-color', 'g-width', 'g-fill']],
      ['a', ['g-color', 'g-width']],
      ['p', ['g-color', 'g-width']],
      ['h', ['g-color']],
      ['t', ['g-color', 'g-fill', 'g-size']],
      ['n', ['g-color', 'g-size']],
      ['b', []],
      ['c', ['g-crop']],
    ];
    for (const [key, groups] of rows) {
      await page.keyboard.press(key);
      assert.deepEqual(await shownGroups(page), groups, key);
    }
    await page.keyboard.press('b');
    await drag(page, [20, 20], [80, 60]);
    assert.deepEqual(await shownGroups(page), ['g-delete'], 'a selected blur');
    await page.close();
  });

  test('at the smallest window the bars fit and the first style group starts at the bar edge', async () => {
    const page = await openEditor(h);
    await page.setViewportSize({ width: 640, height: 400 });
    const layout = () =>
      page.evaluate(() => {
        const bar = document.getElementById('stylebar');
        const first = [...bar.children].find((g) => !g.classList.contains('hidden'));
        const toolbar = document.querySelector('.toolbar');
        return {
          firstAt: first ? first.getBoundingClientRect().left - bar.getBoundingClientRect().left : null,
          toolbarFits: toolbar.scrollWidth <= toolbar.clientWidth,
        };
      });
    const seen = {};
    for (const key of ['r', 'a', 'h', 't', 'n', 'c']) {
      await page.keyboard.press(key);
      seen[key] = await layout();
    }
    await page.keyboard.press('b');
    await drag(page, [20, 20], [80, 60]);
    seen['selected blur'] = await layout();
    for (const at of Object.values(seen)) Object.assign(at, { firstAt: Math.round(at.firstAt) });
    const expected = Object.fromEntries(Object.keys(seen).map((k) => [k, { firstAt: 10, toolbarFits: true }]));
    assert.deepEqual(seen, expected);
    await page.close();
  });
});

describe('annotations, drawing and text', () => {
  // Coverage of one pixel column by the red ink on white, summed over the rows.
  function columnInk(img, x) {
    let sum = 0;
    for (let y = 0; y < img.height; y++) sum += (255 - pixelAt(img, x, y)[1]) / (255 - 59);
    return sum;
  }

  test('a 10-pixel arrow at width 3 has a 6-pixel head 6.6 wide', async () => {
    const page = await openEditor(h, { width: 60, height: 40 });
    await tool(page, 'arrow');
    await drag(page, [20, 20], [30, 20]);
    const img = await flattened(page);
    // Behind the head only the shaft: 3 wide.
    assert.ok(Math.abs(columnInk(img, 22) - 3) < 0.5, `shaft ${columnInk(img, 22)}`);
    // Just past the head's base (at x = 24): 2 × 3.3 tapering, plus the soft outline.
    const nearBase = columnInk(img, 24);
    assert.ok(nearBase > 7 && nearBase < 8.6, `head ${nearBase}`);
    assert.ok(columnInk(img, 29) < 2.5, `tip ${columnInk(img, 29)}`);
    assert.equal(columnInk(img, 31), 0);
    assert.equal(columnInk(img, 17), 0);
    await page.close();
  });

  // Lengths of the runs of equal pixels along row y from x0 to x1 (exclusive).
  function runs(img, y, x0, x1) {
    const out = [];
    let len = 1;
    for (let x = x0 + 1; x < x1; x++) {
      if (pixelAt(img, x, y).join() === pixelAt(img, x - 1, y).join()) len++;
      else {
        out.push(len);
        len = 1;
      }
    }
    out.push(len);
    return out;
  }

  test('pixelation cells are 14 image pixels at 2 pixels per point and 4 at 0.5', async () => {
    const rows = [
      [2, [10, 10], [90, 60], [14, 14, 14, 14, 14, 10]],
      [0.5, [10, 10], [50, 40], [4, 4, 4, 4, 4, 4, 4, 4, 4, 4]],
    ];
    for (const [scale, from, to, expected] of rows) {
      const page = await openEditor(h, { width: 120, height: 80, scale, pattern: 'gradient' });
      await tool(page, 'blur');
      await drag(page, from, to);
      const img = await flattened(page);
      assert.deepEqual(runs(img, 30, from[0], to[0]), expected, `scale ${scale}`);
      assert.deepEqual(pixelAt(img, from[0] - 1, 30), [from[0] - 1, 30, 128, 255], 'outside the box the image stays');
      await page.close();
    }
  });

  test('a blur hides the arrow drawn before it and not the one drawn after', async () => {
    const page = await openEditor(h);
    await tool(page, 'arrow');
    await drag(page, [20, 30], [180, 30]);
    await page.keyboard.press('Escape');
    await tool(page, 'blur');
    await drag(page, [10, 20], [190, 44]);
    await page.keyboard.press('Escape');
    await tool(page, 'arrow');
    await drag(page, [20, 38], [180, 38]);
    const img = await flattened(page);
    assert.deepEqual(pixelAt(img, 60, 30), WHITE, 'the earlier arrow is pixelated away');
    assert.deepEqual(pixelAt(img, 60, 38), RED, 'the later arrow stays on top');
    assert.deepEqual(pixelAt(img, 60, 10), WHITE);
    await page.close();
  });

  // The screen after two frames, when a frame asked for has been drawn.
  const screen = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => {
    const c = document.getElementById('canvas');
    done(Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data));
  }))));
  // Page coordinates of an image point, at the zoom of the moment.
  const pagePoint = async (page, p) => {
    const r = await page.evaluate(() => {
      const b = document.getElementById('canvas').getBoundingClientRect();
      return { left: b.left, top: b.top, zoom: b.width / parseInt(document.getElementById('size-text').textContent, 10) };
    });
    return [r.left + p[0] * r.zoom, r.top + p[1] * r.zoom];
  };
  const press = async (page, p) => {
    await page.mouse.move(...(await pagePoint(page, p)));
    await page.mouse.down();
  };
  const moveTo = async (page, p) => page.mouse.move(...(await pagePoint(page, p)), { steps: 3 });
  // Zooming in and back out draws a whole frame of the same state.
  const sameAsWhole = async (page, what) => {
    const shown = await screen(page);
    await page.keyboard.press('Control+=');
    await page.keyboard.press('Control+-');
    const whole = await screen(page);
    const differing = shown.filter((v, i) => v !== whole[i]).length;
    assert.equal(differing, 0, `at ${await text(page, '#zoom-pct')}, ${what}: ${differing} channel values differ`);
  };

  test('presses, drags and releases leave the screen as a whole frame draws it, at 100 % and 150 %', async () => {
    for (const zoomIn of [0, 2]) {
      const page = await openEditor(h, { pattern: 'gradient' });
      for (let i = 0; i < zoomIn; i++) await page.keyboard.press('Control+=');
      const same = (what) => sameAsWhole(page, what);
      await tool(page, 'arrow');
      await drag(page, [20, 30], [180, 90]);
      await tool(page, 'counter');
      await click(page, [100, 40]);
      await addText(page, [120, 75], 'Ab');
      await page.keyboard.press('Escape');

      await tool(page, 'rect');
      await press(page, [30, 20]);
      await same('a new rectangle pressed');
      await moveTo(page, [190, 110]);
      await moveTo(page, [60, 50]);
      await same('grown and shrunk over the others');
      await page.mouse.up();
      await same('kept and selected');
      await press(page, [60, 50]);
      await moveTo(page, [130, 100]);
      await same('resized by a handle');
      await page.mouse.up();
      await same('resized');

      // The arrow lies under the counter, the text and the rectangle.
      await tool(page, 'select');
      await press(page, [170, 86]);
      await same('the arrow selected');
      await moveTo(page, [150, 60]);
      await same('the arrow moved under the others');
      await page.mouse.up();
      await same('the arrow moved');

      await tool(page, 'blur');
      await press(page, [10, 20]);
      await moveTo(page, [190, 44]);
      await same('a pixelation dragged over them');
      await page.mouse.up();
      await press(page, [190, 44]);
      await moveTo(page, [150, 70]);
      await same('the pixelation resized');
      await page.mouse.up();
      await same('the pixelation kept');
      await page.close();
    }
  });

  test('below 100 % the first frame comes out smoothed as well as any whole frame, and repaints match whole frames', async () => {
    // Fitted at a zoom between the steps.
    const page = await openEditor(h, { width: 900, height: 500, pattern: 'noise' });
    const fitted = Number.parseInt(await text(page, '#zoom-pct'), 10);
    assert.ok(fitted > 67 && fitted < 75, `fitted at ${fitted} %`);
    // The image scaled at high quality onto a canvas of the screen's size, as
    // whole frames draw it: the first frame's quicker scale gives way to it.
    const smoothed = () => page.evaluate(() => {
      const c = document.getElementById('canvas');
      const image = document.createElement('canvas');
      image.width = 900;
      image.height = 500;
      image.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(window.__fake.image()), 900, 500), 0, 0);
      const ref = document.createElement('canvas');
      ref.width = c.width;
      ref.height = c.height;
      const r = ref.getContext('2d');
      const scale = Number.parseFloat(c.style.width) / 900;
      r.setTransform(scale, 0, 0, scale, 0, 0);
      r.imageSmoothingEnabled = true;
      r.imageSmoothingQuality = 'high';
      r.drawImage(image, 0, 0);
      const a = r.getImageData(0, 0, c.width, c.height).data;
      const b = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      return a.every((v, i) => v === b[i]);
    });
    let same = false;
    for (let i = 0; i < 200 && !same; i++) {
      same = await smoothed();
      if (!same) await page.waitForTimeout(50);
    }
    assert.ok(same, 'the first frame was never drawn again at high quality');

    await page.keyboard.press('Control+-');
    assert.equal(await text(page, '#zoom-pct'), '67%');
    await sameAsWhole(page, 'opened');
    await tool(page, 'rect');
    await press(page, [30, 20]);
    await moveTo(page, [300, 200]);
    await moveTo(page, [120, 90]);
    await sameAsWhole(page, 'a rectangle grown and shrunk');
    await page.mouse.up();
    await sameAsWhole(page, 'the rectangle kept');
    await tool(page, 'blur');
    await press(page, [10, 40]);
    await moveTo(page, [260, 150]);
    await sameAsWhole(page, 'a pixelation dragged over it');
    await page.mouse.up();
    await sameAsWhole(page, 'the pixelation kept');
    await page.close();
  });

  test('a press, drag or release repaints only the canvas pixels its shape and marks reach', async () => {
    const page = await openEditor(h, { width: 600, height: 360 });
    assert.equal(await zoomOf(page), 1);
    // Notes the canvas pixels each drawing call on the screen canvas may
    // touch: its own rectangle, or for paths, text and pixel writes the clip
    // (rectangles only) or the whole canvas.
    await page.evaluate(() => {
      const P = CanvasRenderingContext2D.prototype;
      const state = new WeakMap();
      const meet = (a, b) => ({ x0: Math.max(a.x0, b.x0), y0: Math.max(a.y0, b.y0), x1: Math.min(a.x1, b.x1), y1: Math.min(a.y1, b.y1) });
      const unite = (a, b) => (!a ? b : { x0: Math.min(a.x0, b.x0), y0: Math.min(a.y0, b.y0), x1: Math.max(a.x1, b.x1), y1: Math.max(a.y1, b.y1) });
      const whole = (c) => ({ x0: 0, y0: 0, x1: c.canvas.width, y1: c.canvas.height });
      const of = (c) => {
        if (!state.has(c)) state.set(c, { clip: whole(c), saved: [], path: null, curved: false });
        return state.get(c);
      };
      const box = (c, x, y, w, h) => {
        const m = c.getTransform();
        const xs = [];
        const ys = [];
        for (const [px, py] of [[x, y], [x + w, y], [x, y + h], [x + w, y + h]]) {
          xs.push(m.a * px + m.c * py + m.e);
          ys.push(m.b * px + m.d * py + m.f);
        }
        return { x0: Math.min(...xs), y0: Math.min(...ys), x1: Math.max(...xs), y1: Math.max(...ys) };
      };
      window.__painted = null;
      const note = (c, r) => {
        if (c.canvas.id !== 'canvas') return;
        const t = meet(r || whole(c), of(c).clip);
        if (t.x1 > t.x0 && t.y1 > t.y0) window.__painted = unite(window.__painted, t);
      };
      const wrap = (name, before) => {
        const original = P[name];
        P[name] = function (...args) {
          before(this, args);
          return original.apply(this, args);
        };
      };
      wrap('save', (c) => of(c).saved.push(of(c).clip));
      wrap('restore', (c) => { of(c).clip = of(c).saved.pop() || whole(c); });
      wrap('beginPath', (c) => Object.assign(of(c), { path: null, curved: false }));
      wrap('rect', (c, [x, y, w, h]) => { of(c).path = unite(of(c).path, box(c, x, y, w, h)); });
      for (const n of ['moveTo', 'lineTo', 'arc', 'arcTo', 'ellipse', 'quadraticCurveTo', 'bezierCurveTo', 'roundRect']) {
        wrap(n, (c) => { of(c).curved = true; });
      }
      wrap('clip', (c) => {
        const s = of(c);
        if (s.path && !s.curved) s.clip = meet(s.clip, s.path);
      });
      for (const n of ['clearRect', 'fillRect']) wrap(n, (c, [x, y, w, h]) => note(c, box(c, x, y, w, h)));
      wrap('drawImage', (c, a) => {
        const [x, y, w, h] = a.length === 9 ? a.slice(5) : a.length === 5 ? a.slice(1) : [a[1], a[2], a[0].width, a[0].height];
        note(c, box(c, x, y, w, h));
      });
      for (const n of ['fill', 'stroke', 'strokeRect', 'fillText', 'strokeText']) wrap(n, (c) => note(c, null));
      wrap('putImageData', (c) => { window.__painted = whole(c); });
    });
    const painted = async (act) => {
      await page.evaluate(() => { window.__painted = null; });
      await act();
      await screen(page);
      return page.evaluate(() => window.__painted);
    };
    const within = (area, [x0, y0, x1, y1]) => area && area.x0 >= x0 && area.y0 >= y0 && area.x1 <= x1 && area.y1 <= y1;
    // Marks reach 9 pixels out, a stroke of 3 its width and a spare pixel.
    const pad = 12;
    const grown = ([x0, y0, x1, y1]) => [x0 - pad, y0 - pad, x1 + pad, y1 + pad];

    await drag(page, [100, 100], [160, 150]);
    const steps = [
      ['a corner dragged', [100, 100, 220, 190], async () => {
        await press(page, [160, 150]);
        await moveTo(page, [220, 190]);
        await page.mouse.up();
      }],
      ['the rectangle moved by its edge', [100, 100, 300, 210], async () => {
        await press(page, [100, 140]);
        await moveTo(page, [180, 160]);
        await page.mouse.up();
      }],
      ['a new one drawn away from it', [180, 120, 480, 300], async () => {
        await press(page, [420, 250]);
        await moveTo(page, [480, 300]);
        await page.mouse.up();
      }],
    ];
    for (const [what, reach, act] of steps) {
      const area = await painted(act);
      assert.ok(within(area, grown(reach)), `${what}: painted ${JSON.stringify(area)}, beyond ${grown(reach)}`);
    }
    // The steps did what they say: the shapes are where they were dragged.
    const img = await flattened(page);
    assert.deepEqual(pixelAt(img, 180, 140), RED, 'the moved rectangle');
    assert.deepEqual(pixelAt(img, 450, 250), RED, 'the new one');
    assert.deepEqual(pixelAt(img, 100, 140), WHITE, 'nothing left at the old place');
    await page.close();
  });

  test('a new counter takes the highest number plus one, not the gap', async () => {
    const page = await openEditor(h);
    const region = (img) => {
      const out = [];
      for (let y = 60; y < 100; y++) for (let x = 130; x < 170; x++) out.push(pixelAt(img, x, y).join());
      return out;
    };
    await tool(page, 'counter');
    for (const x of [30, 70, 110]) await click(page, [x, 30]);
    await tool(page, 'select');
    await click(page, [70, 30]);
    await page.keyboard.press('Delete');
    await tool(page, 'counter');
    await click(page, [150, 80]);
    const afterDeletion = region(await flattened(page));
    assert.ok(afterDeletion.includes(RED.join()), 'a counter is drawn there');

    // The same place holding counter 4 of four, for comparison.
    for (let i = 0; i < 5; i++) await page.keyboard.press('Control+z');
    assert.equal(await undoDisabled(page), true);
    for (const x of [30, 70, 110]) await click(page, [x, 30]);
    await click(page, [150, 80]);
    assert.deepEqual(afterDeletion, region(await flattened(page)));
    await page.close();
  });

  test('Escape while editing a text puts back every member without a history entry', async () => {
    const page = await openEditor(h);
    const blank = await flattened(page);
    await addText(page, [40, 60], 'Hello');
    const typed = await flattened(page);
    assert.ok(!sameImage(typed, blank));

    await startText(page, [50, 55], { count: 2 });
    await page.click('.swatch[data-color="#34c759"]');
    await page.click('.fill-btn[data-fill="solid"]');
    await page.selectOption('#size', '32');
    await page.focus('#text-input');
    await page.keyboard.type(' world');
    assert.deepEqual(await page.$eval('#text-input', (e) => [getComputedStyle(e).backgroundColor, getComputedStyle(e).fontSize]),
      ['rgb(52, 199, 89)', '32px'], 'the edited text took the new styles');
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, '#text-input'), false);
    assert.ok(sameImage(await flattened(page), typed), 'text, colour, fill and size are back');
    await page.keyboard.press('Control+z');
    assert.ok(sameImage(await flattened(page), blank), 'one undo removes the text: Escape made no entry');
    await page.close();
  });

  test('a kept text loses its trailing white space; a text of spaces removes the record', async () => {
    const page = await openEditor(h);
    const blank = await flattened(page);
    await addText(page, [40, 60], 'Hi  \n  \n');
    await startText(page, [45, 55], { count: 2 });
    assert.equal(await page.inputValue('#text-input'), 'Hi');

    await page.keyboard.press('Control+a');
    await page.keyboard.type('   ');
    await page.keyboard.press('Control+Enter');
    assert.ok(sameImage(await flattened(page), blank), 'the record is gone');
    await page.keyboard.press('Control+z');
    assert.ok(!sameImage(await flattened(page), blank), 'its removal was one history entry');
    await page.close();
  });
});

describe('zoom, crop and history', () => {
  const pct = (page) => text(page, '#zoom-pct');

  test('zoom steps, Ctrl-scrolling and the 5 % and 800 % bounds', async () => {
    const page = await openEditor(h, { width: 200, height: 120 });
    const seen = [];
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press('Control+=');
      seen.push(await pct(page));
    }
    assert.deepEqual(seen, ['125%', '150%', '200%', '300%', '400%', '600%', '800%', '800%']);
    assert.equal(await zoomOf(page), 8);
    await page.keyboard.press('Control+0');
    assert.equal(await pct(page), '100%');

    const box = await page.locator('#stage').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const wheel = async (dy) => {
      const before = await pct(page);
      await page.keyboard.down('Control');
      await page.mouse.wheel(0, dy);
      await page.keyboard.up('Control');
      await page.waitForFunction((b) => document.getElementById('zoom-pct').textContent !== b, before);
    };
    await wheel(-Math.log(0.9) / 0.0025);
    assert.equal(await pct(page), '90%');
    await page.keyboard.press('Control+-');
    assert.equal(await pct(page), '75%');
    await wheel(5000);
    assert.equal(await pct(page), '5%');
    await wheel(-5000);
    assert.equal(await pct(page), '800%');
    await page.close();
  });

  test('a capture at 2 pixels per point opens at 50 % shown as 100 %, less when it does not fit', async () => {
    for (const [width, height, shown] of [[400, 240, '100%'], [2400, 1600, '49%']]) {
      const page = await openEditor(h, { width, height, scale: 2 });
      assert.equal(await pct(page), shown, `${width} × ${height}`);
      if (shown === '100%') assert.equal(await zoomOf(page), 0.5);
      await page.close();
    }
  });

  test('crop: cut at the edge, 1 × 40 refused, applied by a double click, undone and redone', async () => {
    const page = await openEditor(h, { width: 200, height: 120, pattern: 'gradient' });
    await drag(page, [20, 20], [60, 50]);
    await page.keyboard.press('c');
    await drag(page, [100, 60], [260, 200]);
    assert.equal(await text(page, '#crop-size'), '100 × 60 px');
    assert.equal(await page.isDisabled('#crop-apply'), false);
    await page.keyboard.press('Enter');
    assert.equal(await text(page, '#size-text'), '100 × 60 px');
    assert.equal(await text(page, '#toast'), 'Cropped to 100 × 60');
    assert.equal(await activeTool(page), 'select');
    let img = await flattened(page);
    assert.deepEqual([img.width, img.height], [100, 60]);
    assert.deepEqual(pixelAt(img, 0, 0), [100, 60, 128, 255]);

    await page.keyboard.press('Control+z');
    assert.equal(await text(page, '#size-text'), '200 × 120 px');
    img = await flattened(page);
    assert.deepEqual(pixelAt(img, 20, 35), RED, 'the rectangle is back at its place');
    assert.deepEqual(pixelAt(img, 150, 100), [150, 100, 128, 255]);
    await page.keyboard.press('Control+Shift+z');
    assert.equal(await text(page, '#size-text'), '100 × 60 px');
    await page.keyboard.press('Control+z');

    await page.keyboard.press('c');
    await drag(page, [10, 10], [11, 50]);
    assert.equal(await text(page, '#crop-size'), 'Drag the area to keep');
    assert.equal(await page.isDisabled('#crop-apply'), true);
    await page.keyboard.press('Enter');
    assert.equal(await text(page, '#size-text'), '200 × 120 px');

    await drag(page, [10, 10], [70, 50]);
    await click(page, [40, 30], { count: 2 });
    assert.equal(await text(page, '#size-text'), '60 × 40 px');
    await page.close();
  });

  test('125 changes keep 120 entries and the page stays unsaved until the next save', async () => {
    const page = await openEditor(h);
    await drag(page, [20, 20], [60, 50]);
    for (let i = 0; i < 124; i++) await page.keyboard.press('ArrowRight');
    let undos = 0;
    while (!(await undoDisabled(page)) && undos < 200) {
      await page.keyboard.press('Control+z');
      undos++;
    }
    assert.equal(undos, 119);
    assert.equal(await requestClose(page), false, 'unsaved after undoing all the way');
    await page.click('#keep-editing');
    await flattened(page);
    assert.equal(await requestClose(page), true);
    await page.close();
  });
});

describe('keyboard, menu actions, outputs and closing', () => {
  test('Ctrl+C and the menu copy within 400 ms copy once', async () => {
    const page = await openEditor(h, { clock: true });
    await page.keyboard.press('Control+c');
    await menu(page, 'copy');
    await settle(page);
    assert.equal((await calls(page, 'editor_copy')).length, 1);
    await page.clock.runFor(399);
    await menu(page, 'copy');
    await settle(page);
    assert.equal((await calls(page, 'editor_copy')).length, 1);
    await page.clock.runFor(1);
    await menu(page, 'copy');
    await settle(page);
    assert.equal((await calls(page, 'editor_copy')).length, 2);
    const img = await sentImage(page, 'editor_copy');
    assert.deepEqual([img.width, img.height, img.pixels.length], [200, 120, 200 * 120 * 4]);
    assert.equal(await text(page, '#toast'), 'Copied to clipboard');
    // The clock belongs to the browser context: let time run again for the next pages.
    await page.clock.resume();
    await page.close();
  });

  test('the close question after a change, not after undoing it', async () => {
    const page = await openEditor(h);
    assert.equal(await requestClose(page), true, 'nothing to lose: closes at once');
    await page.close();

    const second = await openEditor(h);
    await drag(second, [20, 20], [60, 50]);
    await flattened(second);
    await drag(second, [100, 20], [150, 60]);
    assert.equal(await requestClose(second), false);
    assert.equal(await visible(second, '#confirm'), true);
    assert.equal(await text(second, '#confirm-title'), 'Close without saving?');
    assert.equal(await second.evaluate(() => document.activeElement.id), 'keep-editing');
    // While the question shows, shortcuts and menu actions do nothing.
    await second.keyboard.press('Control+z');
    await menu(second, 'undo');
    await second.keyboard.press('Escape');
    assert.equal(await visible(second, '#confirm'), false);
    assert.equal(await requestClose(second), false, 'the change is still there');
    await second.click('#keep-editing');
    await second.keyboard.press('Control+z');
    assert.equal(await requestClose(second), true);
    await second.close();
  });

  test('a text being typed is not lost to a close request', async () => {
    const page = await openEditor(h);
    await typeText(page, [40, 60], 'Note');
    assert.equal(await requestClose(page), false);
    assert.equal(await visible(page, '#confirm'), true);
    await page.close();
  });

  test('"Copy & close" keeps the window when the copy fails; "Close" destroys it', async () => {
    const page = await openEditor(h, {
      setup: () => {
        window.__fake.handlers.editor_copy = () => {
          throw 'the clipboard is not available';
        };
      },
    });
    await drag(page, [20, 20], [60, 50]);
    await requestClose(page);
    await page.click('#copy-close');
    await settle(page);
    assert.equal((await calls(page, 'editor_copy')).length, 1);
    assert.equal(await page.evaluate(() => window.__fake.destroyed), false);
    assert.equal(await visible(page, '#confirm'), false);
    assert.equal(await errorToast(page), 'the clipboard is not available');

    await page.evaluate(() => {
      window.__fake.handlers.editor_copy = () => 'Copied to clipboard';
    });
    await requestClose(page);
    await page.click('#copy-close');
    await page.waitForFunction(() => window.__fake.destroyed);
    assert.equal((await calls(page, 'editor_copy')).length, 2);
    await page.close();

    const other = await openEditor(h);
    await drag(other, [20, 20], [60, 50]);
    await requestClose(other);
    await other.click('#close-anyway');
    await other.waitForFunction(() => window.__fake.destroyed);
    assert.equal((await calls(other, 'editor_copy')).length, 0);
    await other.close();
  });

  test('edits of a typed text go to native_edit; save as sends the encoded path or nothing', async () => {
    const page = await openEditor(h);
    await typeText(page, [40, 60], 'ab');
    await menu(page, 'copy');
    await menu(page, 'undo');
    await settle(page);
    assert.deepEqual((await calls(page, 'native_edit')).map((c) => c.args), [{ action: 'copy' }, { action: 'undo' }]);
    assert.equal((await calls(page, 'editor_copy')).length, 0);
    await page.keyboard.press('Control+Enter');

    await menu(page, 'save-as');
    await settle(page);
    assert.deepEqual((await calls(page, 'editor_pick_path')).map((c) => c.args), [{ width: 200, height: 120 }]);
    assert.equal((await calls(page, 'editor_write')).length, 0);
    assert.equal(await text(page, '#toast'), '', 'a cancelled panel shows nothing');
    assert.equal(await requestClose(page), false, 'and leaves the page unsaved');
    await page.click('#keep-editing');

    await page.evaluate(() => {
      window.__fake.pickPath = "/home/me/My shots/ü #1 (a)'.png";
    });
    await page.keyboard.press('Control+Shift+s');
    await page.waitForFunction(() => window.__fake.named('editor_write').length === 1);
    const sent = await sentImage(page, 'editor_write');
    assert.equal(sent.headers['x-path'], "%2Fhome%2Fme%2FMy%20shots%2F%C3%BC%20%231%20(a)'.png");
    assert.deepEqual([sent.headers['x-width'], sent.headers['x-height']], ['200', '120']);
    await settle(page);
    assert.equal(await text(page, '#toast'), 'Saved chosen.png');
    assert.equal(await requestClose(page), true);
    await page.close();
  });
});

describe('flattening', () => {
  test('the sent image has the full size at any zoom and matches the screen at 100 %', async () => {
    const page = await openEditor(h, { width: 160, height: 100, pattern: 'gradient' });
    await drag(page, [10, 10], [60, 50]);
    await tool(page, 'arrow');
    await drag(page, [70, 20], [140, 80]);
    await tool(page, 'blur');
    await drag(page, [90, 10], [150, 40]);
    await addText(page, [20, 85], 'Ab');
    await page.keyboard.press('Escape');

    const screen = await page.evaluate(() => {
      const c = document.getElementById('canvas');
      return { width: c.width, height: c.height, pixels: Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data) };
    });
    const atFull = await flattened(page);
    assert.deepEqual([atFull.width, atFull.height, atFull.pixels.length], [160, 100, 160 * 100 * 4]);
    assert.ok(sameImage(atFull, screen), 'the output is what the screen shows at 100 %');
    for (const key of ['Control+=', 'Control+=', 'Control+-', 'Control+-', 'Control+-', 'Control+-']) {
      await page.keyboard.press(key);
      assert.ok(sameImage(await flattened(page), atFull), `at ${await text(page, '#zoom-pct')}`);
    }
    await page.close();
  });
});

describe('faults of the page found in use', () => {
  test('only the exact state that was sent counts as saved', async () => {
    // Steps after the first rectangle; "copy" and "save" send and wait for
    // the reply, "held" sends a copy whose reply comes at "reply".
    const rows = [
      [['copy', 'undo', 'draw'], false],
      [['save', 'undo', 'draw'], false],
      [['copy', 'draw', 'undo'], true],
      [['copy', 'undo', 'draw', 'undo'], false],
      [['copy', 'undo', 'draw', 'undo', 'redo'], false],
      [['held', 'draw', 'reply'], false],
      [['held', 'draw', 'reply', 'undo'], true],
    ];
    for (const [steps, closes] of rows) {
      const page = await openEditor(h);
      await drag(page, [20, 20], [60, 50]);
      let y = 60;
      for (const step of steps) {
        if (step === 'copy' || step === 'save') {
          const cmd = `editor_${step}`;
          const before = (await calls(page, cmd)).length;
          await menu(page, step);
          await page.waitForFunction(([c, n]) => window.__fake.named(c).length > n, [cmd, before]);
          await settle(page);
        } else if (step === 'held') {
          await page.evaluate(() => window.__fake.hold('editor_copy'));
          await menu(page, 'copy');
          await page.waitForFunction(() => window.__fake.pending.length === 1);
        } else if (step === 'reply') {
          await page.evaluate(() => window.__fake.release('editor_copy', true));
          await settle(page);
          assert.equal(await text(page, '#toast'), 'Copied to clipboard');
        } else if (step === 'draw') {
          await drag(page, [100, y], [150, y + 30]);
          y += 10;
        } else {
          await page.keyboard.press(step === 'undo' ? 'Control+z' : 'Control+Shift+z');
        }
      }
      assert.equal(await requestClose(page), closes, steps.join(', '));
      await page.close();
    }
  });

  test('toolbar Undo and Redo while typing leave the history as it was', async () => {
    // [what is typed, the button, the rectangles left, Undo and Redo disabled after, text field still open]
    const rows = [
      ['', '#undo', 2, [false, true], false],
      ['ab', '#undo', 2, [false, true], false],
      ['ab', '#redo', 1, [false, false], true],
    ];
    for (const [typed, button, kept, buttons, stillTyping] of rows) {
      const label = `${button} with ${JSON.stringify(typed)} typed`;
      const page = await openEditor(h);
      await drag(page, [20, 20], [60, 50]);
      await drag(page, [100, 20], [140, 50]);
      // A redo entry to lose: the second rectangle undone.
      if (button === '#redo') await page.keyboard.press('Control+z');
      await typeText(page, [40, 90], typed);
      await page.click(button);
      await settle(page);
      assert.equal(await visible(page, '#text-input'), stillTyping, `${label}: the field`);
      if (stillTyping) {
        assert.equal(await page.inputValue('#text-input'), typed, `${label}: the text stays as typed`);
        await page.keyboard.press('Escape');
      }
      assert.deepEqual([await undoDisabled(page), await page.isDisabled('#redo')], buttons, `${label}: Undo, Redo`);
      const img = await flattened(page);
      assert.deepEqual([pixelAt(img, 20, 35), pixelAt(img, 100, 35)], [RED, kept === 2 ? RED : WHITE], `${label}: the rectangles`);
      assert.deepEqual(pixelAt(img, 45, 90), WHITE, `${label}: no text kept`);
      if (button === '#redo') {
        await page.click('#redo');
        assert.deepEqual(pixelAt(await flattened(page), 100, 35), RED, `${label}: the redo entry is still there`);
      }
      await page.close();
    }
  });

  // The rows of the page's screenshot holding ink of the colour, as [first, last].
  async function inkRows(page, clip, isInk) {
    const png = (await page.screenshot({ clip })).toString('base64');
    const rows = await page.evaluate(async (data) => {
      const img = new Image();
      img.src = `data:image/png;base64,${data}`;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      return { width: img.width, height: img.height, px: Array.from(g.getImageData(0, 0, img.width, img.height).data) };
    }, png);
    let first = null;
    let last = null;
    let left = null;
    for (let y = 0; y < rows.height; y++) {
      for (let x = 0; x < rows.width; x++) {
        const i = (y * rows.width + x) * 4;
        if (!isInk(rows.px.slice(i, i + 3))) continue;
        first ??= y;
        last = y;
        left = left === null ? x : Math.min(left, x);
      }
    }
    return { first, last, left };
  }

  test('a text stays where it was typed when its edit ends, line by line', async () => {
    const red = ([r, g, b]) => r > 200 && g < 110 && b < 110;
    // Two lines, so that the line height shows too.
    for (const [size, zoomSteps] of [[20, 0], [56, 0], [32, 1], [14, 1]]) {
      const page = await openEditor(h, { width: 400, height: 240 });
      for (let i = 0; i < zoomSteps; i++) await page.keyboard.press('Control+=');
      await tool(page, 'text');
      await page.selectOption('#size', String(size));
      await typeText(page, [40, 70], 'HIH\nHIH');
      const box = await page.locator('#canvas').boundingBox();
      const clip = { x: box.x, y: box.y, width: Math.min(box.width, 600), height: Math.min(box.height, 380) };
      const typing = await inkRows(page, clip, red);
      await page.keyboard.press('Control+Enter');
      await page.keyboard.press('Escape');
      await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
      const drawn = await inkRows(page, clip, red);
      const label = `size ${size} at ${await text(page, '#zoom-pct')}: typed ${JSON.stringify(typing)}, drawn ${JSON.stringify(drawn)}`;
      assert.ok(typing.first !== null, label);
      for (const k of ['first', 'last', 'left']) assert.ok(Math.abs(typing[k] - drawn[k]) <= 1, `${label}: ${k}`);
      await page.close();
    }
  });

  test('a crop drag cut short by Escape, Ctrl+Z or a tool key ends quietly', async () => {
    for (const key of ['Escape', 'Control+z', 'r']) {
      const page = await openEditor(h);
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await drag(page, [10, 10], [30, 30]);
      await page.keyboard.press('c');
      const at = async (p) => {
        const b = await page.locator('#canvas').boundingBox();
        return [b.x + p[0], b.y + p[1]];
      };
      await page.mouse.move(...(await at([20, 20])));
      await page.mouse.down();
      await page.mouse.move(...(await at([120, 90])), { steps: 3 });
      await page.keyboard.press(key);
      await page.mouse.move(...(await at([160, 100])), { steps: 3 });
      await page.mouse.up();
      await settle(page);
      assert.deepEqual(errors, [], key);
      assert.equal(await text(page, '#size-text'), '200 × 120 px', `${key}: nothing was cropped`);
      // The page goes on working: a crop drawn anew applies.
      await page.keyboard.press('c');
      await drag(page, [20, 20], [120, 90]);
      await page.keyboard.press('Enter');
      assert.equal(await text(page, '#size-text'), '100 × 70 px', key);
      await page.close();
    }
  });

  test('after a pick in the size list or the colour picker the keys work on the stage', async () => {
    for (const control of ['#size', '#picker-input']) {
      const page = await openEditor(h);
      await tool(page, 'counter');
      await click(page, [100, 60]);
      // A press and release with the mouse on the control, then the pick.
      // Chromium's own colour popup would keep the keys that follow, so the
      // picker gets the press without it.
      if (control === '#size') {
        const b = await page.locator(control).boundingBox();
        await page.mouse.click(b.x + b.width / 2, b.y + b.height / 2);
        await page.selectOption('#size', '24');
      } else {
        for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup']) await page.dispatchEvent(control, type);
        await page.locator('#picker-input').fill('#34c759');
      }
      await settle(page);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'stage', control);
      const size = await page.inputValue('#size');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.inputValue('#size'), size, `${control}: the arrow key left the size alone`);
      await page.keyboard.press('Delete');
      const img = await flattened(page);
      assert.ok(img.pixels.every((v) => v === 255), `${control}: Delete removed the counter`);
      await page.keyboard.press('r');
      assert.equal(await activeTool(page), 'rect', `${control}: the tool key chose its tool`);
      await page.close();
    }
  });
});
