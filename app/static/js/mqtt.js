// The MQTT publisher's badge in the top bar. The tool sends no event message for it: the page
// reads GET /api/mqtt/status every few seconds while it is visible. Hidden while publishing is off.
import { get } from './api.js';

const EVERY_MS = 5000;

function describe(s) {
  if (s.connected) return s.dropped > 0 ? `MQTT: connected, ${s.dropped} dropped` : 'MQTT: connected';
  const waiting = s.queued > 0 ? `, ${s.queued} waiting` : '';
  const dropped = s.dropped > 0 ? `, ${s.dropped} dropped` : '';
  return `MQTT: not connected${waiting}${dropped}`;
}

export function startMqttStatus(container) {
  const badge = document.createElement('span');
  badge.className = 'badge';
  badge.id = 'badge-mqtt';
  badge.hidden = true;
  container.append(badge);
  let timer = null;
  let reading = false;

  async function read() {
    timer = null;
    reading = true;
    try {
      const s = await get('/api/mqtt/status');
      badge.hidden = !s.enabled;
      badge.dataset.link = s.connected ? 'connected' : s.last_error ? 'lost' : 'connecting';
      badge.textContent = describe(s);
      badge.title = [s.broker, s.last_error].filter(Boolean).join('\n');
    } catch {
      // the live channel's badge already shows a tool that cannot be reached
    }
    reading = false;
    schedule();
  }

  function schedule() {
    if (timer === null && !reading && document.visibilityState === 'visible') timer = setTimeout(read, EVERY_MS);
  }

  // A hidden page stops reading; it reads at once when it is shown again.
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && timer === null && !reading) read();
  });
  read();
}
