// Constants, the page's state and the remembered styles.

const api = window.korvendal;
const $ = (id) => document.getElementById(id);
const ignore = () => {};

// ---- constants ----------------------------------------------------------

const COLORS = ['#ff3b30', '#ff9500', '#ffd60a', '#34c759', '#0a84ff', '#bf5af2', '#1c1c1e', '#ffffff'];
const FONT = '-apple-system, "Segoe UI", system-ui, sans-serif';
const SIZES = { text: [12, 14, 16, 20, 24, 32, 40, 56], counter: [10, 12, 14, 18, 24, 32] };
const DEFAULT_STYLES = {
  rect: { color: '#ff3b30', width: 3, fill: 'none' },
  ellipse: { color: '#ff3b30', width: 3, fill: 'none' },
  arrow: { color: '#ff3b30', width: 3 },
  line: { color: '#ff3b30', width: 3 },
  pen: { color: '#ff3b30', width: 3 },
  highlight: { color: '#ffd60a' },
  text: { color: '#ff3b30', fill: 'none', size: 20 },
  counter: { color: '#ff3b30', size: 14 },
};
const ZOOMS = [0.1, 0.25, 0.33, 0.5, 0.67, 0.75, 1, 1.25, 1.5, 2, 3, 4, 6, 8];
const WIDTHS = [2, 3, 5, 8];
const HINTS = {
  select: 'Click a shape to select it · drag to move · drag handles to resize · Delete removes it',
  rect: 'Drag to draw a rectangle · hold Shift for a square',
  ellipse: 'Drag to draw an ellipse · hold Shift for a circle',
  arrow: 'Drag from the tail to the point · Shift snaps to 45°',
  line: 'Drag to draw a line · Shift snaps to 45°',
  pen: 'Draw freehand',
  highlight: 'Drag over text to highlight it',
  text: 'Click to add text · ⌘/Ctrl+Enter or click outside to finish · Esc cancels',
  counter: 'Click to drop numbered steps (1, 2, 3…)',
  blur: 'Drag over passwords, emails or faces to pixelate them',
  crop: 'Drag the area to keep · Enter applies · Esc cancels',
};
const TOOL_KEYS = { v: 'select', r: 'rect', e: 'ellipse', a: 'arrow', l: 'line', p: 'pen', h: 'highlight',
  t: 'text', n: 'counter', b: 'blur', c: 'crop' };
const HISTORY_LIMIT = 120;
const COPY_GAP_MS = 400;
const STYLES_KEY = 'kv-editor-styles';
const TOOL_KEY = 'kv-editor-tool';
const SELECTION = 'rgba(61,126,240,0.95)';
const HANDLE_STROKE = '#3d7ef0';

const nav = navigator.userAgentData && navigator.userAgentData.platform;
const isMac = String(nav || navigator.platform || '').toLowerCase().includes('mac');

// ---- page state ---------------------------------------------------------

let info = null;
let unit = 1;
let base = null;
let shapes = [];
const history = createHistory(HISTORY_LIMIT);
let tool = 'rect';
const styles = loadStyles();
let selected = null;
let draft = null;
let drag = null;
let crop = null;
let editingText = null;
let zoom = 1;
let busy = false;
let lastCopy = -Infinity;
let confirmOpen = false;
let resizeTimer = 0;
let frame = 0;

const canvas = $('canvas');
const ctx = canvas.getContext('2d');
const stage = $('stage');
const field = $('text-input');
const measureCtx = document.createElement('canvas').getContext('2d');

const clone = (v) => JSON.parse(JSON.stringify(v));
// Nothing to lose until the image has come: a close request then closes.
const errorText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));
const pixelRatio = () => window.devicePixelRatio || 1;
const focusStage = () => stage.focus({ preventScroll: true });

// ---- style memory -------------------------------------------------------

function loadStyles() {
  const out = {};
  for (const kind of Object.keys(DEFAULT_STYLES)) out[kind] = { ...DEFAULT_STYLES[kind] };
  let stored;
  try {
    stored = JSON.parse(localStorage.getItem(STYLES_KEY) ?? '{}');
  } catch {
    return out;
  }
  if (!stored || typeof stored !== 'object') return out;
  for (const kind of Object.keys(out)) {
    const s = stored[kind];
    if (!s || typeof s !== 'object') continue;
    for (const [k, v] of Object.entries(s)) if (k !== '__proto__') out[kind][k] = v;
  }
  return out;
}

function persist() {
  try {
    localStorage.setItem(STYLES_KEY, JSON.stringify(styles));
    localStorage.setItem(TOOL_KEY, tool);
  } catch {
    // Page storage may be unavailable; the styles then last for this page only.
  }
}
