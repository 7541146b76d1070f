// Primary link: port and mode, connect and disconnect, the connection state and the analyzer's
// identity.
import { $, enable, fillFields, setText, withBusy } from './dom.js';
import { get, post } from './api.js';
import { notifyError } from './toast.js';
import { PortPicker } from './ports.js';

const MODE_NAMES = { usb: 'USB', rs485_terminal: 'RS-485 terminal', modbus: 'Modbus RTU' };

export function modeName(mode) {
  return MODE_NAMES[mode] ?? mode;
}

export function createPrimary(app) {
  const picker = new PortPicker({
    select: $('primary-port'),
    custom: $('primary-port-custom'),
    detail: $('primary-port-detail'),
    key: 'qv.primary.port',
  });
  const mode = $('primary-mode');
  const connectButton = $('primary-connect');
  const disconnectButton = $('primary-disconnect');
  const stateLine = $('primary-state');
  const identity = $('device-info');

  mode.value = localStorage.getItem('qv.primary.mode') ?? 'usb';
  if (!mode.value) mode.value = 'usb';
  mode.addEventListener('change', () => localStorage.setItem('qv.primary.mode', mode.value));

  async function connect() {
    const port = picker.value;
    if (!port) {
      notifyError('Choose a port or enter a device path first.');
      return;
    }
    await withBusy(connectButton, async () => {
      setText(stateLine, `Connecting to ${port}\u2026`);
      try {
        await post('/api/connect', { port, mode: mode.value });
        // A failed open arrives as an error event message; the state comes with `connection`.
      } catch (err) {
        notifyError(err);
      }
      app.refresh();
    });
  }
  connectButton.addEventListener('click', connect);
  picker.onEnter = connect;

  disconnectButton.addEventListener('click', () =>
    withBusy(disconnectButton, async () => {
      try {
        await post('/api/disconnect');
      } catch (err) {
        notifyError(err);
      }
    }));

  function setIdentity(info) {
    fillFields(identity, info);
  }

  return {
    picker,
    snapshot(s) {
      setIdentity(s.device_info);
    },
    events: {
      connection() {
        // A connect begins with a disconnect, which clears the identity; so does a disconnect.
        if (!app.state.primary.connected) setIdentity(null);
      },
      device_info(m) {
        setIdentity(m);
      },
    },
    refresh() {
      const { connected, mode: current, port } = app.state.primary;
      if (!connectButton.classList.contains('busy')) {
        setText(stateLine, connected ? `Connected \u00b7 ${modeName(current)} \u00b7 ${port}` : 'Disconnected');
      }
      stateLine.dataset.on = String(connected);
      enable(disconnectButton, connected);
      enable(connectButton, true);
    },
  };
}

export async function loadPorts(pickers, button) {
  await withBusy(button, async () => {
    try {
      const ports = await get('/api/ports');
      for (const picker of pickers) picker.setPorts(Array.isArray(ports) ? ports : []);
    } catch (err) {
      notifyError(err);
    }
  });
}
