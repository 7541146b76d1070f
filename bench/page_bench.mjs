// The page in Chromium as the user meets it: the time from the answer to the first render, the
// page's weight (the page and every asset it loads), and, with three links' series arriving at
// 10 measurements per second each on top of 3000 points already on the chart, the long tasks
// and how busy the main thread is. The real tool serves the page and its routes; the live
// channel is played by the benchmark, so the rate is exact.
//
//   QV_TOOL=build/.../qv270k node bench/page_bench.mjs [seconds]     (needs port 8200 free)
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { BASE, findChromium, startTool } from '../tests/browser/support.mjs';

const SECONDS = Number(process.argv[2] ?? 20);
const RATE = 10; // measurements per second and link
const PRELOAD = 1000; // per link: 3000 points on the chart before the measured run

const iso = (ms) => {
  const d = new Date(ms);
  const p = (n, w = 2) => String(n).padStart(w, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}000`;
};
const wave = (i, base, swing) => base + swing * Math.sin(i / 40);
// One figure for bench/run's table, in the form bench/figure.hpp writes: name, value, unit, goal ('<', '>=' or '-')
// and bound.
const figure = (name, value, unit, goal = '-', bound = 0) => console.log(`FIGURE|${name}|${value}|${unit}|${goal}|${bound}`);

function messages(i, at) {
  return [
    { type: 'log_status', is_logging: true, record_count: i, file_path: '/tmp/qv270k_log_bench.csv' },
    { type: 'measurement', received_at: iso(at), timestamp_ms: i * 100, capacitance_pf: 101.5, water_cut_pct: wave(i, 30, 5), process_temp_c: wave(i, 40, 2), board_temp_c: 35.5, current_ma: 8.1, voltage_out: 2.5, status: 'ok' },
    { type: 'modbus_measurement', received_at: iso(at), water_cut_pct: wave(i, 30.02, 5), process_temp_c: wave(i, 40.1, 2), capacitance_pf: 101.5, dielectric: 3.1, device_online: true, water_detected: false, temp_valid: true, cap_valid: true },
    { type: 'hart_data', manufacturer_id: 17, device_type: 34, device_id: 1, pv: { value: wave(i, 29.98, 5), unit: '%' }, sv: { value: wave(i, 39.9, 2), unit: '\u00b0C' }, tv: { value: 101.5, unit: 'pF' }, qv: { value: 3.1, unit: 'none' }, loop_current_ma: 8.8, percent_range: 30, tag: 'QV270K', descriptor: '', message: '', calibration: { water_pf: 150, oil_pf: 80, water_temp: 25, oil_temp: 25 }, diagnostics: { sensor_status: 0, error_code: 0, warning_code: 0, sensor_voltage: 3.3, sensor_temp: 36.2, measurement_count: i } },
  ];
}

const home = await mkdtemp(path.join(os.tmpdir(), 'qv-page-bench-'));
const tool = await startTool(home);
const browser = await chromium.launch({ executablePath: findChromium() });
try {
  const context = await browser.newContext({ viewport: { width: 1366, height: 900 } });
  const page = await context.newPage();
  let socket = null;
  await page.routeWebSocket(/\/ws$/, (ws) => {
    socket = ws;
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push(e.duration);
    }).observe({ type: 'longtask', buffered: true });
  });

  await page.goto(`${BASE}/`);
  await page.locator('#live[data-state="open"]').waitFor();
  const render = await page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const paint = performance.getEntriesByName('first-contentful-paint')[0];
    const bytes = [nav, ...performance.getEntriesByType('resource')].reduce((n, e) => n + (e.decodedBodySize || 0), 0);
    return { firstRender: paint ? paint.startTime - nav.responseEnd : NaN, bytes, resources: performance.getEntriesByType('resource').length + 1 };
  });

  // 3000 points on the chart, then the steady rate.
  const start = Date.now() - PRELOAD * (1000 / RATE);
  for (let i = 0; i < PRELOAD; i++) for (const m of messages(i, start + i * (1000 / RATE))) socket.send(JSON.stringify(m));
  await page.waitForFunction((n) => Number(document.querySelector('#chart').dataset.points) >= n, 3 * PRELOAD);
  await page.waitForTimeout(1000);

  await page.evaluate(() => {
    window.__longTasks = [];
  });
  const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const before = await metric();
  const t0 = Date.now();
  let i = PRELOAD;
  const timer = setInterval(() => {
    for (const m of messages(i, Date.now())) socket.send(JSON.stringify(m));
    i += 1;
  }, 1000 / RATE);
  await new Promise((resolve) => setTimeout(resolve, SECONDS * 1000));
  clearInterval(timer);
  const after = await metric();
  const wall = (Date.now() - t0) / 1000;
  const longTasks = await page.evaluate(() => window.__longTasks);
  const points = Number(await page.locator('#chart').getAttribute('data-points'));

  const busy = (after.TaskDuration - before.TaskDuration) / wall;
  console.log(`first render after the answer: ${render.firstRender.toFixed(0)} ms`);
  console.log(`page weight: ${(render.bytes / 1024).toFixed(1)} KB in ${render.resources} files`);
  console.log(`steady run: ${wall.toFixed(1)} s, ${RATE}/s on each of 3 links, ${points} points on the chart at the end`);
  console.log(`main thread busy: ${(busy * 100).toFixed(1)} %`);
  console.log(`long tasks (> 50 ms): ${longTasks.length}${longTasks.length ? `, longest ${Math.max(...longTasks).toFixed(0)} ms` : ''}`);
  figure('first render after the answer', render.firstRender.toFixed(0), 'ms', '<', 300);
  figure('weight with its assets', (render.bytes / 1024).toFixed(1), 'KB', '<', 250);
  figure('points on the chart at the end of the run', points, 'points', '>=', 3 * PRELOAD);
  figure('long tasks (> 50 ms) at 10/s on 3 links', longTasks.length, 'tasks', '<', 1);
  figure('main thread busy at 10/s on 3 links', (busy * 100).toFixed(1), '%', '<', 15);
} finally {
  await browser.close();
  await tool.stop();
  await rm(home, { recursive: true, force: true });
}
