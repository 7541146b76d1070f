// Transaction log tables of the two field-bus links.
import { h, fmtNum, DASH } from './dom.js';

// The time part of an ISO local time, with milliseconds: '2025-03-14T09:26:53.589793' -> '09:26:53.589'.
export function clock(iso) {
  const m = /T(\d\d:\d\d:\d\d)(?:\.(\d{1,6}))?/.exec(iso ?? '');
  if (!m) return iso ?? DASH;
  return `${m[1]}.${(m[2] ?? '').padEnd(6, '0').slice(0, 3)}`;
}

function result(entry) {
  return entry.success
    ? h('span', { class: 'ok' }, 'OK')
    : h('span', { class: 'bad' }, entry.error || 'failed');
}

export function fillModbusTransactions(tbody, entries) {
  tbody.replaceChildren(...entries.slice().reverse().map((t) =>
    h('tr', { class: t.success ? '' : 'row-bad' },
      h('td', { class: 'mono', title: t.timestamp }, clock(t.timestamp)),
      h('td', { class: 'num' }, String(t.function_code ?? '')),
      h('td', {}, t.description ?? ''),
      h('td', { class: 'mono hex' }, t.tx ?? ''),
      h('td', { class: 'mono hex' }, t.rx || DASH),
      h('td', { class: 'num' }, fmtNum(t.duration_ms, 1)),
      h('td', {}, result(t)))));
  if (!entries.length) tbody.append(h('tr', {}, h('td', { colspan: 7, class: 'empty' }, 'No transactions yet')));
}

export function fillHartTransactions(tbody, entries) {
  tbody.replaceChildren(...entries.slice().reverse().map((t) =>
    h('tr', { class: t.success ? '' : 'row-bad' },
      h('td', { class: 'mono' }, t.time ?? ''),
      h('td', { class: 'mono hex' }, t.tx ?? ''),
      h('td', { class: 'mono hex' }, t.rx || DASH),
      h('td', { class: 'num' }, fmtNum(t.duration_ms, 1)),
      h('td', {}, result(t)))));
  if (!entries.length) tbody.append(h('tr', {}, h('td', { colspan: 5, class: 'empty' }, 'No transactions yet')));
}
