// The page of the QV-270-K Tool. The live channel's event messages and the snapshot read after
// every (re)connect of the channel write into one state object (store.js); the panels draw
// from it. What no event message announces (logging started or stopped through the routes, the
// transaction logs) is read again every 2 s while the page is visible.
import { $, setAfterBusy, setReachable, setText } from './dom.js';
import { get } from './api.js';
import { notify, notifyError } from './toast.js';
import { LiveChannel } from './live.js';
import { addPanel, changed, forgetArrivals, hartClock, noteArrival, online, state, timed, toolTime } from './store.js';
import { COULD_NOT_OPEN, createLinks, loadPorts } from './links.js';
import { createHeadline } from './headline.js';
import { createTrend } from './trend.js';
import { createTerminal } from './terminal.js';
import { createModbus, countTransactions } from './modbus.js';
import { createHart } from './hart.js';
import { createLogPanel } from './logpanel.js';
import { startMqttStatus } from './mqtt.js';

const REFRESH_MS = 2000;
const RESYNC_RETRY_MS = 2000;

// Which link an error text belongs to: the Modbus and HART links name themselves.
function linkOfError(text) {
  if (/^HART\b/i.test(text)) return 'hart';
  if (/^Modbus\b/i.test(text)) return 'modbus';
  return 'text';
}

// The last error reported of each link since it was last connected, and when it came. A link
// reports why it was lost just before it goes: an error of the last moments is the cause of a
// loss that follows, an older one (a log error, say) is not, and the link was closed elsewhere.
const recentError = { text: null, modbus: null, hart: null };
const LOSS_CAUSE_MS = 2000;
const lossCause = (link) => {
  const error = recentError[link];
  return error && Date.now() - error.at < LOSS_CAUSE_MS ? error.text : '';
};

let trend;
let terminal;

function primaryGone() {
  const before = state.primary;
  state.streaming = false;
  if (before.status === 'connecting') return; // the disconnect that begins a connect
  const wasModbus = before.mode === 'modbus';
  if (wasModbus) state.polling = false; // the link clears its flag after a loss
  // A link reports why it was lost just before it goes; a disconnect says nothing.
  const cause = before.closing ? '' : lossCause(wasModbus ? 'modbus' : 'text');
  if (before.status === 'connected' && cause) {
    state.primary = { ...before, status: 'lost', cause, since: Date.now() };
  } else if (before.status !== 'lost') {
    state.primary = { status: 'closed', mode: before.mode, port: before.port, cause: before.cause, since: Date.now() };
  }
}

const reducers = {
  connection(m) {
    if (m.primary_connected) {
      state.primary = { status: 'connected', mode: m.primary_mode ?? 'none', port: m.primary_port ?? '', cause: '', since: Date.now() };
      // The connect began with a disconnect, which forgot the identity: what this analyzer is comes
      // in a device_info message of its own, if it answers at all. Until then the identity of the
      // one before, kept greyed while the link was closed, would read as this one's.
      state.deviceInfo = null;
      recentError.text = null;
      recentError.modbus = null;
      forgetArrivals('text');
      forgetArrivals('modbus');
      if (state.primary.mode === 'modbus') {
        // The Modbus link starts afresh on every connect: no traffic, reading or settings yet.
        state.modbusTx = [];
        state.modbusCounters = null;
        state.modbusLatest = null;
        state.modbusSettings = null;
      }
    } else {
      primaryGone();
    }
  },
  streaming(m) {
    state.streaming = !!m.active;
    forgetArrivals('text');
  },
  device_info(m) {
    const { type, ...info } = m;
    state.deviceInfo = info;
  },
  measurement(m) {
    const { type, ...measurement } = m;
    state.latest = timed(measurement);
    state.measurementCount = Math.min(state.measurementCount + 1, 1000);
    noteArrival('text');
    trend.addText(measurement);
  },
  log_status(m) {
    const { type, ...status } = m;
    state.logging = status;
    state.lastRowAt = Date.now();
  },
  terminal(m) {
    const { type, ...entry } = m;
    terminal.add(entry, Date.now());
  },
  error(m) {
    const text = String(m.message ?? 'Error');
    const link = linkOfError(text);
    recentError[link] = { text, at: Date.now() };
    // A failed open is the cause shown by a connect that does not come about, whether its text
    // comes before or after the connect's answer.
    const which = link === 'hart' ? 'hart' : 'primary';
    const l = state[which];
    if (l.status === 'connecting' || (l.status === 'closed' && l.cause.startsWith(COULD_NOT_OPEN))) state[which] = { ...l, cause: text };
    notify(text, 'error');
  },
  hart_connection(m) {
    if (m.connected) {
      state.hart = { status: 'connected', port: m.port ?? '', cause: '', since: Date.now() };
      recentError.hart = null;
      state.hartTx = [];
      // The link starts a new device record on every connect: nothing to show until a reply.
      state.hartData = null;
      forgetArrivals('hart');
      return;
    }
    const before = state.hart;
    if (before.status === 'connecting') return;
    const cause = before.closing ? '' : lossCause('hart');
    if (before.status === 'connected' && cause) {
      state.hart = { ...before, status: 'lost', cause, since: Date.now() };
    } else if (before.status !== 'lost') {
      state.hart = { status: 'closed', port: before.port, cause: before.cause, since: Date.now() };
    }
  },
  hart_data(m) {
    const { type, ...data } = m;
    trend.addHart(data, state.hartData?.value ?? null);
    state.hartData = timed(data);
    noteArrival('hart');
  },
  modbus_polling(m) {
    state.polling = !!m.active;
    forgetArrivals('modbus');
  },
  modbus_settings(m) {
    state.modbusSettings = { pv_range: m.pv_range, pv_damping: m.pv_damping };
  },
  modbus_measurement(m) {
    const { type, ...measurement } = m;
    state.modbusLatest = timed(measurement, Date.now());
    noteArrival('modbus');
    trend.addModbus(measurement);
  },
};

