// Modbus RTU side of the primary link: polling with its achieved rate, single reads, the two
// settings (a clamped write shown as such), counters of the exchanges in the tool's traffic log and
// the traffic log, live while polling. Its controls work while the primary link is connected in
// mode "modbus".
import { $, DASH, enable, fillFields, fmtNum, h, setText, withBusy } from './dom.js';
import { get, post } from './api.js';
import { notifyError } from './toast.js';
import { ageText, changed, isStale, modbusLink, state, timed, toolTime } from './store.js';

// "01040000" -> "01 04 00 00"
export const spacedHex = (hex) => (hex ? hex.match(/.{1,2}/g).join(' ') : '');

const txKey = (t) => `${t.timestamp}|${t.tx}|${t.rx}|${t.duration_ms}`;

function kindOf(t) {
  if (t.success) return 'good';
  if (t.error === 'No response') return 'noResponse';
  if (t.error === 'CRC error') return 'crc';
  if (/exception|Illegal|Device Failure/i.test(t.error ?? '')) return 'exception';
  return 'other';
}

// Counters of the exchanges in the traffic log as the tool holds it (its newest 200): every page,
// however late it was opened, counts the same exchanges.
export function countTransactions(list) {
  const counters = { good: 0, noResponse: 0, crc: 0, exception: 0, other: 0, total: list.length };
  for (const t of list) counters[kindOf(t)] += 1;
  return counters;
}

// What the colour and line-through of a coil show, for assistive technology.
const COIL_TEXT = { true: ': yes', false: ': no', none: ': unknown' };

const COUNTER_LABELS = [['good', 'Good'], ['noResponse', 'No response'], ['crc', 'CRC error'], ['exception', 'Exception'], ['other', 'Port error']];

