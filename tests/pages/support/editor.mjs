// The editor page on the shared harness: a fake image behind editor_info and
// editor_image, page storage set per page, pointer input in image pixels and
// pixel reads of what the page sent to the native side.

// Fills the fake image in the page: `white`, `gradient` (red = x, green = y)
// or `noise` (neighbours differ, so each way of scaling gives its own picture).
function installEditor(fake, a) {
  localStorage.clear();
  for (const [k, v] of Object.entries(a.storage)) localStorage.setItem(k, v);
  const { width, height } = a.info;
  const noise = (x, y, c) => {
    let v = Math.imul(x + 1, 73856093) ^ Math.imul(y + 1, 19349663) ^ Math.imul(c + 1, 83492791);
    v = Math.imul(v ^ (v >>> 13), 0x5bd1e995);
    return (v ^ (v >>> 15)) & 255;
  };
  fake.image = () => {
    const px = new Uint8Array(width * height * 4);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const i = (y * width + x) * 4;
        const white = a.pattern === 'white';
        if (a.pattern === 'noise') {
          for (let c = 0; c < 3; c++) px[i + c] = noise(x, y, c);
        } else {
          px[i] = white ? 255 : x & 255;
          px[i + 1] = white ? 255 : y & 255;
          px[i + 2] = white ? 255 : 128;
        }
        px[i + 3] = 255;
      }
    }
    return px.buffer;
  };
  fake.pickPath = null;
  Object.assign(fake.handlers, {
    editor_info: () => a.info,
    editor_image: () => fake.image(),
    editor_copy: () => 'Copied to clipboard',
    editor_save: () => 'Saved shot.png',
    editor_write: () => 'Saved chosen.png',
    editor_pick_path: () => fake.pickPath,
    native_edit: () => null,
  });
}

export async function openEditor(h, { width = 200, height = 120, scale = 1, pattern = 'white', storage = {},
  setup = null, loads = true, clock = false } = {}) {
  const info = { width, height, scale, title: `shot.png — ${width} × ${height}` };
  const page = await h.open({
    path: 'editor.html',
    ready: 'editor_info',
    clock,
    arg: { info, pattern, storage },
    setup: installEditor,
  });
  if (setup) await page.evaluate(setup);
  if (loads) await page.waitForFunction(() => document.getElementById('size-text').textContent !== '');
  return page;
}

// The canvas as laid out: its place and CSS pixels per image pixel (the
// image's width is read from the status bar).
const canvasBox = (page) =>
  page.evaluate(() => {
    const r = document.getElementById('canvas').getBoundingClientRect();
    const width = parseInt(document.getElementById('size-text').textContent, 10);
    return { left: r.left, top: r.top, zoom: r.width / width };
  });
export const zoomOf = async (page) => (await canvasBox(page)).zoom;

async function toPage(page, p) {
  const b = await canvasBox(page);
  return { x: b.left + p[0] * b.zoom, y: b.top + p[1] * b.zoom };
}

// Presses at `from`, moves to `to` in a few steps and releases (image pixels).
export async function drag(page, from, to, { shift = false } = {}) {
  const a = await toPage(page, from);
  const b = await toPage(page, to);
  if (shift) await page.keyboard.down('Shift');
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move(b.x, b.y, { steps: 4 });
  await page.mouse.up();
  if (shift) await page.keyboard.up('Shift');
}

export async function click(page, at, { count = 1 } = {}) {
  const a = await toPage(page, at);
  await page.mouse.click(a.x, a.y, { clickCount: count });
}

// Clicks (or double-clicks) a text into editing and waits for its field to
// take the keys, which it does on the next frame.
export async function startText(page, at, { count = 1 } = {}) {
  await click(page, at, { count });
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'text-input');
}

export const tool = (page, id) => page.click(`.tool[data-tool="${id}"]`);
export const menu = (page, action) => page.evaluate((a) => window.__kvMenu(a), action);

// Saves and returns the sent image: width, height and its pixels as a flat array.
export async function flattened(page) {
  const before = await page.evaluate(() => window.__fake.named('editor_save').length);
  await menu(page, 'save');
  await page.waitForFunction((n) => window.__fake.named('editor_save').length > n, before);
  return sentImage(page, 'editor_save');
}

export async function sentImage(page, command) {
  return page.evaluate((c) => {
    const call = window.__fake.named(c).at(-1);
    return { width: Number(call.headers['x-width']), height: Number(call.headers['x-height']), headers: call.headers,
      pixels: Array.from(call.body) };
  }, command);
}

export function pixelAt(img, x, y) {
  const i = (y * img.width + x) * 4;
  return img.pixels.slice(i, i + 4);
}
