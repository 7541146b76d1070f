// The page of the QV-270-K Tool. It reads the whole state once the live channel is open (and
// again after every reconnect), then follows the tool's event messages; the HTTP routes carry
// what the user asks for.
import { $, setAfterBusy, setText } from './dom.js';
import { get } from './api.js';
import { notify, notifyError } from './toast.js';
import { LiveChannel } from './live.js';
import { createPrimary, loadPorts, modeName } from './primary.js';
import { createMeasure } from './measure.js';
import { createTerminal } from './terminal.js';
import { createModbus } from './modbus.js';
import { createHart } from './hart.js';

const app = {
  state: {
    primary: { connected: false, mode: 'none', port: '' },
    hart: { connected: false, port: '' },
    streaming: false,
    modbusPolling: false,
  },
  // The text command line is in use whenever the primary link is open in a mode other than Modbus.
  textLink: () => app.state.primary.connected && app.state.primary.mode !== 'modbus',
  modbusLink: () => app.state.primary.connected && app.state.primary.mode === 'modbus',
  refresh: () => {},
  live: null,
};

const panels = [];

// Event messages that change the page-wide state; the panels then react to the same message.
const core = {
  connection(m) {
    app.state.primary = { connected: !!m.primary_connected, mode: m.primary_mode ?? 'none', port: m.primary_port ?? '' };
    if (!app.state.primary.connected) app.state.streaming = false;
  },
  streaming(m) {
    app.state.streaming = !!m.active;
  },
  hart_connection(m) {
    app.state.hart = { connected: !!m.connected, port: m.port ?? '' };
  },
  modbus_polling(m) {
    app.state.modbusPolling = !!m.active;
  },
  error(m) {
    notify(m.message ?? 'Error', 'error');
  },
};

function dispatch(message) {
  core[message.type]?.(message);
  for (const panel of panels) panel.events[message.type]?.(message);
  app.refresh();
}

function applySnapshot(s, history) {
  app.state.primary = { connected: !!s.primary_connected, mode: s.primary_mode ?? 'none', port: s.primary_port ?? '' };
  app.state.hart = { connected: !!s.hart_connected, port: s.hart_port ?? '' };
  app.state.streaming = !!s.streaming;
  app.state.modbusPolling = !!s.modbus_polling;
  for (const panel of panels) panel.snapshot(s, history);
  app.refresh();
}

const sameEntry = (a, b) => a.time === b.time && a.kind === b.kind && a.text === b.text;
const sameMeasurement = (a, b) => a.received_at === b.received_at && a.timestamp_ms === b.timestamp_ms;

// Messages that arrived while the state was being read may already be part of it. Terminal
// entries: the longest run at the start of the buffered ones that equals the end of the
// snapshot's log is dropped. Measurements: those already in the history are dropped.
function unseen(buffered, state, history) {
  const log = Array.isArray(state?.terminal_log) ? state.terminal_log : [];
  const terminal = buffered.filter((m) => m.type === 'terminal');
  let overlap = Math.min(terminal.length, log.length);
  while (overlap > 0 && !terminal.slice(0, overlap).every((m, i) => sameEntry(m, log[log.length - overlap + i]))) overlap -= 1;
  const skip = new Set(terminal.slice(0, overlap));
  const recent = Array.isArray(history) ? history.slice(-50) : [];
  return buffered.filter((m) => !skip.has(m) && !(m.type === 'measurement' && recent.some((r) => sameMeasurement(r, m))));
}

let syncing = false;
let buffered = [];

async function resync() {
  syncing = true;
  buffered = [];
  let state = null;
  let history = null;
  try {
    [state, history] = await Promise.all([get('/api/state'), get('/api/history', { limit: 1000 })]);
    applySnapshot(state, history);
  } catch (err) {
    notifyError(err);
  }
  const pending = unseen(buffered, state, history);
  syncing = false;
  buffered = [];
  for (const message of pending) dispatch(message);
  // The transaction logs are not part of the state; after a restart of the tool they are new.
  for (const panel of panels) panel.loadTransactions?.();
}

function showLive(status, seconds) {
  const live = $('live');
  live.dataset.state = status;
  setText($('live-text'), status === 'open' ? 'Live' : status === 'connecting' ? 'Connecting\u2026' : `Offline \u00b7 retry in ${seconds} s`);
  document.body.dataset.live = status;
  app.refresh();
}

function showBadges() {
  const { primary, hart } = app.state;
  const pb = $('badge-primary');
  pb.dataset.on = String(primary.connected);
  setText(pb, primary.connected ? `Primary: ${modeName(primary.mode)} \u00b7 ${primary.port}` : 'Primary: disconnected');
  const hb = $('badge-hart');
  hb.dataset.on = String(hart.connected);
  setText(hb, hart.connected ? `HART: ${hart.port}` : 'HART: disconnected');
}

function start() {
  app.live = new LiveChannel('/ws', {
    onOpen: resync,
    onMessage: (m) => (syncing ? buffered.push(m) : dispatch(m)),
    onStatus: showLive,
  });

  const primary = createPrimary(app);
  const measure = createMeasure(app);
  const terminal = createTerminal(app);
  const modbus = createModbus(app);
  const hart = createHart(app);
  panels.push(primary, measure, terminal, modbus, hart);

  app.refresh = () => {
    showBadges();
    for (const panel of panels) panel.refresh();
  };
  setAfterBusy(() => app.refresh());

  const refreshButton = $('ports-refresh');
  refreshButton.addEventListener('click', () => loadPorts([primary.picker, hart.picker], refreshButton));
  loadPorts([primary.picker, hart.picker], refreshButton);

  // Starting or stopping the logger is not broadcast: look again when the page comes back.
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && app.live.isOpen) measure.reloadLogStatus();
  });

  app.refresh();
  app.live.start();
  window.qv = app; // for a look from the browser console
}

start();
