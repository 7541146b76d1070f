// The CSV logger: start and stop, its state ("no row since HH:MM:SS" when logging gets no rows),
// the file's full name, and the files of the log folder to download.
import { $, enable, fmtNum, h, setText, withBusy } from './dom.js';
import { get, post } from './api.js';
import { notifyError } from './toast.js';
import { changed, isStale, state } from './store.js';

const clock = (ms) => new Date(ms).toLocaleTimeString('en-GB', { hour12: false });

function sizeText(bytes) {
  if (!Number.isFinite(bytes)) return '';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${fmtNum(bytes / 1024, 1)} KB`;
  return `${fmtNum(bytes / 1024 / 1024, 1)} MB`;
}

export function createLogPanel(app) {
  const startButton = $('log-start');
  const stopButton = $('log-stop');
  const stateLine = $('log-state');
  // The state is announced; the row count, which grows with every row, is not.
  const stateText = $('log-state-text');
  const rowsText = $('log-rows');
  const pathLine = $('log-path');
  const filesList = $('log-files');
  const filesRefresh = $('log-files-refresh');
  let shownFiles = '';
  let lastPath = null;

  async function loadFiles() {
    try {
      const files = await get('/api/log/files');
      state.logFiles = Array.isArray(files) ? files : [];
      changed();
    } catch (err) {
      notifyError(err);
    }
  }

  for (const [button, path] of [[startButton, '/api/log/start'], [stopButton, '/api/log/stop']]) {
    button.addEventListener('click', () =>
      withBusy(button, async () => {
        try {
          const status = await post(path);
          if (status.is_logging && !state.logging.is_logging) state.loggingSince = Date.now();
          state.logging = status;
          changed();
          await loadFiles();
        } catch (err) {
          notifyError(err);
        }
        // A row written just before the stop can still be announced after its answer.
        setTimeout(app.refreshLogs, 600);
      }));
  }
  filesRefresh.addEventListener('click', () => withBusy(filesRefresh, loadFiles));

  function drawFiles(files, current) {
    const key = JSON.stringify(files) + current;
    if (key === shownFiles) return;
    shownFiles = key;
    if (!files.length) {
      filesList.replaceChildren(h('li', { class: 'empty' }, 'No log file yet'));
      return;
    }
    filesList.replaceChildren(...files.map((f) =>
      h('li', { dataset: { current: String(!!current && current.endsWith(f.name)) } },
        h('a', { href: `/api/log/files/${encodeURIComponent(f.name)}`, download: f.name, class: 'mono' }, f.name),
        h('span', { class: 'hint' }, ` ${sizeText(f.size_bytes)} \u00b7 ${(f.modified_at ?? '').replace('T', ' ').slice(0, 19)}`))));
  }

  return {
    render(s) {
      const log = s.logging;
      const on = log.is_logging === true;
      enable(startButton, !on);
      enable(stopButton, on);
      enable(filesRefresh, true);
      const since = Math.max(s.lastRowAt, s.loggingSince);
      const quiet = on && since > 0 && isStale({ at: since }, s.intervals.text);
      stateLine.dataset.state = on ? (quiet ? 'quiet' : 'on') : 'off';
      setText(stateText, on ? quiet ? `Logging \u2014 no row since ${clock(since)}` : 'Logging' : 'Off');
      const count = log.record_count ?? 0;
      const rows = `${count} ${count === 1 ? 'row' : 'rows'}`;
      setText(rowsText, on ? ` \u00b7 ${rows}` : log.file_path ? ` \u00b7 ${rows} in the last file` : '');
      setText(pathLine, log.file_path ?? '\u2014');
      if (log.file_path !== lastPath) {
        lastPath = log.file_path;
        if (app.live.isOpen) loadFiles();
      }
      drawFiles(s.logFiles, on ? log.file_path : '');
    },
  };
}
