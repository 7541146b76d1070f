// Text-link measurements: streaming control, the latest measurement, the trend chart over the
// history and the CSV logger.
import { $, enable, fillFields, setText, withBusy } from './dom.js';
import { get, post } from './api.js';
import { notifyError } from './toast.js';
import { TrendChart, MAX_POINTS } from './chart.js';

export function createMeasure(app) {
  const interval = $('stream-interval');
  const startButton = $('stream-start');
  const stopButton = $('stream-stop');
  const streamState = $('stream-state');
  const latest = $('latest');
  const countEl = $('measurement-count');
  const logStart = $('log-start');
  const logStop = $('log-stop');
  const logState = $('log-state');
  const logCount = $('log-count');
  const logPath = $('log-path');
  const chart = new TrendChart($('chart'));
  let count = 0;
  let logging = { is_logging: false, record_count: 0, file_path: null };

  interval.value = localStorage.getItem('qv.stream.interval') ?? '1';

  startButton.addEventListener('click', () => {
    const seconds = Number(interval.value);
    if (!Number.isInteger(seconds) || seconds < 1) {
      notifyError('The streaming interval is a whole number of seconds, 1 or more.');
      interval.focus();
      return;
    }
    localStorage.setItem('qv.stream.interval', String(seconds));
    withBusy(startButton, async () => {
      try {
        await post('/api/stream/start', { interval: seconds });
      } catch (err) {
        notifyError(err);
      }
    });
  });
  stopButton.addEventListener('click', () =>
    withBusy(stopButton, async () => {
      try {
        await post('/api/stream/stop');
      } catch (err) {
        notifyError(err);
      }
    }));

  function setLogging(status) {
    if (!status) return;
    logging = status;
    app.refresh();
  }
  async function reloadLogStatus() {
    try {
      setLogging(await get('/api/log/status'));
    } catch {
      // the next snapshot or log_status message brings it
    }
  }
  // Starting or stopping the logger sends no event message: the answer carries the new status.
  // A log_status message sent just before the stop can still arrive after its answer, so the
  // status is read once more a moment later.
  for (const [button, path] of [[logStart, '/api/log/start'], [logStop, '/api/log/stop']]) {
    button.addEventListener('click', () =>
      withBusy(button, async () => {
        try {
          setLogging(await post(path));
          setTimeout(reloadLogStatus, 600);
        } catch (err) {
          notifyError(err);
        }
      }));
  }

  function setLatest(m) {
    fillFields(latest, m);
  }
  function setCount(n) {
    count = n;
    setText(countEl, String(n));
  }

  return {
    chart,
    setLogging,
    reloadLogStatus,
    snapshot(s, history) {
      setLatest(s.latest);
      setCount(s.measurement_count ?? 0);
      setLogging(s.logging);
      if (Array.isArray(history)) chart.setHistory(history);
    },
    events: {
      measurement(m) {
        setLatest(m);
        setCount(Math.min(count + 1, MAX_POINTS));
        chart.append(m);
      },
      log_status(m) {
        setLogging(m);
      },
    },
    refresh() {
      const { streaming } = app.state;
      const textLink = app.textLink();
      enable(startButton, textLink);
      enable(stopButton, textLink || streaming);
      enable(interval, textLink);
      streamState.dataset.on = String(streaming);
      setText(streamState, streaming ? 'Streaming' : 'Stopped');

      const on = logging.is_logging === true;
      enable(logStart, !on);
      enable(logStop, on);
      logState.dataset.on = String(on);
      setText(logState, on ? 'Logging' : 'Off');
      setText(logCount, String(logging.record_count ?? 0));
      setText(logPath, logging.file_path ? logging.file_path : '\u2014');
      logPath.title = logging.file_path ? `${on ? 'Writing to' : 'Last file'}: ${logging.file_path}` : 'No log file yet';
    },
  };
}
