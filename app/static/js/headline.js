// The headline: water cut and process temperature of the link in use (the text link, or the
// Modbus reading in mode "modbus"), with the age of the value, grey once it is old.
import { $, DASH, enable, fmtNum, formatValue, h, setText, withBusy } from './dom.js';
import { post } from './api.js';
import { notifyError } from './toast.js';
import { ageText, changed, isStale, modbusLink, textLink } from './store.js';

const TEXT_FIELDS = [
  ['Capacitance', 'capacitance_pf', 'num:3', 'pF'],
  ['Board temp', 'board_temp_c', 'num:2', '\u00b0C'],
  ['Current', 'current_ma', 'num:3', 'mA'],
  ['Voltage out', 'voltage_out', 'num:3', 'V'],
  ['Status', 'status', 'text', ''],
  ['Counter', 'timestamp_ms', 'int', 'ms'],
  ['Received', 'received_at', 'time', ''],
];
const MODBUS_FIELDS = [
  ['Capacitance', 'capacitance_pf', 'num:3', 'pF'],
  ['Dielectric', 'dielectric', 'num:4', ''],
  ['Received', 'received_at', 'time', ''],
];

// Which reading the headline shows: the link in use, else the newer of the two.
export function headlineSource(s) {
  if (s.primary.mode === 'modbus' && (s.primary.status !== 'closed' || !s.latest)) return 'modbus';
  if (s.primary.status === 'closed' && s.modbusLatest && (!s.latest || s.modbusLatest.at > s.latest.at)) return 'modbus';
  return 'text';
}

export function createHeadline() {
  const source = $('headline-source');
  const readout = $('readout');
  const water = $('big-water');
  const temp = $('big-temp');
  const more = $('readout-more');
  const age = $('readout-age');
  // The age goes on with the clock; only the verdict "old" is announced.
  const when = $('readout-when');
  const old = $('readout-old');
  const interval = $('stream-interval');
  const startButton = $('stream-start');
  const stopButton = $('stream-stop');
  const streamState = $('stream-state');
  let shownFields = null;

  interval.value = localStorage.getItem('qv.stream.interval') ?? '1';
  startButton.addEventListener('click', () => {
    const seconds = Number(interval.value);
    if (!Number.isInteger(seconds) || seconds < 1) {
      notifyError('The streaming interval is a whole number of seconds, 1 or more.');
      interval.focus();
      return;
    }
    localStorage.setItem('qv.stream.interval', String(seconds));
    withBusy(startButton, async () => {
      try {
        await post('/api/stream/start', { interval: seconds });
      } catch (err) {
        notifyError(err);
      }
      changed();
    });
  });
  stopButton.addEventListener('click', () =>
    withBusy(stopButton, async () => {
      try {
        await post('/api/stream/stop');
      } catch (err) {
        notifyError(err);
      }
    }));

  function layout(fields) {
    if (shownFields === fields) return;
    shownFields = fields;
    more.replaceChildren(...fields.flatMap(([label, key, format, unit]) => [
      h('dt', {}, label),
      h('dd', { dataset: { field: key, format, unit } }, DASH),
    ]));
  }

  return {
    render(s) {
      const which = headlineSource(s);
      const entry = which === 'modbus' ? s.modbusLatest : s.latest;
      const every = which === 'modbus' ? s.intervals.modbus : s.intervals.text;
      const m = entry?.value ?? null;
      layout(which === 'modbus' ? MODBUS_FIELDS : TEXT_FIELDS);
      setText(source, which === 'modbus' ? 'Modbus RTU' : 'text link');
      setText(water, fmtNum(m?.water_cut_pct, 3));
      setText(temp, fmtNum(m?.process_temp_c, 2));
      for (const el of more.querySelectorAll('[data-field]')) {
        setText(el, formatValue(m?.[el.dataset.field], el.dataset.format, el.dataset.unit));
      }
      const stale = entry ? isStale(entry, every) : false;
      readout.dataset.stale = entry ? String(stale) : 'none';
      const live = which === 'modbus' ? modbusLink() && s.polling : textLink() && s.streaming;
      setText(when, entry ? `Received ${ageText(entry.at)}` : 'No measurement yet');
      setText(old, stale ? ` \u2014 old: ${live ? 'no new value is coming' : 'nothing is being read'}` : '');
      age.dataset.stale = String(stale);

      const text = textLink();
      enable(startButton, text);
      enable(stopButton, text || s.streaming);
      enable(interval, text);
      streamState.dataset.on = String(s.streaming);
      setText(streamState, s.streaming ? 'Streaming' : 'Not streaming');
      document.getElementById('stream-controls').hidden = which === 'modbus';
    },
  };
}
