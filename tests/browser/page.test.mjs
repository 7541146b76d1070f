// The page in Chromium against the real tool and stand-in analyzers on pseudo-terminals. The
// steps build on each other (connect, stream, command, second page, Modbus, disconnect), so
// they run in order in one tool process.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { BASE, eventually, findChromium, getJson, startAnalyzer, startTool } from './support.mjs';

const DASH = '\u2014';
const WAIT = 15000;

let home;
let analyzer;
let modbusAnalyzer;
let tool;
let browser;
let page;
let second;
const pageErrors = [];

// Each page gets a browser context of its own: a page behind another in the same window counts
// as hidden, and Chromium slows its timers and frames.
async function openPage() {
  const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
  const p = await context.newPage();
  p.setDefaultTimeout(WAIT);
  p.on('pageerror', (err) => pageErrors.push(err.message));
  // Refused connections are expected while the tool restarts; any other console error is not.
  p.on('console', (msg) => {
    if (msg.type() === 'error' && !/ERR_CONNECTION_REFUSED|WebSocket connection to/.test(msg.text())) pageErrors.push(msg.text());
  });
  await p.goto(`${BASE}/`);
  return p;
}

const liveOpen = (p) => p.locator('#live[data-state="open"]').waitFor();

const text = (p, selector) => p.locator(selector).first().textContent();
const field = (p, root, name) => text(p, `${root} [data-field="${name}"]`);
const chartPoints = async (p) => Number(await p.locator('#chart').getAttribute('data-points'));

async function waitText(p, selector, expected) {
  await p.waitForFunction(
    ([sel, want]) => {
      const el = document.querySelector(sel);
      if (!el) return false;
      return want.startsWith('/') ? new RegExp(want.slice(1, -1)).test(el.textContent) : el.textContent === want;
    },
    [selector, expected instanceof RegExp ? `/${expected.source}/` : expected],
  );
}

async function choosePath(p, selectId, device) {
  await p.selectOption(`#${selectId}`, '__custom__');
  await p.fill(`#${selectId}-custom`, device);
}

async function connectPrimary(p, device, mode) {
  await choosePath(p, 'primary-port', device);
  await p.selectOption('#primary-mode', mode);
  await p.click('#primary-connect');
}

async function sendCommand(p, command) {
  await p.fill('#terminal-input', command);
  await p.press('#terminal-input', 'Enter');
}

// The steps build on each other: after the first failure the rest are skipped, naming it.
let failedStep = null;
function step(name, fn) {
  test(name, async (t) => {
    if (failedStep) {
      t.skip(`not run: "${failedStep}" failed`);
      return;
    }
    try {
      await fn(t);
    } catch (err) {
      failedStep = name;
      throw err;
    }
  });
}

const terminalLines = (p, kind) =>
  p.locator(`#terminal-log .t-${kind} .t-text`).allTextContents();