export function createModbus() {
  const stateLine = $('modbus-state');
  const interval = $('modbus-interval');
  const pollStart = $('modbus-poll-start');
  const pollStop = $('modbus-poll-stop');
  const pollState = $('modbus-poll-state');
  const readButton = $('modbus-read');
  const result = $('modbus-result');
  const counters = $('modbus-counters');
  const latest = $('modbus-latest');
  const age = $('modbus-age');
  const coils = $('modbus-coils');
  const settingsRead = $('modbus-settings-read');
  const settingsResult = $('modbus-settings-result');
  const rangeShown = $('modbus-pv-range');
  const dampingShown = $('modbus-pv-damping');
  const rangeInput = $('modbus-pv-range-value');
  const dampingInput = $('modbus-pv-damping-value');
  const rangeWrite = $('modbus-pv-range-write');
  const dampingWrite = $('modbus-pv-damping-write');
  const txLimit = $('modbus-tx-limit');
  const txBody = $('modbus-tx').querySelector('tbody');
  let shownTx = '';
  let lastWrite = null; // { name, key, asked, success }

  interval.value = localStorage.getItem('qv.modbus.interval') ?? '1.0';

  function say(el, text, ok) {
    setText(el, text);
    el.dataset.ok = String(ok);
  }

  pollStart.addEventListener('click', () => {
    const seconds = Number(interval.value);
    if (!Number.isFinite(seconds) || seconds <= 0) {
      notifyError('The poll interval is a number of seconds above 0.');
      interval.focus();
      return;
    }
    localStorage.setItem('qv.modbus.interval', interval.value);
    withBusy(pollStart, async () => {
      try {
        await post('/api/modbus/poll/start', { interval: seconds });
      } catch (err) {
        notifyError(err);
      }
    });
  });
  pollStop.addEventListener('click', () =>
    withBusy(pollStop, async () => {
      try {
        await post('/api/modbus/poll/stop');
      } catch (err) {
        notifyError(err);
      }
    }));

  readButton.addEventListener('click', () =>
    withBusy(readButton, async () => {
      try {
        const answer = await post('/api/modbus/read');
        if (answer && typeof answer.error === 'string') {
          say(result, `Read: ${answer.error}`, false);
        } else {
          state.modbusLatest = timed(answer, toolTime(answer.received_at)); // single reads send no event message
          say(result, 'Read: OK', true);
        }
      } catch (err) {
        say(result, '', true);
        notifyError(err);
      }
      changed();
    }));

  settingsRead.addEventListener('click', () =>
    withBusy(settingsRead, async () => {
      lastWrite = null;
      try {
        const answer = await get('/api/modbus/settings');
        say(settingsResult, answer && typeof answer.error === 'string' ? `Read: ${answer.error}` : 'Read: OK', !answer?.error);
      } catch (err) {
        say(settingsResult, '', true);
        notifyError(err);
      }
    }));

  for (const [button, input, path, name, key] of [
    [rangeWrite, rangeInput, '/api/modbus/settings/pv_range', 'PV range', 'pv_range'],
    [dampingWrite, dampingInput, '/api/modbus/settings/pv_damping', 'PV damping', 'pv_damping'],
  ]) {
    const write = () => {
      const value = input.value.trim() === '' ? NaN : Number(input.value);
      if (!Number.isFinite(value)) {
        notifyError(`Enter a number for the ${name}.`);
        input.focus();
        return;
      }
      withBusy(button, async () => {
        lastWrite = null;
        try {
          const answer = await post(path, { value });
          // The value the device holds (clamped by the link) comes in a modbus_settings message.
          lastWrite = { name, key, asked: value, success: answer?.success === true };
        } catch (err) {
          notifyError(err);
        }
        changed();
      });
    };
    button.addEventListener('click', write);
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') write();
    });
  }
  txLimit.addEventListener('change', () => {
    shownTx = '';
    changed();
  });

  function writeText(settings) {
    if (!lastWrite) return null;
    if (!lastWrite.success) return [`${lastWrite.name}: the device did not confirm the write`, false];
    const held = settings?.[lastWrite.key];
    if (typeof held !== 'number') return [`${lastWrite.name} written`, true];
    const asked = lastWrite.asked;
    // Compared at the 2 decimals the modbus_settings message rounds the held value to.
    if (fmtNum(held, 2) !== fmtNum(asked, 2)) return [`${lastWrite.name}: asked ${asked}, device holds ${fmtNum(held, 2)} (clamped to its range)`, false];
    return [`${lastWrite.name} written: device holds ${fmtNum(held, 2)}`, true];
  }

  function drawTransactions(list) {
    const limit = Number(txLimit.value);
    const shown = limit ? list.slice(-limit) : list;
    const key = `${limit}|${list.length}|${list.length ? txKey(list[list.length - 1]) : ''}`;
    if (key === shownTx) return;
    shownTx = key;
    txBody.replaceChildren(...shown.slice().reverse().map((t) =>
      h('tr', { class: t.success ? '' : 'row-bad' },
        h('td', { class: 'mono', title: t.timestamp }, (t.timestamp ?? '').replace(/^.*T/, '').slice(0, 12)),
        h('td', { class: 'num' }, String(t.function_code ?? '')),
        h('td', {}, t.description ?? ''),
        h('td', { class: 'mono hex' }, spacedHex(t.tx)),
        h('td', { class: 'mono hex' }, spacedHex(t.rx) || DASH),
        h('td', { class: 'num' }, fmtNum(t.duration_ms, 1)),
        h('td', {}, t.success ? h('span', { class: 'ok' }, 'OK') : h('span', { class: 'bad' }, t.error || 'failed')))));
    if (!shown.length) txBody.append(h('tr', {}, h('td', { colspan: 7, class: 'empty' }, 'No transactions since the connect')));
  }

  return {
    render(s) {
      const on = modbusLink();
      const p = s.primary;
      stateLine.dataset.link = p.mode === 'modbus' ? p.status : 'closed';
      setText(stateLine, p.mode === 'modbus' && p.status !== 'closed'
        ? p.status === 'lost' ? `Lost \u2014 ${p.cause}` : p.status === 'connecting' ? 'Connecting\u2026' : `Connected \u00b7 ${p.port}`
        : 'Not connected \u2014 connect the primary link in Modbus RTU mode');
      for (const el of [interval, pollStart, readButton, settingsRead, rangeInput, dampingInput, rangeWrite, dampingWrite]) enable(el, on);
      // What a read or write answered belongs to the connection it was made on.
      if (!on) {
        lastWrite = null;
        for (const el of [result, settingsResult]) if (el.textContent) say(el, '', true);
      }
      enable(pollStop, on && s.polling);
      enable(txLimit, true);
      pollState.dataset.on = String(s.polling);
      const rate = s.intervals.modbus ? 1000 / s.intervals.modbus : 0;
      const fresh = s.modbusLatest && !isStale(s.modbusLatest, s.intervals.modbus);
      setText(pollState, s.polling ? (fresh && rate ? `Polling \u00b7 ${fmtNum(rate, 2)} /s` : 'Polling \u00b7 no reading') : 'Not polling');

      const entry = s.modbusLatest;
      const m = entry?.value ?? null;
      fillFields(latest, m);
      const stale = entry ? isStale(entry, s.intervals.modbus) || !on : false;
      latest.dataset.stale = entry ? String(stale) : 'none';
      setText(age, entry ? `Read ${ageText(entry.at)}${stale ? ' \u2014 old' : ''}` : 'No reading yet');
      age.dataset.stale = String(stale);
      for (const coil of coils.querySelectorAll('[data-coil]')) {
        const value = m && !stale ? m[coil.dataset.coil] : null;
        coil.dataset.on = value === true ? 'true' : value === false ? 'false' : 'none';
        setText(coil.querySelector('.sr-only'), COIL_TEXT[coil.dataset.on]);
      }

      setText(rangeShown, fmtNum(s.modbusSettings?.pv_range, 2));
      setText(dampingShown, s.modbusSettings?.pv_damping === undefined || s.modbusSettings?.pv_damping === null ? DASH : `${fmtNum(s.modbusSettings.pv_damping, 2)} s`);
      const w = writeText(s.modbusSettings);
      if (w) say(settingsResult, w[0], w[1]);

      const c = s.modbusCounters;
      const counted = [...COUNTER_LABELS.map(([k]) => c?.[k] ?? 0), c?.total ?? 0].join(',');
      if (counters.dataset.shown !== counted) {
        counters.dataset.shown = counted;
        const total = c?.total ?? 0;
        counters.replaceChildren(...COUNTER_LABELS.map(([k, label]) =>
          h('span', { class: `counter counter-${k}` }, h('span', { class: 'counter-n' }, String(c?.[k] ?? 0)), ` ${label}`)),
        ...(total ? [h('span', { class: 'hint counter-of' }, `of the last ${total} ${total === 1 ? 'exchange' : 'exchanges'}`)] : []));
      }
      drawTransactions(s.modbusTx);
    },
  };
}
