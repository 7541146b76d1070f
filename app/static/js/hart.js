// HART modem link: connect and disconnect, the six commands, the summary of the last reply, the
// accumulated device data and the transaction log.
import { $, enable, fillFields, h, setText, withBusy } from './dom.js';
import { get, post } from './api.js';
import { notifyError } from './toast.js';
import { PortPicker } from './ports.js';
import { fillHartTransactions } from './tables.js';

export function createHart(app) {
  const picker = new PortPicker({
    select: $('hart-port'),
    custom: $('hart-port-custom'),
    detail: $('hart-port-detail'),
    key: 'qv.hart.port',
  });
  const stateLine = $('hart-state');
  const connectButton = $('hart-connect');
  const disconnectButton = $('hart-disconnect');
  const pollAddr = $('hart-poll-addr');
  const cmdButtons = [...document.querySelectorAll('#hart-card button.cmd')];
  const frame = $('hart-frame');
  const result = $('hart-result');
  const flags = $('hart-flags');
  const checksum = $('hart-checksum');
  const data = $('hart-data');
  const dataRefresh = $('hart-data-refresh');
  const txLimit = $('hart-tx-limit');
  const txRefresh = $('hart-tx-refresh');
  const txBody = $('hart-tx').querySelector('tbody');

  function say(text, ok) {
    setText(result, text);
    result.dataset.ok = String(ok);
  }

  function setSummary(summary) {
    fillFields(frame, summary);
    flags.replaceChildren(...(summary?.status_flags ?? []).map((f) => h('span', { class: 'flag' }, f)));
    if (summary) {
      setText(checksum, summary.checksum_valid ? 'valid' : 'INVALID');
      checksum.dataset.ok = String(!!summary.checksum_valid);
    } else {
      setText(checksum, '\u2014');
      delete checksum.dataset.ok;
    }
  }

  function setData(d) {
    fillFields(data, d);
    data.dataset.empty = String(!d);
  }

  async function loadTransactions() {
    try {
      const entries = await get('/api/hart/transactions', { limit: Number(txLimit.value) });
      fillHartTransactions(txBody, Array.isArray(entries) ? entries : []);
    } catch (err) {
      notifyError(err);
    }
  }

  async function connect() {
    const port = picker.value;
    if (!port) {
      notifyError('Choose a modem port or enter a device path first.');
      return;
    }
    await withBusy(connectButton, async () => {
      try {
        await post('/api/hart/connect', { port });
      } catch (err) {
        notifyError(err);
      }
      await loadTransactions();
    });
  }
  connectButton.addEventListener('click', connect);
  picker.onEnter = connect;
  disconnectButton.addEventListener('click', () =>
    withBusy(disconnectButton, async () => {
      try {
        await post('/api/hart/disconnect');
      } catch (err) {
        notifyError(err);
      }
    }));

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
        try {
          const answer = await post(`/api/hart/cmd/${cmd}`, params);
          if (answer && typeof answer.error === 'string') {
            setSummary(null);
            say(`Command ${cmd}: ${answer.error}`, false);
          } else {
            setSummary(answer);
            const ok = answer.checksum_valid && answer.response_code === 0;
            say(`Command ${cmd}: ${answer.response_text}${answer.checksum_valid ? '' : ' (checksum invalid)'}`, ok);
          }
        } catch (err) {
          say(`Command ${cmd} failed`, false);
          notifyError(err);
        }
        await loadTransactions();
      });
    });
  }

  dataRefresh.addEventListener('click', () =>
    withBusy(dataRefresh, async () => {
      try {
        const answer = await get('/api/hart/data');
        if (answer && typeof answer.error === 'string') say(answer.error, false);
        else setData(answer);
      } catch (err) {
        notifyError(err);
      }
    }));
  txRefresh.addEventListener('click', () => withBusy(txRefresh, loadTransactions));
  txLimit.addEventListener('change', loadTransactions);

  return {
    picker,
    loadTransactions,
    snapshot(s) {
      setData(s.hart_data);
    },
    events: {
      hart_connection(m) {
        // A connect starts a fresh record and log; a closed link shows no data, as the state does.
        setData(null);
        if (m.connected) {
          setSummary(null);
          say('', true);
          loadTransactions();
        }
      },
      hart_data(m) {
        setData(m);
      },
    },
    refresh() {
      const { connected, port } = app.state.hart;
      stateLine.dataset.on = String(connected);
      setText(stateLine, connected ? `Connected \u00b7 ${port}` : 'Not connected');
      enable(disconnectButton, connected);
      enable(connectButton, true);
      enable(pollAddr, connected);
      enable(dataRefresh, connected);
      for (const b of cmdButtons) enable(b, connected);
    },
  };
}
