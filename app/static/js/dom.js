// Small DOM helpers. Everything that comes from the device or the tool is put into the page as
// text (textContent), never parsed as HTML.

export const $ = (id) => {
  const el = document.getElementById(id);
  if (!el) throw new Error(`missing element #${id}`);
  return el;
};

// h('td', { class: 'mono' }, 'text', childNode): strings become text nodes.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key === 'dataset') Object.assign(el.dataset, value);
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

export const DASH = '\u2014';

const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);

// The number with `decimals` decimals nearest to the exact double, an exact tie going to the
// even digit. toFixed works on the exact value too but breaks a tie upward. A double that lies
// on a tie has no more than decimals + 1 decimals, so 30 more (toFixed allows 100) show whether
// it does.
function toFixedEven(x, decimals) {
  const fixed = x.toFixed(decimals);
  if (!(Math.abs(x) < 1e21)) return fixed; // toFixed writes these with an exponent
  const long = x.toFixed(Math.min(100, decimals + 30));
  const point = long.indexOf('.');
  if (!/^50*$/.test(long.slice(point + 1 + decimals))) return fixed;
  const kept = long.slice(0, decimals ? point + 1 + decimals : point);
  return Number(kept.at(-1)) % 2 === 0 ? kept : fixed;
}

// A number with a fixed count of decimals; absent or non-finite values show as a dash.
export function fmtNum(value, decimals) {
  return isNumber(value) ? toFixedEven(value, decimals) : DASH;
}

export function fmtInt(value) {
  return isNumber(value) ? String(Math.trunc(value)) : DASH;
}

// An unsigned integer as decimal with its hexadecimal form beside it.
export function fmtIntHex(value, digits) {
  return isNumber(value) ? `${value} (0x${value.toString(16).padStart(digits, '0')})` : DASH;
}

// Missing values, and the texts a non-finite number may arrive as, show as a dash.
export function fmtText(value) {
  if (value === undefined || value === null || value === '') return DASH;
  if (typeof value === 'number' && !Number.isFinite(value)) return DASH;
  if (typeof value === 'string' && /^[-+]?(nan|inf|infinity)$/i.test(value)) return DASH;
  return String(value);
}

// 'YYYY-MM-DDTHH:MM:SS.ffffff' shown as 'YYYY-MM-DD HH:MM:SS.mmm'.
export function fmtTime(value) {
  const m = /^(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)(?:\.(\d{1,6}))?$/.exec(value ?? '');
  if (!m) return fmtText(value);
  return `${m[1]} ${m[2]}.${(m[3] ?? '').padEnd(3, '0').slice(0, 3)}`;
}

export function fmtBool(value, yes = 'yes', no = 'no') {
  if (value === true) return yes;
  if (value === false) return no;
  return DASH;
}

export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// The text of one value by a formatter name ("num:3", "int", "text", "hex:6", "time", "bool"),
// with its unit after a number that is there.
export function formatValue(value, format = 'text', unit = '') {
  const [kind, arg] = format.split(':');
  let text;
  if (kind === 'num') text = fmtNum(value, Number(arg));
  else if (kind === 'int') text = fmtInt(value);
  else if (kind === 'hex') text = fmtIntHex(value, Number(arg));
  else if (kind === 'bool') text = fmtBool(value);
  else if (kind === 'time') text = fmtTime(value);
  else text = fmtText(value);
  return unit && text !== DASH ? `${text} ${unit}` : text;
}

// Fills every [data-field] element inside root from obj, with the formatter named in
// data-format and the unit in data-unit; obj null clears them to a dash.
export function fillFields(root, obj) {
  for (const el of root.querySelectorAll('[data-field]')) {
    const path = el.dataset.field.split('.');
    let value = obj;
    for (const key of path) value = value === null || value === undefined ? undefined : value[key];
    setText(el, formatValue(value, el.dataset.format, el.dataset.unit));
  }
}

let afterBusy = () => {};

// Called whenever a busy action ends, so the page can work out again which controls are enabled.
export function setAfterBusy(fn) {
  afterBusy = fn;
}

// Enables or disables a control; a control marked busy stays disabled until its action ends,
// and every control is off while the tool cannot be reached.
let reachable = () => true;
export function setReachable(fn) {
  reachable = fn;
}
export function enable(el, on) {
  const off = !on || el.classList.contains('busy') || !reachable();
  if (el.disabled !== off) el.disabled = off;
}

// A download of text or a blob made in the page.
export function download(name, data, type = 'text/plain') {
  const url = URL.createObjectURL(data instanceof Blob ? data : new Blob([data], { type }));
  const a = h('a', { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

export const pad2 = (n) => String(n).padStart(2, '0');
// HH:MM:SS.mmm of a page time (ms).
export function clockMs(ms) {
  const d = new Date(ms);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
}

// Runs an async action with its button disabled and marked busy.
export async function withBusy(button, action) {
  button.classList.add('busy');
  button.disabled = true;
  try {
    return await action();
  } finally {
    button.classList.remove('busy');
    afterBusy();
  }
}
