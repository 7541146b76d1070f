// Port choosers. The listing of GET /api/ports leaves out ports that have no description (virtual
// ports, adapters the OS knows little about), so every chooser also offers "Other path…", which
// reveals a text field for any device path (/dev/ttyS0, /dev/pts/3, COM7).
import { h, setText } from './dom.js';

const CUSTOM = '__custom__';

function describe(port) {
  const parts = [];
  if (port.manufacturer) parts.push(port.manufacturer);
  if (port.vid || port.pid) parts.push(`${port.vid || '----'}:${port.pid || '----'}`);
  if (port.serial_number) parts.push(`S/N ${port.serial_number}`);
  return parts.join(' \u00b7 ');
}

export class PortPicker {
  // select: the <select>; custom: the text field; detail: a line that describes the chosen port;
  // key: where the last choice is remembered in this browser.
  constructor({ select, custom, detail, key }) {
    this.select = select;
    this.custom = custom;
    this.detail = detail;
    this.key = key;
    this.ports = [];
    this.custom.value = localStorage.getItem(`${key}.custom`) ?? '';
    this.wanted = localStorage.getItem(`${key}.choice`) ?? '';
    this.select.addEventListener('change', () => this.changed());
    this.custom.addEventListener('input', () => localStorage.setItem(`${this.key}.custom`, this.custom.value));
    this.custom.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && this.onEnter) this.onEnter();
    });
    this.setPorts([]);
  }

  setPorts(ports) {
    const previous = this.wanted;
    this.ports = ports;
    this.select.replaceChildren(
      ...ports.map((port) => {
        const more = describe(port);
        const label = `${port.device} \u2014 ${port.description}${more ? ` (${more})` : ''}`;
        return h('option', { value: port.device, title: label }, label);
      }),
      h('option', { value: CUSTOM }, ports.length ? 'Other path\u2026' : 'No ports listed \u2014 enter a path\u2026'),
    );
    // The user's last choice if it is still there; else the first listed port, or a path.
    const keep = ports.some((p) => p.device === previous) ? previous : previous === CUSTOM || !ports.length ? CUSTOM : ports[0].device;
    this.select.value = keep;
    this.showChoice();
  }

  // Shows the port a link is connected on, made from this page or another, once per connection:
  // the chooser then never names another port than the one in use, and the user may still pick
  // another one to connect to next.
  follow(port) {
    if (port === this.followed) return;
    this.followed = port;
    if (!port) return;
    if (this.ports.some((p) => p.device === port)) {
      this.select.value = port;
    } else {
      this.select.value = CUSTOM;
      this.custom.value = port;
    }
    this.wanted = this.select.value;
    this.showChoice();
  }

  changed() {
    this.wanted = this.select.value;
    localStorage.setItem(`${this.key}.choice`, this.select.value);
    this.showChoice();
    if (this.select.value === CUSTOM) this.custom.focus();
  }

  showChoice() {
    const isCustom = this.select.value === CUSTOM;
    this.custom.hidden = !isCustom;
    const port = this.ports.find((p) => p.device === this.select.value);
    setText(this.detail, port ? [port.description, describe(port)].filter(Boolean).join(' \u00b7 ') : isCustom ? 'Any serial device path' : '');
  }

  // The port to connect to, or '' when none is chosen.
  get value() {
    return this.select.value === CUSTOM ? this.custom.value.trim() : this.select.value;
  }

  set disabled(on) {
    this.select.disabled = on;
    this.custom.disabled = on;
  }
}