const listeners = [];
function dispatch(message) {
  reducers[message.type]?.(message);
  for (const fn of listeners) fn(message);
  changed();
}

function applySnapshot(s, history) {
  if (s.primary_connected) {
    const same = state.primary.status === 'connected' && state.primary.port === s.primary_port;
    state.primary = { status: 'connected', mode: s.primary_mode, port: s.primary_port, cause: '', since: same ? state.primary.since : Date.now() };
  } else if (state.primary.status === 'connected' || state.primary.status === 'connecting') {
    state.primary = { ...state.primary, status: 'closed' };
  }
  if (s.hart_connected) {
    state.hart = { status: 'connected', port: s.hart_port, cause: '', since: state.hart.since || Date.now() };
  } else if (state.hart.status === 'connected' || state.hart.status === 'connecting') {
    state.hart = { ...state.hart, status: 'closed' };
  }
  state.streaming = !!s.streaming;
  state.polling = !!s.modbus_polling;
  state.deviceInfo = s.device_info ?? null;
  // The latest and the count come from the history, as the chart does: the state and the history
  // are read apart, so a measurement between the two reads is in the history but not in the
  // state's latest. Those in neither follow as buffered messages.
  const measurements = Array.isArray(history) ? history : [];
  const last = measurements.at(-1);
  state.latest = last ? timed(last, toolTime(last.received_at)) : null;
  state.measurementCount = measurements.length;
  state.logging = s.logging ?? state.logging;
  if (state.logging.is_logging) {
    state.loggingSince = state.loggingSince || Date.now();
    if (state.latest && !state.lastRowAt) state.lastRowAt = state.latest.at;
  }
  state.modbusLatest = s.modbus_latest ? timed(s.modbus_latest, toolTime(s.modbus_latest.received_at)) : null;
  state.modbusSettings = s.modbus_settings ?? null;
  // The snapshot does not say when the HART data came: the transaction log will.
  state.hartData = s.hart_data ? timed(s.hart_data, 0) : null;
  terminal.replace(Array.isArray(s.terminal_log) ? s.terminal_log : []);
  trend.setHistory(measurements);
}

const sameEntry = (a, b) => a.time === b.time && a.kind === b.kind && a.text === b.text;
const sameMeasurement = (a, b) => a.received_at === b.received_at && a.timestamp_ms === b.timestamp_ms;

// Messages that arrived while the state was being read may already be part of it. Terminal
// entries: the longest run at the start of the buffered ones that equals the end of the
// snapshot's log is dropped. Measurements: those already in the history are dropped.
function unseen(buffered, snapshot, history) {
  const log = Array.isArray(snapshot?.terminal_log) ? snapshot.terminal_log : [];
  const terminalMessages = buffered.filter((m) => m.type === 'terminal');
  let overlap = Math.min(terminalMessages.length, log.length);
  while (overlap > 0 && !terminalMessages.slice(0, overlap).every((m, i) => sameEntry(m, log[log.length - overlap + i]))) overlap -= 1;
  const skip = new Set(terminalMessages.slice(0, overlap));
  const recent = Array.isArray(history) ? history.slice(-50) : [];
  return buffered.filter((m) => !skip.has(m) && !(m.type === 'measurement' && recent.some((r) => sameMeasurement(r, m))));
}

let syncing = false;
let buffered = [];
let syncRun = 0; // numbers the reads of the state: only the newest counts