describe('the page', () => {
  before(async () => {
    home = await mkdtemp(path.join(os.tmpdir(), 'qv-browser-'));
    analyzer = await startAnalyzer();
    modbusAnalyzer = await startAnalyzer(['--modbus']);
    tool = await startTool(home);
    browser = await chromium.launch({ executablePath: findChromium() });
    page = await openPage();
  });

  after(async () => {
    await browser?.close();
    await tool?.stop();
    await analyzer?.stop();
    await modbusAnalyzer?.stop();
    if (home) await rm(home, { recursive: true, force: true });
  });

  step('loads with its title, an open live channel and the port listing', async () => {
    await liveOpen(page);
    assert.equal(await page.title(), 'QV-270-K Tool');
    assert.equal(await text(page, 'h1'), 'QV-270-K Tool');
    assert.equal(await text(page, '#live-text'), 'Live');
    const ports = await getJson('/api/ports');
    await page.waitForFunction((n) => document.querySelectorAll('#primary-port option').length === n, ports.length + 1);
    const values = await page.locator('#primary-port option').evaluateAll((os) => os.map((o) => o.value));
    assert.deepEqual(values, [...ports.map((p) => p.device), '__custom__']);
    assert.equal(await text(page, '#primary-state'), 'Disconnected');
    assert.equal(await field(page, '#device-info', 'product_name'), DASH);
  });

  step('connects in usb mode to a typed path and shows the identity', async () => {
    await connectPrimary(page, analyzer.path, 'usb');
    await waitText(page, '#primary-state', `Connected \u00b7 USB \u00b7 ${analyzer.path}`);
    await waitText(page, '#device-info [data-field="product_name"]', 'QV-270-K');
    assert.equal(await field(page, '#device-info', 'version'), '2.4.1');
    assert.equal(await field(page, '#device-info', 'git_hash'), '9f3c2ab');
    assert.equal(await field(page, '#device-info', 'build_date'), '2025-01-15 10:20:30');
    assert.equal(await field(page, '#device-info', 'uid'), '0042-ABCD-77');
    // The connect's "log stop" answer and the identity query are in the terminal.
    assert.ok((await terminalLines(page, 'rx')).includes('Logging stopped'));
    assert.ok((await terminalLines(page, 'tx')).includes('version'));
    assert.equal(await text(page, '#badge-primary'), `Primary: USB \u00b7 ${analyzer.path}`);
  });

  step('streaming shows every field of the latest measurement and grows the chart', async () => {
    await page.fill('#stream-interval', '1');
    await page.click('#stream-start');
    await waitText(page, '#stream-state', 'Streaming');
    await page.waitForFunction(() => Number(document.querySelector('#chart').dataset.points) >= 3);
    const grown = await chartPoints(page);
    await page.waitForFunction((n) => Number(document.querySelector('#chart').dataset.points) > n, grown);

    await page.click('#stream-stop');
    await waitText(page, '#stream-state', 'Stopped');
    // Once the last answer is in, the page shows exactly what the tool holds.
    const state = await eventually('the page to show the tool\'s latest measurement', async () => {
      const s = await getJson('/api/state');
      const shown = await field(page, '#latest', 'timestamp_ms');
      const points = await chartPoints(page);
      return shown === String(s.latest.timestamp_ms) && points === s.measurement_count ? s : null;
    });
    const m = state.latest;
    assert.equal(await field(page, '#latest', 'water_cut_pct'), m.water_cut_pct.toFixed(3));
    assert.equal(await field(page, '#latest', 'process_temp_c'), m.process_temp_c.toFixed(2));
    assert.equal(await field(page, '#latest', 'capacitance_pf'), m.capacitance_pf.toFixed(3));
    assert.equal(await field(page, '#latest', 'board_temp_c'), '35.50');
    assert.equal(await field(page, '#latest', 'current_ma'), m.current_ma.toFixed(3));
    assert.equal(await field(page, '#latest', 'voltage_out'), '2.500');
    assert.match(await field(page, '#latest', 'status'), /^\d+\.\d% of range$/);
    assert.equal(await field(page, '#latest', 'status'), m.status);
    const at = m.received_at.replace('T', ' ');
    assert.equal(await field(page, '#latest', 'received_at'), `${at.slice(0, 19)}.${(at.slice(20) || '').padEnd(3, '0').slice(0, 3)}`);
    assert.equal(await text(page, '#measurement-count'), String(state.measurement_count));
  });

  step('a terminal command goes over the live channel and its answer shows as plain text', async () => {
    const sent = [];
    page.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(f.payload)));
    // The page's socket is already open; watch it by reloading, which opens a fresh one.
    await page.reload();
    await liveOpen(page);
    await page.locator('#terminal-input:enabled').waitFor();

    const pongsBefore = (await terminalLines(page, 'rx')).filter((t) => t === 'pong').length;
    await sendCommand(page, 'ping');
    await page.waitForFunction(
      (n) => [...document.querySelectorAll('#terminal-log .t-rx .t-text')].filter((e) => e.textContent === 'pong').length > n,
      pongsBefore);
    assert.ok(sent.includes('cmd:ping'), `frames sent: ${JSON.stringify(sent)}`);
    assert.equal((await terminalLines(page, 'tx')).at(-1), 'ping');

    const html = '<b>not bold</b> & <img src=x onerror=alert(1)>';
    await sendCommand(page, 'html');
    await page.waitForFunction((t) => [...document.querySelectorAll('#terminal-log .t-rx .t-text')].some((e) => e.textContent === t), html);
    assert.equal(await page.locator('#terminal-log b, #terminal-log img').count(), 0);

    await sendCommand(page, 'multi');
    await page.waitForFunction(() => [...document.querySelectorAll('#terminal-log .t-rx .t-text')].some((e) => e.textContent === 'line one\nline two\nline three'));

    // Up and down walk the command history; down past the newest gives the empty line back.
    const input = page.locator('#terminal-input');
    await input.press('ArrowUp');
    assert.equal(await input.inputValue(), 'multi');
    await input.press('ArrowUp');
    await input.press('ArrowUp');
    assert.equal(await input.inputValue(), 'ping');
    await input.press('ArrowDown');
    assert.equal(await input.inputValue(), 'html');
    await input.press('ArrowDown');
    await input.press('ArrowDown');
    assert.equal(await input.inputValue(), '');
  });

  step('CSV logging shows its file and the records written', async () => {
    await page.click('#log-start');
    await waitText(page, '#log-state', 'Logging');
    const file = await text(page, '#log-path');
    assert.ok(file.startsWith(path.join(home, 'Documents', 'QV270K_Logs', 'qv270k_log_')), file);
    await page.click('#stream-start');
    await page.waitForFunction(() => Number(document.querySelector('#log-count').textContent) >= 2);
    await page.click('#stream-stop');
    await waitText(page, '#stream-state', 'Stopped');
    await page.click('#log-stop');
    await waitText(page, '#log-state', 'Off');
    assert.equal(await text(page, '#log-path'), file);
    const status = await getJson('/api/log/status');
    const rows = (await readFile(file, 'utf8')).trim().split('\n').length - 1;
    assert.equal(status.record_count, rows);
    await waitText(page, '#log-count', String(rows));
  });

  step('a second page shows the state and follows changes made in the first', async () => {
    second = await openPage();
    await liveOpen(second);
    await waitText(second, '#primary-state', `Connected \u00b7 USB \u00b7 ${analyzer.path}`);
    assert.equal(await field(second, '#device-info', 'product_name'), 'QV-270-K');
    assert.ok((await terminalLines(second, 'rx')).includes('pong'));
    const state = await getJson('/api/state');
    assert.equal(await chartPoints(second), state.measurement_count);
    assert.equal(await field(second, '#latest', 'timestamp_ms'), String(state.latest.timestamp_ms));

    await page.click('#stream-start');
    await waitText(second, '#stream-state', 'Streaming');
    await second.waitForFunction((n) => Number(document.querySelector('#chart').dataset.points) > n, state.measurement_count);

    const pongs = (await terminalLines(second, 'rx')).filter((t) => t === 'pong').length;
    await sendCommand(page, 'ping');
    await second.waitForFunction(
      (n) => [...document.querySelectorAll('#terminal-log .t-rx .t-text')].filter((e) => e.textContent === 'pong').length > n,
      pongs);

    await page.click('#stream-stop');
    await waitText(second, '#stream-state', 'Stopped');
  });

  step('a port that cannot be opened is reported on every page', async () => {
    const bad = path.join(home, 'no-such-tty');
    await connectPrimary(page, bad, 'usb');
    for (const p of [page, second]) {
      await p.locator('.toast-error', { hasText: `Failed to open ${bad}` }).first().waitFor();
      await p.locator('#terminal-log .t-error .t-text', { hasText: `Failed to open ${bad}` }).first().waitFor();
      await waitText(p, '#primary-state', 'Disconnected');
      assert.equal(await field(p, '#device-info', 'product_name'), DASH);
    }
    assert.equal(await page.locator('#terminal-input').isDisabled(), true);
  });

  step('the Modbus panel polls, reads, shows and writes the settings, and lists the exchanges', async () => {
    assert.equal(await page.locator('#modbus-read').isDisabled(), true);
    await connectPrimary(page, modbusAnalyzer.path, 'modbus');
    for (const p of [page, second]) await waitText(p, '#modbus-state', `Connected \u00b7 ${modbusAnalyzer.path}`);
    assert.equal(await page.locator('#terminal-input').isDisabled(), true);

    await page.click('#modbus-read');
    await waitText(page, '#modbus-result', 'Read: OK');
    assert.equal(await field(page, '#modbus-latest', 'water_cut_pct'), '23.500');
    assert.equal(await field(page, '#modbus-latest', 'process_temp_c'), '41.25');
    assert.equal(await field(page, '#modbus-latest', 'capacitance_pf'), '112.750');
    assert.equal(await field(page, '#modbus-latest', 'dielectric'), '3.1000');
    const coils = await page.locator('#modbus-coils [data-coil]').evaluateAll((cs) => cs.map((c) => `${c.dataset.coil}=${c.dataset.on}`));
    assert.deepEqual(coils, ['device_online=true', 'water_detected=false', 'temp_valid=true', 'cap_valid=true']);
    await page.locator('#modbus-tx tbody tr', { hasText: 'Read Coils' }).first().waitFor();
    assert.ok(await page.locator('#modbus-tx tbody tr', { hasText: 'Read Input Registers' }).count() >= 1);

    await page.click('#modbus-settings-read');
    for (const p of [page, second]) {
      await waitText(p, '#modbus-pv-range', '50.00');
      await waitText(p, '#modbus-pv-damping', '2.50');
    }
    // Above its range, the PV range is written as 100.
    await page.fill('#modbus-pv-range-value', '150');
    await page.click('#modbus-pv-range-write');
    await waitText(page, '#modbus-settings-result', 'PV range written');
    for (const p of [page, second]) await waitText(p, '#modbus-pv-range', '100.00');

    const before = await field(second, '#modbus-latest', 'received_at');
    await page.fill('#modbus-interval', '0.5');
    await page.click('#modbus-poll-start');
    await waitText(second, '#modbus-poll-state', 'Polling');
    await second.waitForFunction((t) => document.querySelector('#modbus-latest [data-field="received_at"]').textContent !== t, before);
    await page.click('#modbus-poll-stop');
    await waitText(second, '#modbus-poll-state', 'Not polling');
  });

  step('the HART panel reports a modem port that cannot be opened', async () => {
    const bad = path.join(home, 'no-such-modem');
    await choosePath(page, 'hart-port', bad);
    await page.click('#hart-connect');
    await page.locator('.toast-error', { hasText: `HART: Failed to open ${bad}` }).first().waitFor();
    await waitText(page, '#hart-state', 'Not connected');
    assert.equal(await page.locator('#hart-card button.cmd:enabled').count(), 0);
  });

  step('disconnecting shows on every page', async () => {
    await page.screenshot({ path: path.join(process.env.QV_SHOT_DIR ?? os.tmpdir(), 'page.png'), fullPage: true });
    await page.click('#primary-disconnect');
    for (const p of [page, second]) {
      await waitText(p, '#primary-state', 'Disconnected');
      await waitText(p, '#modbus-state', /^Not connected/);
      assert.equal(await text(p, '#badge-primary'), 'Primary: disconnected');
    }
  });

  step('the live channel comes back after the tool restarts, and the page reads the new state', async () => {
    await tool.stop();
    await page.locator('#live[data-state="offline"]').waitFor();
    assert.match(await text(page, '#live-text'), /^Offline \u00b7 retry in \d+ s$/);
    tool = await startTool(home);
    await page.locator('#live[data-state="open"]').waitFor({ timeout: 30000 });
    // A fresh tool holds no measurements and an empty terminal log.
    await page.waitForFunction(() => document.querySelector('#chart').dataset.points === '0');
    assert.equal(await page.locator('#terminal-log .t-line').count(), 0);
    assert.equal(await text(page, '#measurement-count'), '0');
  });

  test('the page raised no script errors', () => {
    assert.deepEqual(pageErrors, []);
  });
});
