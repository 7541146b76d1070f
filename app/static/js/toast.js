// Short notices in the corner of the page: errors the device or the tool reported, and failed
// requests. Each stays a while (errors longer) and can be dismissed with a click.
import { $, h } from './dom.js';

const MAX_VISIBLE = 5;

export function notify(message, kind = 'error') {
  const box = $('toasts');
  const toast = h('div', { class: `toast toast-${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    h('span', { class: 'toast-text' }, message),
    h('button', { class: 'toast-close', type: 'button', title: 'Dismiss', 'aria-label': 'Dismiss' }, '\u00d7'));
  const remove = () => toast.remove();
  toast.querySelector('button').addEventListener('click', remove);
  box.append(toast);
  while (box.children.length > MAX_VISIBLE) box.firstElementChild.remove();
  setTimeout(remove, kind === 'error' ? 12000 : 5000);
}

export const notifyError = (err) => notify(err instanceof Error ? err.message : String(err), 'error');
