// The page's one state object. The live channel, the snapshot and the page's own reads write
// into it; every panel draws from it alone, so "stale", "lost" and "offline" look the same
// everywhere. Drawing is batched: many changes within one frame cost one draw.

// A value with the page time it arrived (ms) and the interval at which the next is expected.
export function timed(value, at = Date.now()) {
  return { value, at };
}

export const state = {
  // The live channel to the tool: 'connecting', 'open' or 'offline' (retry in `retryIn` s).
  server: { status: 'connecting', retryIn: 0 },
  // Each link: status 'closed', 'connecting', 'connected' or 'lost'; cause of a loss or of a
  // failed connect, kept until the next connect.
  primary: { status: 'closed', mode: 'none', port: '', cause: '', since: 0 },
  hart: { status: 'closed', port: '', cause: '', since: 0 },
  streaming: false,
  polling: false,
  deviceInfo: null,
  latest: null, // timed text-link measurement
  measurementCount: 0,
  modbusLatest: null, // timed Modbus measurement
  modbusSettings: null, // { pv_range, pv_damping }
  modbusTx: [], // newest last
  modbusCounters: null, // { good, noResponse, crc, exception, other, total } over the tool's traffic log
  hartData: null, // timed HART data object
  hartTx: [], // newest last
  hartRepeat: 0, // seconds; 0: off
  logging: { is_logging: false, record_count: 0, file_path: null },
  lastRowAt: 0, // page time of the last row written, 0: none seen
  loggingSince: 0,
  logFiles: [],
  // Intervals (ms) between values, measured, for the staleness rule.
  intervals: { text: 0, modbus: 0, hart: 0 },
};

const panels = [];
let pending = false;

export function addPanel(panel) {
  panels.push(panel);
}

// Draws every panel in the next frame, once however often it is asked for, and at most every
// RENDER_MS: a burst of messages costs one draw. Hidden pages get no frames, so a timer stands in.
const RENDER_MS = 250;
let lastRender = 0;
export function changed() {
  if (pending) return;
  pending = true;
  const run = () => {
    if (!pending) return;
    pending = false;
    lastRender = performance.now();
    for (const panel of panels) {
      // One panel's fault must not leave the others undrawn.
      try {
        panel.render(state);
      } catch (err) {
        console.error(err);
      }
    }
  };
  const wait = Math.max(0, RENDER_MS - (performance.now() - lastRender));
  setTimeout(() => requestAnimationFrame(run), wait);
  setTimeout(run, wait + 250);
}

// No new value for three times the expected interval, and at least 3 s: the value is old.
export function isStale(entry, intervalMs, now = Date.now()) {
  if (!entry) return false;
  return now - entry.at > Math.max(3 * (intervalMs || 1000), 3000);
}

// "just now", "12 s ago", "3 min ago", "2 h ago".
export function ageText(at, now = Date.now()) {
  const s = Math.max(0, Math.round((now - at) / 1000));
  if (s < 2) return 'just now';
  if (s < 120) return `${s} s ago`;
  if (s < 7200) return `${Math.round(s / 60)} min ago`;
  return `${Math.round(s / 3600)} h ago`;
}

// Keeps a running estimate of the interval between arrivals (ms) for one source.
const lastArrival = {};
export function noteArrival(source, at = Date.now()) {
  const prev = lastArrival[source];
  lastArrival[source] = at;
  if (!prev) return;
  const gap = at - prev;
  if (gap <= 0 || gap > 120000) return;
  const old = state.intervals[source];
  state.intervals[source] = old ? old * 0.8 + gap * 0.2 : gap;
}
export function forgetArrivals(source) {
  delete lastArrival[source];
}

export const linkOpen = (link) => link.status === 'connected';
export const textLink = () => state.primary.status === 'connected' && state.primary.mode !== 'modbus';
export const modbusLink = () => state.primary.status === 'connected' && state.primary.mode === 'modbus';
export const online = () => state.server.status === 'open';

// 'YYYY-MM-DDTHH:MM:SS[.ffffff]' of the tool, read as local time, to page time (ms).
export function toolTime(text) {
  const t = Date.parse(text ?? '');
  return Number.isFinite(t) ? t : Date.now();
}

// 'HH:MM:SS.mmm' of today (or yesterday, when that would lie ahead) to page time (ms).
export function hartClock(text) {
  const m = /^(\d\d):(\d\d):(\d\d)\.(\d{3})$/.exec(text ?? '');
  if (!m) return 0;
  const d = new Date();
  d.setHours(+m[1], +m[2], +m[3], +m[4]);
  let t = d.getTime();
  if (t > Date.now() + 60000) t -= 86400000;
  return t;
}

