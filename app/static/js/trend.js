// One chart for every link: water cut and temperatures of the text link, the Modbus reading and
// the HART variables, as series on one time axis (page-local time). A time window, pause,
// series on and off, reboot gaps as breaks in the line, and export of what is shown as CSV and
// PNG. Below it, the cross-check: the same quantity from every link that is live, and the
// spread between them.
import { $, clockMs, download, fmtNum, h, setText } from './dom.js';
import { isStale, toolTime } from './store.js';
import { isReading } from './hartframe.js';

const MAX_ROWS = 12000;
const DRAW_EVERY_MS = 500;

// Each series: the link it comes from, what it shows and how it is drawn.
const SERIES = [
  { key: 'text_water', link: 'text', label: 'Water cut % (text)', scale: '%', color: '--s1', decimals: 3 },
  { key: 'text_temp', link: 'text', label: 'Process temp \u00b0C (text)', scale: '\u00b0C', color: '--s2', decimals: 2 },
  { key: 'modbus_water', link: 'modbus', label: 'Water cut % (Modbus)', scale: '%', color: '--s3', decimals: 3, dash: [6, 3] },
  { key: 'modbus_temp', link: 'modbus', label: 'Process temp \u00b0C (Modbus)', scale: '\u00b0C', color: '--s4', decimals: 2, dash: [6, 3] },
  { key: 'hart_pv', link: 'hart', label: 'HART PV', scale: 'hart', color: '--s5', decimals: 4, dash: [2, 3] },
  { key: 'hart_sv', link: 'hart', label: 'HART SV', scale: 'hart', color: '--s6', decimals: 4, dash: [2, 3] },
];
const TEXT_COLUMN = SERIES.findIndex((s) => s.link === 'text');

const finite = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const css = (name, fallback) => getComputedStyle(document.documentElement).getPropertyValue(name).trim() || fallback;

const pad = (n) => String(n).padStart(2, '0');
// Axis labels in 24-hour time; the date is added when the axis spans days.
function timeLabels(u, splits) {
  const span = splits.length > 1 ? splits[splits.length - 1] - splits[0] : 0;
  return splits.map((v) => {
    const d = new Date(v * 1000);
    const hm = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
    if (span > 86400) return `${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${hm}`;
    return span > 600 ? hm : `${hm}:${pad(d.getSeconds())}`;
  });
}

const emptyRows = () => ({ xs: [], cols: SERIES.map(() => []) });

// The rows of two column stores, each in time order, as one store in time order.
function mergeRows(a, b) {
  const out = emptyRows();
  let i = 0;
  let j = 0;
  while (i < a.xs.length || j < b.xs.length) {
    const [from, r] = j >= b.xs.length || (i < a.xs.length && a.xs[i] <= b.xs[j]) ? [a, i++] : [b, j++];
    out.xs.push(from.xs[r]);
    from.cols.forEach((c, k) => out.cols[k].push(c[r]));
  }
  return out;
}

// HART variables go on the scale of their unit when it is one of the other links' units.
const hartScale = (unit) => (unit === '%' || unit === '\u00b0C' ? unit : 'hart');

