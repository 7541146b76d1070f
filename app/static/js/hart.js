// HART: the six commands, command 3 repeated at a rate the user picks, the last reply (from the
// transaction log, so every page shows the same), the device data in cards with their units and
// the transaction log with command names, response texts, check byte verdicts and the decoded
// fields on demand.
import { $, DASH, enable, fillFields, fmtNum, h, setText, withBusy } from './dom.js';
import { post } from './api.js';
import { notifyError } from './toast.js';
import { ageText, changed, hartClock, isStale, state } from './store.js';
import { isReading, readTransaction, COMMAND_NAMES } from './hartframe.js';
import { spacedHex } from './modbus.js';

const VARS = [['PV', 'pv'], ['SV', 'sv'], ['TV', 'tv'], ['QV', 'qv']];
// The commands whose replies fill these keys of the HART data: until one of them has answered on
// this connection, a key still at the link's default (zeros) holds no value of the device. One
// that differs from it can only have come from a reply, also one the log no longer holds.
const FILLED_BY = { manufacturer_id: [0], device_type: [0], device_id: [0], loop_current_ma: [2, 3], percent_range: [2], calibration: [147], diagnostics: [151] };
const atDefault = (v) => v === 0 || (v !== null && typeof v === 'object' && Object.values(v).every(atDefault));

function frameFields(t, read) {
  return h('dl', { class: 'kv' },
    h('dt', {}, 'TX'), h('dd', { class: 'mono hex' }, spacedHex(t.tx)),
    h('dt', {}, 'RX'), h('dd', { class: 'mono hex' }, spacedHex(t.rx) || DASH),
    read.flags.length ? [h('dt', {}, 'Device status'), h('dd', {}, read.flags.join(', '))] : null,
    read.fields.flatMap(([label, value]) => [h('dt', {}, label), h('dd', {}, value)]));
}
const frameDetails = (t, read) => h('details', {}, h('summary', {}, 'Frames and fields'), frameFields(t, read));

