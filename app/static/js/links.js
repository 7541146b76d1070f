// The two links' connect controls and states (primary link and HART modem), the badges in the
// header and the analyzer's identity.
import { $, enable, fillFields, setText, withBusy } from './dom.js';
import { get, post } from './api.js';
import { notifyError } from './toast.js';
import { PortPicker } from './ports.js';
import { changed, state } from './store.js';

// The cause of a connect that failed, until the link's own error text arrives.
export const COULD_NOT_OPEN = 'Could not open';

const MODE_NAMES = { usb: 'USB', rs485_terminal: 'RS-485 terminal', modbus: 'Modbus RTU', none: '' };

export function modeName(mode) {
  return MODE_NAMES[mode] ?? mode;
}

// The one-line state of a link: "Connected · USB · /dev/ttyUSB0", "Lost · Read error: …".
export function linkText(link, what = '') {
  const where = [what, link.port].filter(Boolean).join(' \u00b7 ');
  switch (link.status) {
    case 'connected':
      return `Connected${where ? ` \u00b7 ${where}` : ''}`;
    case 'connecting':
      return `Connecting${link.port ? ` to ${link.port}` : ''}\u2026`;
    case 'lost':
      return `Lost${where ? ` \u00b7 ${where}` : ''} \u2014 ${link.cause || 'the port went away'}`;
    default:
      return link.cause ? `Closed \u2014 ${link.cause}` : 'Closed';
  }
}

export function createLinks(app) {
  const primaryPicker = new PortPicker({
    select: $('primary-port'),
    custom: $('primary-port-custom'),
    detail: $('primary-port-detail'),
    key: 'qv.primary.port',
  });
  const hartPicker = new PortPicker({
    select: $('hart-port'),
    custom: $('hart-port-custom'),
    detail: $('hart-port-detail'),
    key: 'qv.hart.port',
  });
  const mode = $('primary-mode');
  const primaryConnect = $('primary-connect');
  const primaryDisconnect = $('primary-disconnect');
  const primaryState = $('primary-state');
  const hartConnect = $('hart-connect');
  const hartDisconnect = $('hart-disconnect');
  const hartState = $('hart-state');
  const identity = $('device-info');
  const badgePrimary = $('badge-primary');
  const badgeHart = $('badge-hart');
  const refresh = $('ports-refresh');

  mode.value = localStorage.getItem('qv.primary.mode') || 'usb';
  if (!mode.value) mode.value = 'usb';
  mode.addEventListener('change', () => localStorage.setItem('qv.primary.mode', mode.value));

  // A connect answers once the port is open or has failed; the state follows the event messages,
  // and a connect that did not come about keeps the failure's text as its cause.
  async function connect(link, picker, button, path, params) {
    const port = picker.value;
    if (!port) {
      notifyError('Choose a port or enter a device path first.');
      return;
    }
    await withBusy(button, async () => {
      state[link] = { ...state[link], status: 'connecting', port, cause: '', mode: params.mode ?? state[link].mode };
      changed();
      let ok = false;
      try {
        ok = (await post(path, { port, ...params })).success === true;
      } catch (err) {
        notifyError(err);
      }
      if (state[link].status === 'connecting') {
        state[link] = ok
          ? { ...state[link], status: 'connected', since: Date.now() }
          : { ...state[link], status: 'closed', cause: state[link].cause || `${COULD_NOT_OPEN} ${port}` };
      }
      changed();
    });
  }
  const connectPrimary = () => connect('primary', primaryPicker, primaryConnect, '/api/connect', { mode: mode.value });
  const connectHart = () => connect('hart', hartPicker, hartConnect, '/api/hart/connect', {});
  primaryConnect.addEventListener('click', connectPrimary);
  primaryPicker.onEnter = connectPrimary;
  hartConnect.addEventListener('click', connectHart);
  hartPicker.onEnter = connectHart;

  for (const [button, link, path] of [[primaryDisconnect, 'primary', '/api/disconnect'], [hartDisconnect, 'hart', '/api/hart/disconnect']]) {
    button.addEventListener('click', () =>
      withBusy(button, async () => {
        // A disconnect asked for here is no loss, whatever the last exchange did.
        state[link] = { ...state[link], closing: true };
        try {
          await post(path);
        } catch (err) {
          notifyError(err);
        }
        state[link] = { ...state[link], closing: false };
      }));
  }

  return {
    pickers: [primaryPicker, hartPicker],
    render(s) {
      const p = s.primary;
      const pText = linkText(p, p.status === 'closed' ? '' : modeName(p.mode));
      setText(primaryState, pText);
      primaryState.dataset.link = p.status;
      badgePrimary.dataset.link = p.status;
      setText(badgePrimary, `Primary: ${p.status === 'connected' ? `${modeName(p.mode)} \u00b7 ${p.port}` : p.status}`);
      badgePrimary.title = pText;

      const hText = linkText(s.hart);
      setText(hartState, hText);
      hartState.dataset.link = s.hart.status;
      badgeHart.dataset.link = s.hart.status;
      setText(badgeHart, `HART: ${s.hart.status === 'connected' ? s.hart.port : s.hart.status}`);
      badgeHart.title = hText;

      const pInUse = p.status === 'connected' ? p.port : '';
      if (pInUse && pInUse !== primaryPicker.followed && p.mode && p.mode !== 'none') mode.value = p.mode;
      primaryPicker.follow(pInUse);
      hartPicker.follow(s.hart.status === 'connected' ? s.hart.port : '');

      const pBusy = p.status === 'connecting';
      enable(primaryConnect, !pBusy);
      enable(primaryDisconnect, p.status === 'connected');
      enable(mode, !pBusy);
      primaryPicker.disabled = pBusy || !app.live.isOpen;
      const hBusy = s.hart.status === 'connecting';
      enable(hartConnect, !hBusy);
      enable(hartDisconnect, s.hart.status === 'connected');
      hartPicker.disabled = hBusy || !app.live.isOpen;
      enable(refresh, true);

      fillFields(identity, s.deviceInfo);
      identity.dataset.stale = String(!!s.deviceInfo && p.status !== 'connected');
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
