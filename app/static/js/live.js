// The live channel: one WebSocket to /ws that carries the tool's event messages to the page and
// terminal commands ("cmd:<text>") to the tool. When the socket drops it is reopened with a
// growing pause (0.5 s doubling up to 10 s, back to 0.5 s after a good connection); the page is
// told on every open so it can read the whole state again.

const FIRST_DELAY_MS = 500;
const MAX_DELAY_MS = 10000;

export class LiveChannel {
  constructor(path, { onOpen, onMessage, onStatus }) {
    this.path = path;
    this.onOpen = onOpen;
    this.onMessage = onMessage;
    this.onStatus = onStatus;
    this.socket = null;
    this.delay = FIRST_DELAY_MS;
    this.retryAt = 0;
    this.retryTimer = null;
    this.countdownTimer = null;
    document.addEventListener('visibilitychange', () => {
      // Coming back to a page whose channel is down: try at once instead of waiting.
      if (document.visibilityState === 'visible' && this.retryTimer) this.retryNow();
    });
  }

  get isOpen() {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  start() {
    this.connect();
  }

  retryNow() {
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.connect();
  }

  connect() {
    clearInterval(this.countdownTimer);
    // A retry while a socket is still connecting replaces it: two sockets that both open would
    // each read the state and pass on every event message.
    const before = this.socket;
    this.socket = null;
    before?.close();
    this.onStatus('connecting');
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    let socket;
    try {
      socket = new WebSocket(`${scheme}//${location.host}${this.path}`);
    } catch {
      this.scheduleRetry();
      return;
    }
    this.socket = socket;
    // Events of a socket that has been replaced do not count.
    const on = (name, handler) => socket.addEventListener(name, (event) => {
      if (this.socket === socket) handler(event);
    });
    on('open', () => {
      this.delay = FIRST_DELAY_MS;
      this.onStatus('open');
      this.onOpen();
    });
    on('message', (event) => {
      if (typeof event.data !== 'string') return;
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return; // not an event message
      }
      if (message && typeof message.type === 'string') this.onMessage(message);
    });
    on('close', () => {
      this.socket = null;
      this.scheduleRetry();
    });
  }

  scheduleRetry() {
    const delay = this.delay;
    this.delay = Math.min(this.delay * 2, MAX_DELAY_MS);
    this.retryAt = Date.now() + delay;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      this.connect();
    }, delay);
    const tell = () => this.onStatus('offline', Math.max(0, Math.ceil((this.retryAt - Date.now()) / 1000)));
    tell();
    clearInterval(this.countdownTimer);
    this.countdownTimer = setInterval(tell, 1000);
  }

  // Sends one text message; false when the channel is not open.
  send(text) {
    if (!this.isOpen) return false;
    this.socket.send(text);
    return true;
  }
}