export function createHart(app) {
  const stateLine = $('hart-state-2');
  const pollAddr = $('hart-poll-addr');
  const cmdButtons = [...document.querySelectorAll('.area-hart button.cmd')];
  const repeat = $('hart-repeat');
  const result = $('hart-result');
  const lastBody = $('hart-last-body');
  const lastAge = $('hart-age');
  const data = $('hart-data');
  const vars = $('hart-vars');
  // What the grey of old data shows, for assistive technology: in each card's heading.
  const staleNotes = data.querySelectorAll('[data-stale-note]');
  const txLimit = $('hart-tx-limit');
  const txBody = $('hart-tx').querySelector('tbody');
  let shownTx = '';
  let shownLast = '';
  // The commands whose replies the link has applied on this connection. The tool keeps only the
  // newest transactions, so the set grows with each log read and only a new connection empties it.
  const answered = new Set();
  let answeredOn = 0; // the `since` of that connection
  let readTx = null;

  function noteAnswers(s) {
    if (s.hart.status === 'connected' && s.hart.since !== answeredOn) {
      answered.clear();
      answeredOn = s.hart.since;
      readTx = null;
    }
    if (s.hartTx === readTx) return;
    readTx = s.hartTx;
    // A reply has fields to read when it is valid, successful and long enough: as the link applies it.
    for (const read of s.hartTx.map(readTransaction)) if (read.fields.length) answered.add(read.reply.command);
  }

  for (const b of cmdButtons) b.title = COMMAND_NAMES[b.dataset.cmd] ?? '';
  vars.replaceChildren(...VARS.flatMap(([label, key]) => [h('dt', {}, label), h('dd', { dataset: { var: key } }, DASH)]),
    h('dt', {}, 'Loop current'), h('dd', { dataset: { field: 'loop_current_ma', format: 'num:4', unit: 'mA' } }, DASH),
    h('dt', {}, 'Percent of range'), h('dd', { dataset: { field: 'percent_range', format: 'num:4', unit: '%' } }, DASH));

  function say(text, ok) {
    setText(result, text);
    result.dataset.ok = String(ok);
  }

  // Whether the link knows the device's address on this connection, by its own rule: a command-0
  // reply gave it a manufacturer and a device type. Only then does it send other commands.
  function identified() {
    const d = state.hartData?.value;
    return Boolean(d && (d.manufacturer_id || d.device_type));
  }

  async function run(cmd, params = {}) {
    try {
      const answer = await post(`/api/hart/cmd/${cmd}`, params);
      // Before an identity the link sends nothing and answers as if the device were silent.
      if (answer?.error === 'No response' && cmd !== 0 && !identified()) {
        say(`Command ${cmd}: not sent \u2014 the device is not identified yet; run command 0 first`, false);
      } else if (answer && typeof answer.error === 'string') say(`Command ${cmd}: ${answer.error}`, false);
      else {
        const ok = answer.checksum_valid && answer.response_code === 0;
        say(`Command ${cmd}: ${answer.response_text}, checksum ${answer.checksum_valid ? 'pass' : 'fail'}`, ok);
        // The cards show a command's values once the log holds its reply: read the log now.
        app.refreshLogs();
      }
    } catch (err) {
      say(`Command ${cmd} failed`, false);
      notifyError(err);
    }
  }

  for (const button of cmdButtons) {
    button.addEventListener('click', () => {
      const cmd = Number(button.dataset.cmd);
      const params = {};
      if (cmd === 0) {
        const address = Number(pollAddr.value);
        if (!Number.isInteger(address) || address < 0 || address > 63) {
          notifyError('The polling address is a whole number from 0 to 63.');
          pollAddr.focus();
          return;
        }
        params.polling_address = address;
      }
      withBusy(button, async () => {
        say(`Command ${cmd}\u2026`, true);
        await run(cmd, params);
      });
    });
  }

  // Command 3 again and again while the link is connected, the page visible and the tool there.
  let repeating = false;
  async function repeatLoop() {
    if (repeating) return;
    repeating = true;
    while (state.hartRepeat > 0) {
      const started = Date.now();
      if (state.hart.status === 'connected' && state.server.status === 'open' && document.visibilityState === 'visible') await run(3);
      const wait = Math.max(100, state.hartRepeat * 1000 - (Date.now() - started));
      await new Promise((resolve) => setTimeout(resolve, wait));
    }
    repeating = false;
  }
  repeat.addEventListener('change', () => {
    state.hartRepeat = Number(repeat.value);
    if (state.hartRepeat > 0) repeatLoop();
    changed();
  });
  txLimit.addEventListener('change', () => {
    shownTx = '';
    changed();
  });

  function transactionRow(t) {
    const read = readTransaction(t);
    return h('tr', { class: t.success ? '' : 'row-bad', dataset: { key: `${t.time}|${t.tx}` } },
      h('td', { class: 'mono' }, t.time ?? ''),
      h('td', {}, read.command === null ? DASH : `${read.command} ${read.name}`),
      h('td', {}, read.reply ? h('span', { class: read.reply.responseCode === 0 ? 'ok' : 'bad' }, read.response) : h('span', { class: 'bad' }, t.error || 'No response')),
      h('td', {}, read.checksum ? h('span', { class: read.checksum === 'pass' ? 'ok' : 'bad' }, read.checksum) : DASH),
      h('td', { class: 'num' }, fmtNum(t.duration_ms, 1)),
      h('td', {}, frameDetails(t, read)));
  }

  function drawTransactions(list) {
    const limit = Number(txLimit.value);
    const shown = limit ? list.slice(-limit) : list;
    const key = `${limit}|${list.length}|${list.length ? `${list[list.length - 1].time}${list[list.length - 1].tx}` : ''}`;
    if (key === shownTx) return;
    shownTx = key;
    // A logged transaction never changes: its row stays in place, not taken out and put back, so
    // that a focused summary keeps the focus and open details stay open.
    const rows = new Map([...txBody.rows].map((tr) => [tr.dataset.key, tr]));
    const wanted = shown.slice().reverse().map((t) => rows.get(`${t.time}|${t.tx}`) ?? transactionRow(t));
    const keep = new Set(wanted);
    for (const tr of [...txBody.rows]) if (!keep.has(tr)) tr.remove();
    wanted.forEach((tr, i) => {
      if (txBody.rows[i] !== tr) txBody.insertBefore(tr, txBody.rows[i] ?? null);
    });
    if (!shown.length) txBody.append(h('tr', {}, h('td', { colspan: 6, class: 'empty' }, 'No HART transactions since the connect')));
  }

  function drawLast(list) {
    const last = list[list.length - 1];
    const key = last ? `${last.time}|${last.tx}|${last.rx}` : '';
    if (key === shownLast) return;
    shownLast = key;
    if (!last) {
      lastBody.className = 'empty';
      lastBody.replaceChildren('No reply yet');
      return;
    }
    const read = readTransaction(last);
    const overview = h('dl', { class: 'kv kv-grid' },
      h('dt', {}, 'Command'), h('dd', {}, read.command === null ? DASH : `${read.command} ${read.name}`),
      h('dt', {}, 'Response'), h('dd', {}, read.response),
      h('dt', {}, 'Checksum'), h('dd', { dataset: { ok: String(read.checksum === 'pass') } }, read.checksum ?? DASH),
      h('dt', {}, 'Device status'), h('dd', {}, read.flags.length ? read.flags.join(', ') : read.reply ? 'no flag set' : DASH),
      read.fields.flatMap(([label, value]) => [h('dt', {}, label), h('dd', {}, value)]));
    // The frames' details stay, open or closed and focused or not, with the new reply in them.
    const details = lastBody.querySelector('details');
    if (details) {
      lastBody.firstElementChild.replaceWith(overview);
      details.lastElementChild.replaceWith(frameFields(last, read));
    } else {
      lastBody.className = '';
      lastBody.replaceChildren(overview, frameDetails(last, read));
    }
  }

  return {
    render(s) {
      const on = s.hart.status === 'connected';
      stateLine.dataset.link = s.hart.status;
      setText(stateLine, s.hart.status === 'connected' ? `Connected \u00b7 ${s.hart.port}`
        : s.hart.status === 'lost' ? `Lost \u2014 ${s.hart.cause}`
          : s.hart.status === 'connecting' ? 'Connecting\u2026' : 'Not connected');
      enable(pollAddr, on);
      if (!on && result.textContent) say('', true);
      for (const b of cmdButtons) enable(b, on);
      enable(repeat, on || s.hartRepeat > 0);
      enable(txLimit, true);

      const entry = s.hartData;
      const d = entry?.value ?? null;
      noteAnswers(s);
      const known = ([key, value]) => !FILLED_BY[key] || !atDefault(value) || FILLED_BY[key].some((c) => answered.has(c));
      fillFields(data, d && Object.fromEntries(Object.entries(d).filter(known)));
      for (const el of vars.querySelectorAll('[data-var]')) {
        const v = d?.[el.dataset.var];
        setText(el, isReading(v) && Number.isFinite(v.value) ? `${fmtNum(v.value, 4)} ${v.unit}` : DASH);
      }
      // Read on demand, the data are old only once the link is gone; repeated, also when no reply comes.
      const stale = entry ? !on || (s.hartRepeat > 0 && isStale(entry, s.hartRepeat * 1000)) : false;
      data.dataset.stale = entry ? String(stale) : 'none';
      for (const note of staleNotes) setText(note, stale ? ' (old)' : '');

      drawLast(s.hartTx);
      const last = s.hartTx[s.hartTx.length - 1];
      setText(lastAge, last ? ageText(hartClock(last.time)) : '');
      drawTransactions(s.hartTx);
    },
  };
}
