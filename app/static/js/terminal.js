// The analyzer's terminal: the terminal log (tx: sent commands, rx: answers and unsolicited
// lines, error: link errors) and a command line that sends "cmd:<text>" over the live channel.
import { $, enable, h } from './dom.js';
import { notifyError } from './toast.js';

const MAX_ENTRIES = 500;
const MAX_HISTORY = 100;
const KIND_LABEL = { tx: 'TX', rx: 'RX', error: 'ERR' };

export function createTerminal(app) {
  const log = $('terminal-log');
  const follow = $('terminal-follow');
  const form = $('terminal-form');
  const input = $('terminal-input');
  const send = $('terminal-send');

  let history = [];
  try {
    history = JSON.parse(localStorage.getItem('qv.terminal.history') ?? '[]').filter((x) => typeof x === 'string');
  } catch {
    history = [];
  }
  let cursor = history.length; // history.length: the line being typed
  let draft = '';

  const atBottom = () => log.scrollHeight - log.scrollTop - log.clientHeight < 24;
  log.addEventListener('scroll', () => {
    follow.checked = atBottom();
  });
  follow.addEventListener('change', () => {
    if (follow.checked) log.scrollTop = log.scrollHeight;
  });

  function line(entry) {
    const kind = KIND_LABEL[entry.kind] ? entry.kind : 'rx';
    return h('div', { class: `t-line t-${kind}` },
      h('span', { class: 't-time' }, entry.time ?? ''),
      h('span', { class: 't-kind' }, KIND_LABEL[kind]),
      h('span', { class: 't-text' }, entry.text ?? ''));
  }

  function append(entries) {
    const stick = follow.checked;
    log.append(...entries.map(line));
    while (log.childElementCount > MAX_ENTRIES) log.firstElementChild.remove();
    if (stick) log.scrollTop = log.scrollHeight;
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const text = input.value;
    if (text.trim() === '') return;
    if (!app.live.send(`cmd:${text}`)) {
      notifyError('The live channel is down: the command was not sent.');
      return;
    }
    if (history[history.length - 1] !== text) history.push(text);
    history = history.slice(-MAX_HISTORY);
    localStorage.setItem('qv.terminal.history', JSON.stringify(history));
    cursor = history.length;
    draft = '';
    input.value = '';
    follow.checked = true;
    log.scrollTop = log.scrollHeight;
  });

  input.addEventListener('keydown', (event) => {
    if (event.key !== 'ArrowUp' && event.key !== 'ArrowDown') return;
    event.preventDefault();
    if (cursor === history.length) draft = input.value;
    cursor = event.key === 'ArrowUp' ? Math.max(0, cursor - 1) : Math.min(history.length, cursor + 1);
    input.value = cursor === history.length ? draft : history[cursor];
    input.setSelectionRange(input.value.length, input.value.length);
  });

  return {
    snapshot(s) {
      log.replaceChildren();
      append(Array.isArray(s.terminal_log) ? s.terminal_log : []);
      log.scrollTop = log.scrollHeight;
      follow.checked = true;
    },
    events: {
      terminal(m) {
        append([m]);
      },
    },
    refresh() {
      const usable = app.live.isOpen && app.textLink();
      enable(input, usable);
      enable(send, usable);
      input.placeholder = !app.live.isOpen
        ? 'Live channel down \u2014 reconnecting\u2026'
        : usable
          ? 'Command, Enter to send (\u2191/\u2193 history)'
          : 'Connect the primary link in a text mode to use the terminal';
    },
  };
}
