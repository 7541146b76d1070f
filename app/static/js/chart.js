// Trend of water cut and process temperature over the measurement history, drawn with uPlot.
// The x axis is the tool's own wall-clock time (received_at carries no zone), so times are read
// as if they were UTC and shown in UTC: the chart shows the same clock as the tool, whatever the
// time zone of the browser.

export const MAX_POINTS = 1000;

// 'YYYY-MM-DDTHH:MM:SS[.ffffff]' -> seconds; null when the text is not such a time.
export function wallSeconds(text) {
  const m = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,6}))?$/.exec(text ?? '');
  if (!m) return null;
  const whole = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) / 1000;
  return whole + (m[7] ? Number(`0.${m[7]}`) : 0);
}

const finiteOrNull = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

const pad = (n) => String(n).padStart(2, '0');

// Axis labels in 24-hour wall-clock time; the date is added when the chart spans days.
function timeLabels(u, splits) {
  const span = splits.length > 1 ? splits[splits.length - 1] - splits[0] : 0;
  return splits.map((v) => {
    const d = new Date(v * 1000);
    const hms = `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
    return span > 86400 ? `${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${hms.slice(0, 5)}` : hms;
  });
}

function cssVar(name, fallback) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || fallback;
}

export class TrendChart {
  constructor(container) {
    this.container = container;
    this.xs = [];
    this.water = [];
    this.temp = [];
    this.plot = null;
    this.ready = this.load();
  }

  get points() {
    return this.xs.length;
  }

  async load() {
    let uPlot;
    try {
      uPlot = (await import('../vendor/uPlot.esm.js')).default;
    } catch {
      this.container.textContent = 'The chart library is missing (build the tool to copy it into static/vendor).';
      this.container.classList.add('chart-missing');
      return;
    }
    const grid = { stroke: cssVar('--grid', '#e3e7ec'), width: 1 };
    const axisColor = cssVar('--muted', '#5b6675');
    const waterColor = cssVar('--series-water', '#1f6fd1');
    const tempColor = cssVar('--series-temp', '#d9730d');
    const opts = {
      width: Math.max(200, this.container.clientWidth),
      height: 230,
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1000), 'Etc/UTC'),
      cursor: { drag: { x: true, y: false } },
      legend: { live: true },
      scales: { x: { time: true }, pct: { auto: true }, degc: { auto: true } },
      series: [
        { label: 'Time', value: '{YYYY}-{MM}-{DD} {HH}:{mm}:{ss}' },
        {
          label: 'Water cut %',
          scale: 'pct',
          stroke: waterColor,
          width: 2,
          value: (u, v) => (v === null || v === undefined ? '\u2014' : v.toFixed(3)),
        },
        {
          label: 'Process temp \u00b0C',
          scale: 'degc',
          stroke: tempColor,
          width: 2,
          value: (u, v) => (v === null || v === undefined ? '\u2014' : v.toFixed(2)),
        },
      ],
      axes: [
        { stroke: axisColor, grid, ticks: grid, values: timeLabels, space: 70 },
        { scale: 'pct', label: 'Water cut %', stroke: waterColor, grid, ticks: grid, size: 56 },
        { scale: 'degc', label: 'Process temp \u00b0C', side: 1, stroke: tempColor, grid: { show: false }, ticks: grid, size: 56 },
      ],
    };
    this.plot = new uPlot(opts, [this.xs, this.water, this.temp], this.container);
    new ResizeObserver(() => {
      const width = Math.max(200, this.container.clientWidth);
      if (this.plot && Math.abs(this.plot.width - width) > 1) this.plot.setSize({ width, height: 230 });
    }).observe(this.container);
  }

  draw() {
    this.container.dataset.points = String(this.xs.length);
    if (this.plot) this.plot.setData([this.xs, this.water, this.temp]);
  }

  push(measurement) {
    let x = wallSeconds(measurement.received_at);
    if (x === null) return;
    // uPlot needs rising x values; a clock set back must not fold the line onto itself.
    const last = this.xs[this.xs.length - 1];
    if (last !== undefined && x <= last) x = last + 0.001;
    this.xs.push(x);
    this.water.push(finiteOrNull(measurement.water_cut_pct));
    this.temp.push(finiteOrNull(measurement.process_temp_c));
    if (this.xs.length > MAX_POINTS) {
      const drop = this.xs.length - MAX_POINTS;
      this.xs.splice(0, drop);
      this.water.splice(0, drop);
      this.temp.splice(0, drop);
    }
  }

  setHistory(measurements) {
    this.xs = [];
    this.water = [];
    this.temp = [];
    for (const m of measurements.slice(-MAX_POINTS)) this.push(m);
    this.draw();
  }

  append(measurement) {
    this.push(measurement);
    this.draw();
  }
}
