// The editor's geometry and hit tests on their own, without a page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { loadModules } from '../pages/support/modules.mjs';

const folder = fileURLToPath(new URL('../../ui/editor/', import.meta.url));
// Text is measured by the page's canvas; here a glyph is half the size wide.
const textMetrics = (s) => {
  const lines = s.text.split('\n');
  const lh = s.size * 1.25;
  const pad = s.fill === 'none' ? 0 : s.size * 0.35;
  return { lines, w: Math.max(...lines.map((l) => l.length)) * s.size * 0.5, lh, h: lines.length * lh, pad };
};
const m = loadModules(folder, ['geometry.js', 'hit_test.js'],
  ['norm', 'bounds', 'handles', 'translate', 'normalizeBox', 'constrainSquare', 'constrainAngle', 'segmentDistance',
    'hitShape', 'handleAt'], { textMetrics });
// Values made in the modules' own context, compared as plain data.
const eq = (a, b, msg) => assert.deepEqual(JSON.parse(JSON.stringify(a)), b, msg);
const near = (a, b) => Object.keys(b).forEach((k) => assert.ok(Math.abs(a[k] - b[k]) < 1e-9, `${k}: ${a[k]} vs ${b[k]}`));

test('bounds of every kind of record, boxes drawn in any direction', () => {
  const cases = [
    [{ type: 'rect', x: 50, y: 40, w: -30, h: -20 }, { x: 20, y: 20, w: 30, h: 20 }],
    [{ type: 'blur', x: 5, y: 6, w: 7, h: 8, cell: 4 }, { x: 5, y: 6, w: 7, h: 8 }],
    [{ type: 'arrow', x1: 90, y1: 10, x2: 30, y2: 70 }, { x: 30, y: 10, w: 60, h: 60 }],
    [{ type: 'pen', points: [[3, 9], [11, 2], [7, 5]] }, { x: 3, y: 2, w: 8, h: 7 }],
    [{ type: 'counter', x: 40, y: 30, size: 12 }, { x: 28, y: 18, w: 24, h: 24 }],
    [{ type: 'text', x: 10, y: 20, size: 20, fill: 'solid', text: 'ab\nc' }, { x: 3, y: 13, w: 34, h: 64 }],
  ];
  for (const [s, want] of cases) near(m.bounds(s), want);
});

test('handles sit on a box\'s corners or a line\'s ends; moves shift every point', () => {
  eq(m.handles({ type: 'ellipse', x: 10, y: 10, w: -4, h: 6 }).map((h) => [h.id, h.x, h.y]),
    [['nw', 6, 10], ['ne', 10, 10], ['se', 10, 16], ['sw', 6, 16]]);
  eq(m.handles({ type: 'line', x1: 1, y1: 2, x2: 3, y2: 4 }).map((h) => h.id), ['p1', 'p2']);
  eq(m.handles({ type: 'pen', points: [[0, 0]] }), []);

  const pen = { type: 'pen', points: [[1, 1], [2, 3]] };
  m.translate(pen, 5, -1);
  eq(pen.points, [[6, 0], [7, 2]]);
  const line = { type: 'arrow', x1: 0, y1: 0, x2: 4, y2: 4 };
  m.translate(line, 1, 2);
  eq([line.x1, line.y1, line.x2, line.y2], [1, 2, 5, 6]);

  const box = { type: 'rect', x: 10, y: 10, w: -5, h: -5 };
  m.normalizeBox(box);
  eq([box.x, box.y, box.w, box.h], [5, 5, 5, 5]);
  const arrow = { type: 'arrow', x1: 3, y1: 3, x2: 1, y2: 1 };
  m.normalizeBox(arrow);
  eq([arrow.x1, arrow.x2], [3, 1]);
});

test('Shift snapping keeps the quadrant and the length', () => {
  eq(m.constrainSquare({ x: 10, y: 10 }, { x: 4, y: 30 }), { x: -10, y: 30 });
  near(m.constrainAngle({ x: 0, y: 0 }, { x: 10, y: 1 }), { x: Math.hypot(10, 1), y: 0 });
  const d = m.constrainAngle({ x: 0, y: 0 }, { x: -10, y: -9 });
  near(d, { x: -Math.hypot(10, 9) / Math.SQRT2, y: -Math.hypot(10, 9) / Math.SQRT2 });
  assert.equal(m.segmentDistance({ x: 5, y: 5 }, 0, 0, 0, 0), Math.hypot(5, 5));
  assert.equal(m.segmentDistance({ x: 12, y: 3 }, 0, 0, 10, 0), Math.hypot(2, 3));
});

test('hit tests reach a few screen pixels, fewer image pixels when zoomed in', () => {
  const outline = { type: 'rect', x: 0, y: 0, w: 100, h: 60, width: 4, fill: 'none' };
  const filled = { ...outline, fill: 'solid' };
  const ring = { type: 'ellipse', x: 0, y: 0, w: 100, h: 100, width: 2, fill: 'none' };
  const line = { type: 'line', x1: 0, y1: 0, x2: 100, y2: 0, width: 2 };
  const pen = { type: 'pen', points: [[0, 0], [50, 0], [50, 50]], width: 2 };
  const dot = { type: 'pen', points: [[10, 10]], width: 3 };
  const counter = { type: 'counter', x: 0, y: 0, size: 10 };
  const text = { type: 'text', x: 0, y: 0, size: 20, fill: 'none', text: 'abcd' };
  const cases = [
    // record, point, zoom, hit
    [outline, { x: 50, y: 30 }, 1, false], // the hollow middle
    [outline, { x: 50, y: 7 }, 1, true], // within 6 + 2 of the edge
    [outline, { x: 50, y: 9 }, 1, false],
    [outline, { x: 50, y: 4 }, 2, true],
    [outline, { x: 50, y: 6 }, 2, false], // 3 + 2 at twice the size
    [filled, { x: 50, y: 30 }, 1, true],
    [filled, { x: 105, y: 30 }, 1, true],
    [filled, { x: 107, y: 30 }, 1, false],
    [ring, { x: 50, y: 50 }, 1, false],
    [ring, { x: 50, y: 6 }, 1, true],
    [ring, { x: 50, y: -7.5 }, 1, false],
    [line, { x: 50, y: 6.9 }, 1, true],
    [line, { x: 50, y: 7.1 }, 1, false],
    [line, { x: 107.1, y: 0 }, 1, false],
    [line, { x: 50, y: 3.5 }, 2, true],
    [pen, { x: 56, y: 25 }, 1, true],
    [pen, { x: 25, y: 25 }, 1, false],
    [dot, { x: 18, y: 10 }, 1, true],
    [dot, { x: 20, y: 10 }, 1, false],
    [counter, { x: 12.9, y: 0 }, 1, true],
    [counter, { x: 13.1, y: 0 }, 1, false],
    [text, { x: 45, y: 10 }, 1, true], // 40 wide, 6 to spare
    [text, { x: 47, y: 10 }, 1, false],
  ];
  for (const [s, p, zoom, want] of cases) {
    assert.equal(m.hitShape(s, p, zoom), want, `${s.type} at ${p.x},${p.y} zoom ${zoom}`);
  }
  const box = { type: 'blur', x: 10, y: 10, w: 20, h: 20 };
  assert.equal(m.handleAt(box, { x: 36, y: 36 }, 1).id, 'se');
  assert.equal(m.handleAt(box, { x: 36, y: 36 }, 2), null);
  assert.equal(m.handleAt(box, { x: 20, y: 20 }, 1), null);
});