async function resync() {
  const run = ++syncRun;
  syncing = true;
  buffered = [];
  let snapshot = null;
  let history = null;
  // The channel opened again while a read was under way: the newer read applies its state and
  // the messages buffered since; the older one, begun before them, leaves both alone.
  const superseded = () => run !== syncRun;
  try {
    [snapshot, history] = await Promise.all([get('/api/state'), get('/api/history', { limit: 1000 })]);
    if (superseded()) return;
    applySnapshot(snapshot, history);
  } catch (err) {
    notifyError(err);
    // Read again shortly, unless the channel has closed (its next open reads it anyway); until
    // then the page shows what it had, with the messages since.
    setTimeout(() => {
      if (online() && !syncing) resync();
    }, RESYNC_RETRY_MS);
  }
  if (superseded()) return;
  const pending = unseen(buffered, snapshot, history);
  syncing = false;
  buffered = [];
  for (const message of pending) dispatch(message);
  changed();
  refreshLogs();
}

// The logger's status and both transaction logs, which no event message carries.
let refreshing = false;
async function refreshLogs() {
  if (refreshing || !online()) return;
  refreshing = true;
  try {
    const [status, modbusTx, hartTx] = await Promise.all([
      get('/api/log/status'),
      get('/api/modbus/transactions', { limit: 0 }),
      get('/api/hart/transactions', { limit: 0 }),
    ]);
    const before = state.logging;
    if (status.is_logging && (!before.is_logging || status.file_path !== before.file_path)) state.loggingSince = Date.now();
    if (status.is_logging && status.file_path === before.file_path && status.record_count > before.record_count) state.lastRowAt = Date.now();
    state.logging = status;
    if (Array.isArray(modbusTx)) {
      state.modbusCounters = countTransactions(modbusTx);
      state.modbusTx = modbusTx;
    }
    if (Array.isArray(hartTx)) {
      state.hartTx = hartTx;
      if (state.hartData && state.hartData.at === 0) {
        const last = [...hartTx].reverse().find((t) => t.success);
        if (last) state.hartData = { ...state.hartData, at: hartClock(last.time) };
        // No exchange since the connect: what the state holds is the link's empty record.
        else if (hartTx.length === 0) state.hartData = null;
      }
    }
    changed();
  } catch {
    // the tool is going away; the live channel says so
  } finally {
    refreshing = false;
  }
}

// The live channel's state. A retry while the tool is out of reach leaves the page offline, so
// that the alert and the badge's state, which screen readers announce, change only when the tool
// goes or comes back; the countdown beside them is not announced.
function showLive(status, seconds) {
  const offline = status === 'offline' || (status === 'connecting' && state.server.status === 'offline');
  const shown = offline ? 'offline' : status;
  state.server = { status: shown, retryIn: seconds ?? 0 };
  document.body.dataset.live = shown;
  $('live').dataset.state = shown;
  setText($('live-text'), shown === 'open' ? 'Live' : offline ? 'Offline' : 'Connecting\u2026');
  const trying = status === 'connecting';
  setText($('live-retry'), !offline ? '' : trying ? ' \u00b7 trying again' : ` \u00b7 retry in ${seconds} s`);
  setText($('offline-retry-in'), !offline ? '' : trying ? ' (trying again)' : ` (next try in ${seconds} s)`);
  $('offline').hidden = !offline;
  $('main').inert = offline;
  changed();
}

function start() {
  setReachable(online);
  const live = new LiveChannel('/ws', {
    onOpen: resync,
    onMessage: (m) => (syncing ? buffered.push(m) : dispatch(m)),
    onStatus: showLive,
  });
  const app = { live, onMessage: (fn) => listeners.push(fn), refreshLogs };
  const links = createLinks(app);
  trend = createTrend(app);
  terminal = createTerminal(app);
  const panels = [links, createHeadline(app), trend, terminal, createModbus(app), createHart(app), createLogPanel(app)];
  for (const panel of panels) addPanel(panel);
  setAfterBusy(changed);

  $('offline-retry').addEventListener('click', () => live.retryNow());
  const refreshButton = $('ports-refresh');
  refreshButton.addEventListener('click', () => loadPorts(links.pickers, refreshButton));
  loadPorts(links.pickers, refreshButton);

  // Ages and staleness move on with the clock; the logs are read again while visible.
  setInterval(changed, 1000);
  setInterval(() => {
    if (document.visibilityState === 'visible') refreshLogs();
  }, REFRESH_MS);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') refreshLogs();
  });

  changed();
  live.start();
  startMqttStatus(document.querySelector('.top-badges'));
  window.qv = { state, live }; // for a look from the browser console
}

start();
