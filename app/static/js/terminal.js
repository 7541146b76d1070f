// The analyzer's terminal: the terminal log (tx: sent commands, rx: answers and unsolicited
// lines, error: link errors), each entry with the tool's time and the page's own receive time
// in milliseconds, control characters shown as visible escapes; clear, copy and save; and a
// command line that sends "cmd:<text>" over the live channel.
import { $, clockMs, download, enable, h, setText } from './dom.js';
import { notify, notifyError } from './toast.js';
import { textLink } from './store.js';

const MAX_ENTRIES = 500;
const MAX_HISTORY = 100;
// The tool ends a live channel whose message is longer than this, and the command with it.
const MAX_MESSAGE_BYTES = 64 * 1024;
const KIND_LABEL = { tx: 'TX', rx: 'RX', error: 'ERR' };
const NAMED = { '\r': '\\r', '\t': '\\t', '\0': '\\0', '\x1b': '\\e', '\x07': '\\a', '\b': '\\b', '\f': '\\f', '\v': '\\v' };

// Text with every control character but the line feed as an escape: "ok\r" -> "ok\r" shown.
export function escapeControls(text) {
  const parts = [];
  let plain = '';
  for (const ch of text) {
    const code = ch.codePointAt(0);
    if (ch !== '\n' && (code < 0x20 || code === 0x7f || (code >= 0x80 && code < 0xa0))) {
      if (plain) parts.push(plain);
      plain = '';
      parts.push(h('span', { class: 't-esc' }, NAMED[ch] ?? `\\x${code.toString(16).padStart(2, '0')}`));
    } else {
      plain += ch;
    }
  }
  if (plain) parts.push(plain);
  return parts;
}

// The plain text of one entry as copied or saved.
const entryLine = (e) => `${e.time ?? ''}  ${e.receivedAt ? clockMs(e.receivedAt) : '            '}  ${KIND_LABEL[e.kind] ?? 'RX'}  ${(e.text ?? '').replace(/\n/g, '\n                               ')}`;

export function createTerminal(app) {
  const log = $('terminal-log');
  const follow = $('terminal-follow');
  const form = $('terminal-form');
  const input = $('terminal-input');
  const send = $('terminal-send');
  let entries = [];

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
      h('span', { class: 't-time', title: 'Time of the entry in the tool' }, entry.time ?? ''),
      h('span', { class: 't-recv', title: 'Received by this page' }, entry.receivedAt ? clockMs(entry.receivedAt) : ''),
      h('span', { class: 't-kind' }, KIND_LABEL[kind]),
      h('span', { class: 't-text' }, escapeControls(entry.text ?? '')));
  }

  function showEmpty() {
    if (!log.childElementCount) log.append(h('div', { class: 'empty t-empty' }, 'No terminal entries yet. Connect in a text mode and send a command, for instance "version".'));
  }

  function append(list) {
    const stick = follow.checked;
    log.querySelector('.t-empty')?.remove();
    log.append(...list.map(line));
    while (log.childElementCount > MAX_ENTRIES) log.firstElementChild.remove();
    if (stick) log.scrollTop = log.scrollHeight;
    showEmpty();
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const text = input.value;
    if (text.trim() === '') return;
    const message = `cmd:${text}`;
    const bytes = new TextEncoder().encode(message).length;
    if (bytes > MAX_MESSAGE_BYTES) {
      notifyError(`The command is too long to send: ${bytes - 4} bytes, at most ${MAX_MESSAGE_BYTES - 4}.`);
      return;
    }
    if (!app.live.send(message)) {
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

  $('terminal-clear').addEventListener('click', () => {
    entries = [];
    log.replaceChildren();
    showEmpty();
  });
  $('terminal-copy').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(entries.map(entryLine).join('\n'));
      notify('Terminal log copied', 'info');
    } catch {
      notifyError('The browser did not allow copying; use Save instead.');
    }
  });
  $('terminal-save').addEventListener('click', () => {
    download(`qv270k_terminal_${Date.now()}.txt`, `${entries.map(entryLine).join('\n')}\n`);
  });
  showEmpty();

  return {
    add(entry, receivedAt) {
      const e = { ...entry, receivedAt };
      entries.push(e);
      if (entries.length > MAX_ENTRIES) entries = entries.slice(-MAX_ENTRIES);
      append([e]);
    },
    replace(list) {
      entries = list.map((e) => ({ ...e, receivedAt: 0 }));
      log.replaceChildren();
      append(entries);
      log.scrollTop = log.scrollHeight;
      follow.checked = true;
    },
    render() {
      const usable = app.live.isOpen && textLink();
      enable(input, usable);
      enable(send, usable);
      const hint = !app.live.isOpen
        ? 'The tool cannot be reached'
        : usable
          ? 'Command, Enter to send (\u2191/\u2193 history)'
          : 'Connect the primary link in a text mode to use the terminal';
      if (input.placeholder !== hint) input.placeholder = hint;
      setText(send, 'Send');
    },
  };
}
