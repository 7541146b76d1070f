// Modbus RTU side of the primary link: polling, single reads, the two settings and the
// transaction log. Its controls work while the primary link is connected in mode "modbus".
import { $, enable, fillFields, fmtNum, setText, withBusy } from './dom.js';
import { get, post } from './api.js';
import { notifyError } from './toast.js';
import { fillModbusTransactions } from './tables.js';

export function createModbus(app) {
  const stateLine = $('modbus-state');
  const interval = $('modbus-interval');
  const pollStart = $('modbus-poll-start');
  const pollStop = $('modbus-poll-stop');
  const pollState = $('modbus-poll-state');
  const readButton = $('modbus-read');
  const result = $('modbus-result');
  const latest = $('modbus-latest');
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
  const txRefresh = $('modbus-tx-refresh');
  const txBody = $('modbus-tx').querySelector('tbody');

  interval.value = localStorage.getItem('qv.modbus.interval') ?? '1.0';

  function say(el, text, ok) {
    setText(el, text);
    el.dataset.ok = String(ok);
  }

  function setLatest(m) {
    fillFields(latest, m);
    for (const coil of coils.querySelectorAll('[data-coil]')) {
      const value = m ? m[coil.dataset.coil] : null;
      coil.dataset.on = value === true ? 'true' : value === false ? 'false' : 'none';
    }
  }

  function setSettings(s) {
    setText(rangeShown, fmtNum(s?.pv_range, 2));
    setText(dampingShown, fmtNum(s?.pv_damping, 2));
  }

  async function loadTransactions() {
    try {
      const entries = await get('/api/modbus/transactions', { limit: Number(txLimit.value) });
      fillModbusTransactions(txBody, Array.isArray(entries) ? entries : []);
    } catch (err) {
      notifyError(err);
    }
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
      loadTransactions();
    }));

  readButton.addEventListener('click', () =>
    withBusy(readButton, async () => {
      try {
        const answer = await post('/api/modbus/read');
        if (answer && typeof answer.error === 'string') {
          say(result, `Read: ${answer.error}`, false);
        } else {
          setLatest(answer); // single reads send no event message
          say(result, 'Read: OK', true);
        }
      } catch (err) {
        say(result, '', true);
        notifyError(err);
      }
      await loadTransactions();
    }));

  settingsRead.addEventListener('click', () =>
    withBusy(settingsRead, async () => {
      try {
        const answer = await get('/api/modbus/settings');
        if (answer && typeof answer.error === 'string') say(settingsResult, `Read: ${answer.error}`, false);
        else {
          setSettings(answer);
          say(settingsResult, 'Read: OK', true);
        }
      } catch (err) {
        say(settingsResult, '', true);
        notifyError(err);
      }
      await loadTransactions();
    }));

  for (const [button, input, path, name] of [
    [rangeWrite, rangeInput, '/api/modbus/settings/pv_range', 'PV range'],
    [dampingWrite, dampingInput, '/api/modbus/settings/pv_damping', 'PV damping'],
  ]) {
    const write = () => {
      const value = input.value.trim() === '' ? NaN : Number(input.value);
      if (!Number.isFinite(value)) {
        notifyError(`Enter a number for the ${name}.`);
        input.focus();
        return;
      }
      withBusy(button, async () => {
        try {
          const answer = await post(path, { value });
          // The value written (clamped by the link) comes back in a modbus_settings message.
          say(settingsResult, answer?.success ? `${name} written` : `${name}: write not confirmed`, !!answer?.success);
        } catch (err) {
          say(settingsResult, '', true);
          notifyError(err);
        }
        await loadTransactions();
      });
    };
    button.addEventListener('click', write);
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') write();
    });
  }

  txRefresh.addEventListener('click', () => withBusy(txRefresh, loadTransactions));
  txLimit.addEventListener('change', loadTransactions);

  return {
    loadTransactions,
    snapshot(s) {
      setLatest(s.modbus_latest);
      setSettings(s.modbus_settings);
    },
    events: {
      modbus_measurement(m) {
        setLatest(m);
      },
      modbus_settings(m) {
        setSettings(m);
      },
      connection() {
        if (app.modbusLink()) loadTransactions(); // a fresh connect starts a fresh log
      },
    },
    refresh() {
      const on = app.modbusLink();
      const polling = app.state.modbusPolling;
      stateLine.dataset.on = String(on);
      setText(stateLine, on
        ? `Connected \u00b7 ${app.state.primary.port}`
        : 'Not connected \u2014 connect the primary link in Modbus RTU mode');
      for (const el of [interval, pollStart, readButton, settingsRead, rangeInput, dampingInput, rangeWrite, dampingWrite]) enable(el, on);
      enable(pollStop, on || polling);
      pollState.dataset.on = String(polling);
      setText(pollState, polling ? 'Polling' : 'Not polling');
    },
  };
}