export function createTrend() {
  const container = $('chart');
  const toggles = $('series-toggles');
  const cross = $('crosscheck');
  const pauseButton = $('chart-pause');
  const windowButtons = [...document.querySelectorAll('[data-window]')];

  // Column store: xs in seconds, in time order, one array per series; undefined where a row
  // belongs to another link (spanned), null for a gap (reboot, non-finite value).
  let { xs, cols } = emptyRows();
  const counts = { text: 0, modbus: 0, hart: 0 };
  let lastCounter = null;
  let hartUnits = { pv: '', sv: '' };
  let windowSec = Number(localStorage.getItem('qv.chart.window') ?? 600);
  let paused = false;
  const shown = SERIES.map((s) => localStorage.getItem(`qv.chart.hide.${s.key}`) !== '1');
  let plot = null;
  let drawTimer = null;
  let dirty = true;

  function rowsChanged() {
    if (xs.length > MAX_ROWS + 1000) {
      xs = xs.slice(-MAX_ROWS);
      cols = cols.map((c) => c.slice(-MAX_ROWS));
    }
    dirty = true;
    schedule();
  }

  function addRow(t, values) {
    const last = xs[xs.length - 1];
    // uPlot needs rising x values; a clock set back must not fold the line onto itself.
    const x = last !== undefined && t <= last ? last + 0.001 : t;
    xs.push(x);
    for (let i = 0; i < SERIES.length; i++) cols[i].push(values[SERIES[i].key]);
    rowsChanged();
  }

  function textValues(m, gap) {
    return gap
      ? { text_water: null, text_temp: null }
      : { text_water: finite(m.water_cut_pct), text_temp: finite(m.process_temp_c) };
  }

  function pushText(m) {
    const t = toolTime(m.received_at) / 1000;
    // The analyzer's counter starting again means it restarted: the line breaks there.
    if (lastCounter !== null && typeof m.timestamp_ms === 'number' && m.timestamp_ms < lastCounter) addRow(t - 0.0005, textValues(m, true));
    if (typeof m.timestamp_ms === 'number') lastCounter = m.timestamp_ms;
    addRow(t, textValues(m, false));
    counts.text += 1;
  }

  function build() {
    if (!window.uPlot) {
      container.textContent = 'The chart library is missing (build the tool to copy it into static/vendor).';
      container.classList.add('chart-missing');
      return;
    }
    plot?.destroy();
    const grid = { stroke: css('--grid', '#e3e7ec'), width: 1 };
    const axisColor = css('--muted', '#5b6675');
    const series = [{ label: 'Time' }];
    for (let i = 0; i < SERIES.length; i++) {
      const def = SERIES[i];
      const unit = def.key === 'hart_pv' ? hartUnits.pv : def.key === 'hart_sv' ? hartUnits.sv : '';
      series.push({
        spanGaps: false,
        label: def.link === 'hart' ? `${def.label}${unit ? ` ${unit}` : ''}` : def.label,
        scale: def.link === 'hart' ? hartScale(unit) : def.scale,
        stroke: css(def.color, '#1f6fd1'),
        width: 2,
        dash: def.dash,
        show: shown[i],
        value: (u, v) => fmtNum(v, def.decimals),
      });
    }
    const opts = {
      width: Math.max(200, container.clientWidth),
      height: Math.max(200, container.clientHeight),
      cursor: { drag: { x: true, y: false } },
      legend: { show: false },
      scales: { x: { time: true } },
      series,
      axes: [
        { stroke: axisColor, grid, ticks: grid, space: 70, values: timeLabels },
        { scale: '%', label: 'Water cut %', stroke: axisColor, grid, ticks: grid, size: 56 },
        { scale: '\u00b0C', label: 'Temperature \u00b0C', side: 1, stroke: axisColor, grid: { show: false }, ticks: grid, size: 56 },
      ],
    };
    plot = new window.uPlot(opts, [xs, ...cols], container);
    dirty = true;
    draw();
  }

  function draw() {
    clearTimeout(drawTimer);
    drawTimer = null;
    container.dataset.points = String(xs.length);
    for (const link of Object.keys(counts)) container.dataset[link] = String(counts[link]);
    if (!plot || paused || !dirty) return;
    dirty = false;
    // One redraw for the data and the window together.
    plot.batch(() => {
      plot.setData([xs, ...cols], windowSec === 0);
      if (windowSec !== 0) {
        const now = Date.now() / 1000;
        const max = Math.max(now, xs[xs.length - 1] ?? now);
        plot.setScale('x', { min: max - windowSec, max });
      }
    });
  }

  function schedule() {
    if (drawTimer === null) drawTimer = setTimeout(draw, DRAW_EVERY_MS);
  }

  function drawToggles() {
    toggles.replaceChildren(...SERIES.map((def, i) => {
      const button = h('button', { type: 'button', class: 'series-toggle', 'aria-pressed': String(shown[i]), dataset: { link: def.link } },
        h('span', { class: 'swatch', style: `background:${css(def.color, '#888')}`, 'aria-hidden': 'true' }), def.label);
      button.addEventListener('click', () => {
        shown[i] = !shown[i];
        button.setAttribute('aria-pressed', String(shown[i]));
        localStorage.setItem(`qv.chart.hide.${def.key}`, shown[i] ? '0' : '1');
        plot?.setSeries(i + 1, { show: shown[i] });
      });
      return button;
    }));
  }

  // The rows in the window and the series that are on.
  function visibleRows() {
    const from = windowSec === 0 ? -Infinity : Date.now() / 1000 - windowSec;
    const on = SERIES.map((s, i) => i).filter((i) => shown[i]);
    const rows = [];
    for (let r = 0; r < xs.length; r++) {
      if (xs[r] < from) continue;
      const values = on.map((i) => cols[i][r]);
      if (values.every((v) => v === undefined)) continue;
      rows.push([xs[r], values]);
    }
    return { on, rows };
  }

  function exportCsv() {
    const { on, rows } = visibleRows();
    const head = ['time', ...on.map((i) => plot?.series[i + 1].label ?? SERIES[i].label)];
    const quote = (t) => (/[",\n]/.test(t) ? `"${t.replace(/"/g, '""')}"` : t);
    const lines = [head.map(quote).join(',')];
    for (const [x, values] of rows) {
      const d = new Date(x * 1000);
      const iso = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}T${clockMs(x * 1000)}`;
      lines.push([iso, ...values.map((v) => (v === null || v === undefined ? '' : String(v)))].join(','));
    }
    download(`qv270k_chart_${Date.now()}.csv`, `${lines.join('\r\n')}\r\n`, 'text/csv');
  }

  // The chart as shown, under a legend of the series drawn in it, so that the picture reads on
  // its own. The legend wraps across the chart's width.
  function exportPng() {
    if (!plot) return;
    const source = plot.ctx.canvas;
    const ratio = source.width / Math.max(1, plot.width);
    const font = `${13 * ratio}px system-ui, sans-serif`;
    const [edge, sample, gap, spacing, row] = [10, 24, 6, 18, 22].map((v) => v * ratio);
    const drawn = SERIES.map((def, i) => ({ def, label: plot.series[i + 1].label }))
      .filter(({ def }, i) => shown[i] && counts[def.link] > 0);
    const measure = document.createElement('canvas').getContext('2d');
    measure.font = font;
    const items = [];
    let [x, y] = [edge, edge];
    for (const entry of drawn) {
      const width = sample + gap + measure.measureText(entry.label).width;
      if (x > edge && x + width > source.width - edge) [x, y] = [edge, y + row];
      items.push({ ...entry, x, y });
      x += width + spacing;
    }
    const top = items.length ? y + row + edge : 0;

    const canvas = document.createElement('canvas');
    canvas.width = source.width;
    canvas.height = source.height + top;
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = css('--card', '#ffffff');
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.font = font;
    ctx.textBaseline = 'middle';
    for (const { def, label, x: left, y: at } of items) {
      const mid = at + row / 2;
      ctx.strokeStyle = css(def.color, '#1f6fd1');
      ctx.lineWidth = 2 * ratio;
      ctx.setLineDash((def.dash ?? []).map((d) => d * ratio));
      ctx.beginPath();
      ctx.moveTo(left, mid);
      ctx.lineTo(left + sample, mid);
      ctx.stroke();
      ctx.fillStyle = css('--text', '#1b2430');
      ctx.fillText(label, left + sample + gap, mid);
    }
    ctx.drawImage(source, 0, top);
    canvas.toBlob((blob) => download(`qv270k_chart_${Date.now()}.png`, blob));
  }

  function showWindow() {
    for (const b of windowButtons) b.setAttribute('aria-pressed', String(Number(b.dataset.window) === windowSec));
  }
  for (const b of windowButtons) {
    b.addEventListener('click', () => {
      windowSec = Number(b.dataset.window);
      localStorage.setItem('qv.chart.window', String(windowSec));
      showWindow();
      dirty = true;
      draw();
    });
  }
  pauseButton.addEventListener('click', () => {
    paused = !paused;
    pauseButton.setAttribute('aria-pressed', String(paused));
    setText(pauseButton, paused ? 'Resume' : 'Pause');
    container.dataset.paused = String(paused);
    dirty = true;
    draw();
  });
  $('chart-csv').addEventListener('click', exportCsv);
  $('chart-png').addEventListener('click', exportPng);
  showWindow();
  drawToggles();

  // Sized by the layout: the chart fills its box.
  let lastSize = '';
  new ResizeObserver(() => {
    const width = Math.max(200, Math.floor(container.clientWidth));
    const height = Math.max(200, Math.floor(container.clientHeight));
    const size = `${width}x${height}`;
    if (size === lastSize) return;
    lastSize = size;
    plot?.setSize({ width, height });
  }).observe(container);
  window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
    drawToggles();
    build();
  });

  // The cross-check: each quantity from every link whose value is fresh.
  function crossCheck(s) {
    const hv = s.hartData?.value;
    const rows = [
      ['Water cut', '%', 3, [
        ['text', s.latest, s.intervals.text, (m) => m.water_cut_pct],
        ['Modbus', s.modbusLatest, s.intervals.modbus, (m) => m.water_cut_pct],
        ['HART PV', s.hartData, s.intervals.hart, () => (hv?.pv?.unit === '%' ? hv.pv.value : undefined)],
      ]],
      ['Process temp', '\u00b0C', 2, [
        ['text', s.latest, s.intervals.text, (m) => m.process_temp_c],
        ['Modbus', s.modbusLatest, s.intervals.modbus, (m) => m.process_temp_c],
        ['HART SV', s.hartData, s.intervals.hart, () => (hv?.sv?.unit === '\u00b0C' ? hv.sv.value : undefined)],
      ]],
    ];
    const lines = [];
    let key = '';
    for (const [name, unit, decimals, sources] of rows) {
      const live = sources
        .filter(([, entry, interval]) => entry && !isStale(entry, interval))
        .map(([label, entry, , pick]) => [label, finite(pick(entry.value))])
        .filter(([, v]) => v !== null);
      if (live.length < 2) continue;
      const values = live.map(([, v]) => v);
      const spread = Math.max(...values) - Math.min(...values);
      const shown = live.map(([label, v]) => `${label} ${fmtNum(v, decimals)} ${unit}`).join(' \u00b7 ');
      key += `${name}${shown}|`;
      lines.push(h('div', { class: 'cross-line' },
        h('strong', {}, `${name}: `),
        shown,
        h('span', { class: 'cross-diff' }, ` \u2014 difference ${fmtNum(spread, decimals)} ${unit}`)));
    }
    return { key, lines };
  }
  let crossKey = null;

  requestAnimationFrame(build);

  return {
    setHistory(history) {
      // The history holds the text link's measurements alone: the other links' rows stay.
      const kept = xs.flatMap((x, r) => (cols[TEXT_COLUMN][r] === undefined ? [r] : []));
      const others = { xs: kept.map((r) => xs[r]), cols: cols.map((c) => kept.map((r) => c[r])) };
      ({ xs, cols } = emptyRows());
      counts.text = 0;
      lastCounter = null;
      for (const m of history) pushText(m);
      ({ xs, cols } = mergeRows({ xs, cols }, others));
      rowsChanged();
      draw(); // at once: the state read again is there to see
    },
    addText(m) {
      pushText(m);
    },
    addModbus(m) {
      addRow(toolTime(m.received_at) / 1000, { modbus_water: finite(m.water_cut_pct), modbus_temp: finite(m.process_temp_c) });
      counts.modbus += 1;
    },
    // The HART data after every frame, `previous` those before them (null for none). They come
    // also after a frame that left PV and SV as they were, and do not say which command they
    // followed (only the transaction log does): a variable whose value or unit changed is taken
    // as read, so a reading of the very same value adds no point.
    addHart(d, previous) {
      const reading = (key) => {
        const v = d[key];
        const was = previous?.[key];
        if (!isReading(v) || (was && v.value === was.value && v.unit === was.unit)) return undefined;
        return finite(v.value);
      };
      const values = { hart_pv: reading('pv'), hart_sv: reading('sv') };
      if (values.hart_pv === undefined && values.hart_sv === undefined) return;
      const units = { pv: d.pv?.unit ?? '', sv: d.sv?.unit ?? '' };
      if (units.pv !== hartUnits.pv || units.sv !== hartUnits.sv) {
        hartUnits = units;
        if (plot) build();
      }
      addRow(Date.now() / 1000, values);
      counts.hart += 1;
    },
    render(s) {
      if (windowSec !== 0 && !paused) {
        dirty = true; // the window moves on with the clock
        schedule();
      }
      const { key, lines } = crossCheck(s);
      if (key !== crossKey) {
        crossKey = key;
        cross.replaceChildren(...(lines.length ? lines : [h('div', { class: 'empty' }, 'Cross-check: shown when more than one link delivers the same quantity.')]));
      }
    },
  };
}
