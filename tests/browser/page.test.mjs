// The page in Chromium against the real tool in demo mode: its simulated analyzer answers on
// demo:text, demo:modbus and demo:hart, and POST /api/demo/command pulls its plugs. The steps
// build on each other (connect, stream, command, logging, a second page, losses, Modbus, HART,
// the tool stopped and started again), so they run in order in one tool process. Each step that
// shows something keeps a screenshot in QV_SHOT_DIR.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';
import { BASE, TOOL_PORT, eventually, findChromium, getJson, startTool } from './support.mjs';

const DASH = '\u2014';
const WAIT = 20000;
const SHOTS = process.env.QV_SHOT_DIR ?? os.tmpdir();
const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

const TEXT = 'demo:text';
const MODBUS = 'demo:modbus';
const HART = 'demo:hart';

let home;
let tool;
let browser;
let page;
let second;
const pageErrors = [];

// Each page gets a browser context of its own: a page behind another in the same window counts
// as hidden, and Chromium slows its timers and frames. `base` may be a proxy in front of the tool;
// `prepare` runs before the page loads (to route its requests, say).
async function openPage(options = {}, { base = BASE, prepare = null } = {}) {
  const context = await browser.newContext({ viewport: { width: 1366, height: 900 }, acceptDownloads: true, ...options });
  const p = await context.newPage();
  await prepare?.(p);
  p.setDefaultTimeout(WAIT);
  p.on('pageerror', (err) => pageErrors.push(err.message));
  // Refused connections are expected while the tool restarts; any other console error is not.
  p.on('console', (msg) => {
    if (msg.type() === 'error' && !/ERR_CONNECTION_REFUSED|WebSocket connection to|Failed to load resource/.test(msg.text())) pageErrors.push(msg.text());
  });
  await p.goto(`${base}/`);
  await liveOpen(p);
  return p;
}

// A TCP proxy on a free port in front of the tool. hold() ends every connection through it and
// keeps new ones unanswered, so that a live channel opened then stays connecting, until
// release() passes them on. `upgrades` counts the live channels the tool has accepted through it.
async function startProxy() {
  const open = new Set();
  let held = null;
  const proxy = {
    upgrades: 0,
    hold() {
      held = [];
      for (const s of open) s.destroy();
    },
    release() {
      const waiting = held;
      held = null;
      for (const client of waiting) if (!client.destroyed) forward(client);
    },
    close: () => new Promise((resolve) => {
      for (const s of [...open, ...(held ?? [])]) s.destroy();
      server.close(resolve);
    }),
  };
  const forward = (client) => {
    const tool = net.connect(TOOL_PORT, '127.0.0.1');
    tool.once('data', (head) => {
      if (head.toString('latin1').startsWith('HTTP/1.1 101')) proxy.upgrades += 1;
    });
    tool.on('error', () => tool.destroy());
    for (const [from, to] of [[client, tool], [tool, client]]) {
      open.add(from);
      from.pipe(to);
      from.on('close', () => {
        open.delete(from);
        to.destroy();
      });
    }
  };
  const server = net.createServer((client) => {
    client.on('error', () => client.destroy());
    if (held) held.push(client);
    else forward(client);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  proxy.url = `http://127.0.0.1:${server.address().port}`;
  return proxy;
}

const liveOpen = (p) => p.locator('#live[data-state="open"]').waitFor({ timeout: 30000 });
const shot = (p, name, fullPage = true) => p.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage });

const text = (p, selector) => p.locator(selector).first().textContent();
const field = (p, root, name) => text(p, `${root} [data-field="${name}"]`);
const chartCount = async (p, link) => Number(await p.locator('#chart').getAttribute(`data-${link}`));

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
const waitAttr = (p, selector, name, value) =>
  p.waitForFunction(([s, n, v]) => document.querySelector(s)?.getAttribute(n) === v, [selector, name, value]);

async function choosePath(p, selectId, device) {
  await p.selectOption(`#${selectId}`, '__custom__');
  await p.fill(`#${selectId}-custom`, device);
}

async function connectPrimary(p, device, mode) {
  await choosePath(p, 'primary-port', device);
  await p.selectOption('#primary-mode', mode);
  await p.click('#primary-connect');
}

async function connectHart(p) {
  await p.selectOption('#hart-port', HART);
  await p.click('#hart-connect');
  await waitText(p, '#hart-state', `Connected \u00b7 ${HART}`);
}

// A HART command by its button, waited on until it has succeeded.
async function hartCommand(p, cmd) {
  await p.click(`.area-hart button.cmd[data-cmd="${cmd}"]`);
  await waitText(p, '#hart-result', `Command ${cmd}: Success, checksum pass`);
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
      await page?.screenshot({ path: path.join(SHOTS, 'failed-step.png'), fullPage: true }).catch(() => {});
      throw err;
    }
  });
}

// A steering command to the simulated analyzer ("unplug text 6").
async function demo(command) {
  const res = await fetch(`${BASE}/api/demo/command?command=${encodeURIComponent(command)}`, { method: 'POST' });
  const answer = await res.json();
  assert.equal(answer.success, true, `${command}: ${JSON.stringify(answer)}`);
  return answer;
}
// Waits until the simulated port is plugged in again.
const pluggedIn = (port) => eventually(`${port} to be back`, async () => (await getJson('/api/ports')).some((p) => p.device === port), 30000);

const terminalLines = (p, kind) => p.locator(`#terminal-log .t-${kind} .t-text`).allTextContents();

// axe-core's findings that are serious or critical.
async function seriousViolations(p) {
  if (!(await p.evaluate(() => 'axe' in window))) await p.addScriptTag({ path: AXE });
  const result = await p.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => `${n.target.join(' ')} ${n.any[0]?.message ?? ''}`).slice(0, 6).join('; ')})`);
}

// What the page's live regions announce over and over by themselves while `clock`, a text that
// moves on with the clock, shows `ticks` new texts: the changes of a region's text (its
// aria-hidden parts left out) or of its being shown, for each region that changed more than once.
// One change is news told once (a value turning old meanwhile, say).
async function liveRegionChangesWhile(p, clock, ticks) {
  await p.evaluate((clockSelector) => {
    const spoken = (el) => {
      if (el.closest('[hidden]')) return null;
      const read = (node) => [...node.childNodes].map((c) => (c.nodeType === Node.TEXT_NODE ? c.data
        : c.nodeType === Node.ELEMENT_NODE && c.getAttribute('aria-hidden') !== 'true' ? read(c) : '')).join('');
      return read(el);
    };
    const regions = [...document.querySelectorAll('[role="alert"], [role="status"], [aria-live]:not([aria-live="off"])')];
    const last = regions.map(spoken);
    const clockEl = document.querySelector(clockSelector);
    let clockText = clockEl.textContent;
    const watch = { changes: [], ticks: 0 };
    const observer = new MutationObserver(() => {
      regions.forEach((el, i) => {
        const now = spoken(el);
        if (now !== last[i]) watch.changes.push(`#${el.id}: ${JSON.stringify(last[i])} -> ${JSON.stringify(now)}`);
        last[i] = now;
      });
      if (clockEl.textContent !== clockText) watch.ticks += 1;
      clockText = clockEl.textContent;
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['hidden', 'aria-hidden'] });
    window.liveWatch = { watch, stop: () => observer.disconnect() };
  }, clock);
  await p.waitForFunction((n) => window.liveWatch.watch.ticks >= n, ticks, { timeout: 30000 });
  const changes = await p.evaluate(() => {
    window.liveWatch.stop();
    return window.liveWatch.watch.changes;
  });
  const region = (change) => change.slice(0, change.indexOf(':'));
  return changes.filter((change) => changes.filter((other) => region(other) === region(change)).length > 1);
}

// What a screen reader reads of the Modbus coils (the accessibility tree puts a space before
// the visually hidden part).
const coilsSpoken = async (p) => (await p.locator('#modbus-coils').ariaSnapshot()).replace(/\s+:/g, ':');
// The state of each coil as its colour and line-through show it, in words.
const coilsShown = (p) => p.locator('#modbus-coils [data-coil]').evaluateAll((els) =>
  els.map((e) => `${e.firstChild.textContent}: ${{ true: 'yes', false: 'no', none: 'unknown' }[e.dataset.on]}`));
// The Modbus counters as the page shows them, by kind.
const countersShown = (p) => p.locator('#modbus-counters .counter').evaluateAll((els) =>
  Object.fromEntries(els.map((e) => [e.className.replace(/^counter counter-/, ''), Number(e.querySelector('.counter-n').textContent)])));
// The names of the HART data cards' headings, as a screen reader gets them.
const hartCardHeadings = async (p) => [...(await p.locator('#hart-data').ariaSnapshot()).matchAll(/heading "([^"]*)"/g)].map((m) => m[1]);
const HART_CARDS = ['Dynamic variables', 'Identity', 'Calibration', 'Diagnostics'];

describe('the page', () => {
  before(async () => {
    home = await mkdtemp(path.join(os.tmpdir(), 'qv-browser-'));
    tool = await startTool(home, ['--demo']);
    browser = await chromium.launch({ executablePath: findChromium() });
    page = await openPage();
  });

  after(async () => {
    await browser?.close();
    await tool?.stop();
    if (home) await rm(home, { recursive: true, force: true });
  });

  step('loads with its title, an open live channel, the port listing and every link closed', async () => {
    assert.equal(await page.title(), 'QV-270-K Tool');
    assert.equal(await text(page, 'h1'), 'QV-270-K Tool');
    assert.equal(await text(page, '#live-text'), 'Live');
    assert.equal(await page.locator('#offline').isHidden(), true);
    const ports = await getJson('/api/ports');
    await page.waitForFunction((n) => document.querySelectorAll('#primary-port option').length === n, ports.length + 1);
    const values = await page.locator('#primary-port option').evaluateAll((os) => os.map((o) => o.value));
    assert.deepEqual(values, [...ports.map((p) => p.device), '__custom__']);
    assert.ok(values.includes(TEXT) && values.includes(MODBUS) && values.includes(HART), values.join(' '));
    assert.equal(await text(page, '#primary-state'), 'Closed');
    assert.equal(await text(page, '#hart-state'), 'Closed');
    // Drawn once the page has drawn itself (within a frame or two).
    await waitText(page, '#device-info [data-field="product_name"]', DASH);
    assert.equal(await text(page, '#readout-age'), 'No measurement yet');
    // Controls that can do nothing useful are off.
    for (const id of ['#primary-disconnect', '#stream-start', '#log-stop', '#modbus-read', '#terminal-input']) {
      assert.equal(await page.locator(id).isDisabled(), true, id);
    }
  });

  step('missing and non-finite values show as a dash, and numbers carry their unit', async () => {
    const shown = await page.evaluate(async () => {
      const { formatValue } = await import('/static/js/dom.js');
      return [formatValue(null, 'num:2', 'V'), formatValue(NaN, 'num:2'), formatValue(Infinity, 'int'), formatValue('nan'),
        formatValue('-inf'), formatValue(undefined), formatValue(1.5, 'num:2', '\u00b0C'), formatValue('null')];
    });
    assert.deepEqual(shown, [DASH, DASH, DASH, DASH, DASH, DASH, '1.50 \u00b0C', 'null']);
  });

  step('a number shows as the nearest with its decimals, an exact tie going to the even digit', async () => {
    const cases = [
      [0.125, 2, '0.12'], [0.375, 2, '0.38'], [12.125, 2, '12.12'], [1.0625, 3, '1.062'], [2.5, 0, '2'], [3.5, 0, '4'],
      [-0.125, 2, '-0.12'], [-2.5, 0, '-2'], [-0.5, 0, '-0'], [-0, 2, '0.00'],
      // No ties: the doubles nearest to these lie just below or above them.
      [0.15, 1, '0.1'], [2.675, 2, '2.67'], [1.35, 1, '1.4'],
      [1e21, 2, '1e+21'],
    ];
    const shown = await page.evaluate(async (table) => {
      const { fmtNum } = await import('/static/js/dom.js');
      const { decodeFields } = await import('/static/js/hartframe.js');
      // A command-147 reply whose water temperature is 0.125 (3e 00 00 00 in single precision).
      const calibration = decodeFields(147, [0, 0, 0, 0, 0, 0, 0, 0, 0x3e, 0, 0, 0, 0, 0, 0, 0]);
      return { numbers: table.map(([value, decimals]) => fmtNum(value, decimals)), calibration };
    }, cases);
    assert.deepEqual(shown.numbers, cases.map(([, , want]) => want));
    assert.deepEqual(shown.calibration, [['Water', '0.000 pF'], ['Oil', '0.000 pF'], ['Water temp', '0.12 \u00b0C'], ['Oil temp', '0.00 \u00b0C']]);
  });

  step('a HART reply cut short reads as its log entry\'s error, not as a response', async () => {
    // Replies from device 11 22 33 44 55 as the transaction log holds them, with the error it logs.
    const pv42 = 'ffffffffff8691223344550107000027422800005c'; // command 1: PV 42 %
    const cases = [
      ['whole', pv42, '', 'Success', 'pass'],
      ['without its check byte', pv42.slice(0, -2), 'Parse failed', 'Parse failed', null],
      ['cut inside its counted bytes', pv42.slice(0, -6), 'Parse failed', 'Parse failed', null],
      ['cut inside its header', pv42.slice(0, 18), 'Parse failed', 'Parse failed', null],
      ['with a wrong check byte', `${pv42.slice(0, -2)}5d`, 'Checksum invalid', 'Success', 'fail'],
    ];
    const read = await page.evaluate(async (table) => {
      const { readTransaction } = await import('/static/js/hartframe.js');
      return table.map(([rx, error]) => {
        const { response, checksum } = readTransaction({ time: '10:00:00.000', tx: 'ffffffffff829122334455010012', rx, success: !error, duration_ms: 300, error });
        return [response, checksum];
      });
    }, cases.map(([, rx, error]) => [rx, error]));
    cases.forEach(([what, , , ...want], i) => assert.deepEqual(read[i], want, what));
  });

  step('connects in usb mode and shows the identity', async () => {
    await page.selectOption('#primary-port', TEXT);
    await page.selectOption('#primary-mode', 'usb');
    await page.click('#primary-connect');
    await waitText(page, '#primary-state', `Connected \u00b7 USB \u00b7 ${TEXT}`);
    await waitText(page, '#device-info [data-field="product_name"]', 'QV-270-K');
    const info = (await getJson('/api/state')).device_info;
    assert.equal(await field(page, '#device-info', 'version'), info.version);
    assert.equal(await field(page, '#device-info', 'uid'), info.uid);
    assert.ok((await terminalLines(page, 'tx')).includes('version'));
    assert.equal(await text(page, '#badge-primary'), `Primary: USB \u00b7 ${TEXT}`);
  });

  step('a disconnect greys the identity as old; a connect to a port that tells none shows none of the one before', async () => {
    await page.click('#primary-disconnect');
    await waitText(page, '#primary-state', 'Closed');
    await page.locator('#device-info[data-stale="true"]').waitFor();
    assert.equal(await field(page, '#device-info', 'product_name'), 'QV-270-K');
    // The Modbus line in a text mode: it opens, but nothing answers "version".
    await connectPrimary(page, MODBUS, 'usb');
    await waitText(page, '#primary-state', `Connected \u00b7 USB \u00b7 ${MODBUS}`);
    await eventually('the new connection\'s version query', async () =>
      (await getJson('/api/state')).terminal_log.filter((e) => e.kind === 'tx' && e.text === 'version').length === 2);
    assert.equal((await getJson('/api/state')).device_info, null);
    assert.equal(await field(page, '#device-info', 'product_name'), DASH);
    assert.equal(await field(page, '#device-info', 'uid'), DASH);
    await page.reload();
    await liveOpen(page);
    await waitText(page, '#primary-state', `Connected \u00b7 USB \u00b7 ${MODBUS}`);
    assert.equal(await field(page, '#device-info', 'product_name'), DASH);
    // Back on the analyzer for the steps that follow.
    await connectPrimary(page, TEXT, 'usb');
    await waitText(page, '#device-info [data-field="product_name"]', 'QV-270-K');
  });

  step('streaming fills the headline with units and ages and grows the chart', async () => {
    await page.fill('#stream-interval', '1');
    await page.click('#stream-start');
    await waitText(page, '#stream-state', 'Streaming');
    await page.waitForFunction(() => Number(document.querySelector('#chart').dataset.text) >= 3);
    await waitAttr(page, '#readout', 'data-stale', 'false');
    assert.match(await text(page, '#readout-age'), /^Received (just now|\d s ago)$/);
    await page.click('#stream-stop');
    await waitText(page, '#stream-state', 'Not streaming');
    const state = await eventually('the page to show the tool\'s latest measurement', async () => {
      const s = await getJson('/api/state');
      const shown = await field(page, '#readout', 'timestamp_ms');
      return shown === `${s.latest.timestamp_ms} ms` && (await chartCount(page, 'text')) === s.measurement_count ? s : null;
    });
    const m = state.latest;
    assert.equal(await text(page, '#big-water'), m.water_cut_pct.toFixed(3));
    assert.equal(await text(page, '#big-temp'), m.process_temp_c.toFixed(2));
    assert.equal(await field(page, '#readout', 'capacitance_pf'), `${m.capacitance_pf.toFixed(3)} pF`);
    assert.equal(await field(page, '#readout', 'current_ma'), `${m.current_ma.toFixed(3)} mA`);
    assert.equal(await field(page, '#readout', 'status'), m.status);
    // No new value for 3 s: the headline turns grey and says why.
    await waitAttr(page, '#readout', 'data-stale', 'true');
    assert.match(await text(page, '#readout-age'), /old: nothing is being read$/);
    // Its age goes on with the clock, unannounced: the value turning old was told once.
    assert.deepEqual(await liveRegionChangesWhile(page, '#readout-age', 3), []);
  });

  step('a terminal command goes over the live channel; answers show as plain text, tables unbroken', async () => {
    const sent = [];
    page.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(f.payload)));
    await page.reload();
    await liveOpen(page);
    await page.locator('#terminal-input:enabled').waitFor();

    await sendCommand(page, 'status');
    await page.waitForFunction(() => [...document.querySelectorAll('#terminal-log .t-tx .t-text')].some((e) => e.textContent === 'status'));
    assert.ok(sent.includes('cmd:status'), `frames sent: ${JSON.stringify(sent)}`);
    // Live entries carry the page's own receive time in milliseconds beside the tool's time.
    assert.match(await page.locator('#terminal-log .t-tx .t-recv').last().textContent(), /^\d\d:\d\d:\d\d\.\d{3}$/);
    assert.match(await page.locator('#terminal-log .t-tx .t-time').last().textContent(), /^\d\d:\d\d:\d\d$/);

    // The analyzer echoes an unknown command in its answer: it shows as text, never as markup.
    const html = '<b>not bold</b> & <img src=x onerror=alert(1)>';
    await sendCommand(page, html);
    await page.waitForFunction((t) => [...document.querySelectorAll('#terminal-log .t-rx .t-text')].some((e) => e.textContent.includes(t)), html);
    assert.equal(await page.locator('#terminal-log b, #terminal-log img').count(), 0);
    await sendCommand(page, 'help');
    await page.waitForFunction(() => [...document.querySelectorAll('#terminal-log .t-rx .t-text')].some((e) => e.textContent.split('\n').length > 3));

    // Up and down walk the command history; down past the newest gives the empty line back.
    const input = page.locator('#terminal-input');
    await input.press('ArrowUp');
    assert.equal(await input.inputValue(), 'help');
    await input.press('ArrowUp');
    await input.press('ArrowUp');
    assert.equal(await input.inputValue(), 'status');
    await input.press('ArrowDown');
    await input.press('ArrowDown');
    await input.press('ArrowDown');
    assert.equal(await input.inputValue(), '');

    // The version table: every line of it on one line of the terminal, which is 80 columns wide
    // or more at 1366 px.
    await sendCommand(page, 'version');
    await page.locator('#terminal-log .t-rx .t-text', { hasText: 'Product: QV-270-K' }).last().waitFor();
    const table = await page.locator('#terminal-log .t-rx .t-text', { hasText: 'Product: QV-270-K' }).last().evaluate((el) => {
      const probe = document.createElement('span');
      probe.textContent = 'M'.repeat(80);
      el.append(probe);
      const eighty = probe.getBoundingClientRect().width;
      probe.remove();
      const lineHeight = parseFloat(getComputedStyle(el).lineHeight);
      return { lines: el.textContent.split('\n').length, height: el.getBoundingClientRect().height, lineHeight, eighty, width: document.querySelector('#terminal-log').clientWidth };
    });
    assert.ok(Math.abs(table.height - table.lines * table.lineHeight) < table.lineHeight / 2, JSON.stringify(table));
    assert.ok(table.width >= table.eighty, JSON.stringify(table));

    // Control characters as visible escapes.
    const escaped = await page.evaluate(async () => {
      const { escapeControls } = await import('/static/js/terminal.js');
      const box = document.createElement('div');
      box.append(...escapeControls('ok\r\n\x1b[0m\tend\x7f'));
      return box.textContent;
    });
    assert.equal(escaped, 'ok\\r\n\\e[0m\\tend\\x7f');
    await shot(page, 'terminal-1366');
  });

  step('a terminal command too long for the live channel is refused with a message and kept, the channel staying open', async () => {
    await page.evaluate(() => {
      window.wentOffline = false;
      new MutationObserver(() => {
        if (document.body.dataset.live !== 'open') window.wentOffline = true;
      }).observe(document.body, { attributes: true, attributeFilter: ['data-live'] });
    });
    const long = 'z'.repeat(70000);
    await sendCommand(page, long);
    await page.locator('.toast', { hasText: 'The command is too long to send: 70000 bytes, at most 65532.' }).waitFor();
    assert.equal(await page.inputValue('#terminal-input'), long);
    // A short command after it goes out on the same channel.
    const sentBefore = (await terminalLines(page, 'tx')).length;
    await sendCommand(page, 'status');
    await page.waitForFunction((n) => document.querySelectorAll('#terminal-log .t-tx .t-text').length > n, sentBefore);
    assert.equal(await page.evaluate(() => window.wentOffline), false);
    assert.equal((await getJson('/api/state')).terminal_log.some((e) => e.text.startsWith('zzz')), false);
  });

  step('logging shows on a second page without an event message, and its file downloads byte for byte', async () => {
    second = await openPage();
    await waitText(second, '#primary-state', `Connected \u00b7 USB \u00b7 ${TEXT}`);
    await page.click('#log-start');
    await waitText(page, '#log-state', /^Logging/);
    // Starting the logger announces nothing: the other page reads the status again every 2 s
    // (the bound leaves room for a loaded machine, not for a page that never reads it again).
    const started = Date.now();
    await waitText(second, '#log-state', /^Logging/);
    assert.ok(Date.now() - started < 10000);
    const file = await text(page, '#log-path');
    assert.ok(file.startsWith(path.join(home, 'Documents', 'QV270K_Logs', 'qv270k_log_')), file);
    assert.equal(await text(second, '#log-path'), file);

    await page.click('#stream-start');
    await waitText(second, '#stream-state', 'Streaming');
    await second.waitForFunction(() => /· ([3-9]|\d\d+) rows$/.test(document.querySelector('#log-state').textContent));
    // The row count grows with every row, unannounced.
    assert.deepEqual(await liveRegionChangesWhile(page, '#log-state', 3), []);
    await page.click('#stream-stop');
    await waitText(page, '#stream-state', 'Not streaming');
    await page.click('#log-stop');
    await waitText(second, '#log-state', /^Off/);

    const name = path.basename(file);
    await page.click('#log-files-refresh');
    const link = page.locator('#log-files a', { hasText: name });
    await link.waitFor();
    const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
    assert.equal(download.suggestedFilename(), name);
    const got = await readFile(await download.path());
    assert.ok(got.equals(await readFile(file)), 'the download differs from the file on disk');
    const listed = await getJson('/api/log/files');
    assert.equal(listed[0].name, name);
    assert.equal(listed[0].size_bytes, got.length);
    await shot(page, 'logging-1366');
  });

  step('a logger started again says how long it has had no row from its new start, not from the last row before', async () => {
    await page.click('#log-start');
    await page.click('#stream-start');
    await page.waitForFunction(() => /· ([2-9]|\d\d+) rows$/.test(document.querySelector('#log-state').textContent));
    await page.click('#stream-stop');
    await waitText(page, '#stream-state', 'Not streaming');
    await page.click('#log-stop');
    await waitText(page, '#log-state', /^Off/);
    // The start falls in a later second than the last row, so that the two read apart.
    await page.waitForFunction(() => Math.floor(Date.now() / 1000) > Math.floor(window.qv.state.lastRowAt / 1000));
    // The second of the day on the page's clock.
    const restarted = await page.evaluate(() => {
      const d = new Date();
      return d.getHours() * 3600 + d.getMinutes() * 60 + d.getSeconds();
    });
    await page.click('#log-start');
    await waitText(page, '#log-state-text', /^Logging — no row since \d\d:\d\d:\d\d$/);
    const [hours, minutes, seconds] = (await text(page, '#log-state-text')).slice(-8).split(':').map(Number);
    const shown = hours * 3600 + minutes * 60 + seconds;
    // No earlier than the start, and not long after it (midnight may lie between).
    assert.ok((shown - restarted + 86400) % 86400 < 600, `no row since ${shown} s of the day, logging started again at ${restarted} s`);
    // One row, asked for on the terminal: the count reads in the singular.
    await sendCommand(page, 'log csv');
    await waitText(page, '#log-state', /^Logging · 1 row$/);
    await page.click('#log-stop');
    await waitText(page, '#log-state', /^Off · 1 row in the last file$/);
  });

  step('an analyzer unplugged while streaming and logging shows as lost, with its cause, on every page', async () => {
    await page.click('#log-start');
    await page.click('#stream-start');
    await waitText(second, '#stream-state', 'Streaming');
    await waitAttr(second, '#readout', 'data-stale', 'false');
    await demo('unplug text 8');
    for (const p of [page, second]) {
      await waitText(p, '#primary-state', /^Lost · USB · .* — Read error/);
      assert.equal(await p.locator('#badge-primary').getAttribute('data-link'), 'lost');
      await waitAttr(p, '#readout', 'data-stale', 'true');
      await waitText(p, '#log-state', /^Logging — no row since \d\d:\d\d:\d\d/);
    }
    // The cause stays, long after the notice has gone.
    assert.equal(await page.locator('#stream-start').isDisabled(), true);
    await shot(page, 'unplugged-1366');
    await page.click('#log-stop');
    await pluggedIn(TEXT);
  });

  step('a port that cannot be opened keeps its cause in the link state on every page', async () => {
    const bad = path.join(home, 'no-such-tty');
    await connectPrimary(page, bad, 'usb');
    await waitText(page, '#primary-state', new RegExp(`^Closed \u2014 Failed to open ${bad}: .+`));
    await second.locator('#terminal-log .t-error .t-text', { hasText: `Failed to open ${bad}` }).first().waitFor();
    assert.equal(await page.locator('#terminal-input').isDisabled(), true);
  });

  step('Modbus: the headline follows the link, the traffic log and its counters follow polling, a clamped write says so', async () => {
    await page.selectOption('#primary-port', MODBUS);
    await page.selectOption('#primary-mode', 'modbus');
    await page.click('#primary-connect');
    for (const p of [page, second]) {
      await waitText(p, '#modbus-state', `Connected \u00b7 ${MODBUS}`);
      await waitText(p, '#headline-source', 'Modbus RTU');
    }
    // The other page's choosers follow the connection made here.
    assert.equal(await second.inputValue('#primary-port'), MODBUS);
    assert.equal(await second.inputValue('#primary-mode'), 'modbus');
    await page.click('#modbus-read');
    await waitText(page, '#modbus-result', 'Read: OK');
    const read = (await getJson('/api/state')).modbus_latest;
    await waitText(page, '#big-water', read.water_cut_pct.toFixed(3));
    await waitText(page, '#modbus-latest [data-field="process_temp_c"]', `${read.process_temp_c.toFixed(2)} \u00b0C`);
    // The coils' states, shown by colour and line-through, are read out in words.
    const coils = await coilsShown(page);
    assert.ok(coils.includes('Online: yes'), coils.join(', '));
    const spoken = await coilsSpoken(page);
    for (const coil of coils) assert.ok(spoken.includes(coil), `${coil} in ${spoken}`);

    await page.click('#modbus-settings-read');
    await waitText(page, '#modbus-settings-result', 'Read: OK');
    const settings = (await getJson('/api/state')).modbus_settings;
    for (const p of [page, second]) await waitText(p, '#modbus-pv-range', settings.pv_range.toFixed(2));
    await page.fill('#modbus-pv-range-value', '150');
    await page.click('#modbus-pv-range-write');
    await waitText(page, '#modbus-settings-result', 'PV range: asked 150, device holds 100.00 (clamped to its range)');
    for (const p of [page, second]) await waitText(p, '#modbus-pv-range', '100.00');
    // An exact tie rounds to the even digit: the tool's message and the page's own rounding of the
    // state it reads after a reload, which holds the value unrounded, show the same.
    await page.fill('#modbus-pv-damping-value', '0.125');
    await page.click('#modbus-pv-damping-write');
    await waitText(second, '#modbus-pv-damping', '0.12 s');
    await waitText(page, '#modbus-settings-result', 'PV damping written: device holds 0.12');
    assert.equal((await getJson('/api/state')).modbus_settings.pv_damping, 0.125);
    await second.reload();
    await liveOpen(second);
    await waitText(second, '#modbus-pv-damping', / s$/);
    assert.equal(await text(second, '#modbus-pv-damping'), '0.12 s');

    await page.fill('#modbus-interval', '0.5');
    await page.click('#modbus-poll-start');
    await waitText(second, '#modbus-poll-state', /^Polling · \d+\.\d\d \/s$/);
    // No click on the second page: its traffic log and counters follow the polling.
    await second.waitForFunction(() => Number(document.querySelector('.counter-good .counter-n').textContent) >= 10);
    assert.ok(await second.locator('#modbus-tx tbody tr', { hasText: 'Read Input Registers' }).count() >= 4);
    assert.match(await second.locator('#modbus-tx tbody tr td.hex').first().textContent(), /^01 0[14] /);
    await page.waitForFunction(() => Number(document.querySelector('#chart').dataset.modbus) >= 4);
    await shot(page, 'modbus-1366');
  });

  step('the Modbus counters agree on every page and after a reload, once the traffic log is full', async () => {
    await page.click('#modbus-poll-stop');
    await waitText(page, '#modbus-poll-state', 'Not polling');
    const first = (await getJson('/api/modbus/transactions?limit=0'))[0];
    const key = (t) => `${t.timestamp}|${t.tx}`;
    await page.fill('#modbus-interval', '0.1');
    await page.click('#modbus-poll-start');
    // Polling goes on until the first exchange has left the tool's log of 200.
    await eventually('the traffic log to be full and to have dropped its first exchange', async () => {
      const log = await getJson('/api/modbus/transactions?limit=0');
      return log.length === 200 && !log.some((t) => key(t) === key(first));
    }, 120000);
    await page.click('#modbus-poll-stop');
    await waitText(page, '#modbus-poll-state', 'Not polling');
    const log = await getJson('/api/modbus/transactions?limit=0');
    const good = log.filter((t) => t.success).length;
    await second.reload();
    await liveOpen(second);
    for (const p of [page, second]) {
      await eventually('the page to count the exchanges the tool holds', async () => {
        const shown = await countersShown(p);
        return shown.good === good && Object.values(shown).reduce((a, b) => a + b, 0) === log.length;
      });
      assert.match(await text(p, '#modbus-counters'), /of the last 200 exchanges$/);
    }
    // Polling again, for the loss that follows.
    await page.fill('#modbus-interval', '0.5');
    await page.click('#modbus-poll-start');
    await waitText(page, '#modbus-poll-state', /^Polling/);
  });

  step('a Modbus analyzer lost while polling shows as lost with the last exchange\'s error', async () => {
    await demo('unplug modbus 8');
    for (const p of [page, second]) {
      await waitText(p, '#primary-state', /^Lost · Modbus RTU · .* — Modbus: /);
      await waitText(p, '#modbus-poll-state', 'Not polling');
      await waitAttr(p, '#modbus-latest', 'data-stale', 'true');
      assert.equal(await p.locator('#modbus-coils [data-on="true"]').count(), 0);
      assert.match(await coilsSpoken(p), /Online: unknown Water: unknown Temp valid: unknown Cap valid: unknown/);
    }
    await shot(page, 'modbus-lost-1366');
    await pluggedIn(MODBUS);
    // A new connection holds no reading and no settings until it reads them.
    await page.click('#primary-connect');
    for (const p of [page, second]) {
      await waitText(p, '#modbus-state', `Connected \u00b7 ${MODBUS}`);
      assert.equal(await p.locator('#modbus-latest').getAttribute('data-stale'), 'none');
      assert.equal(await field(p, '#modbus-latest', 'water_cut_pct'), DASH);
      assert.equal(await text(p, '#modbus-pv-range'), DASH);
      assert.equal(await text(p, '#modbus-pv-damping'), DASH);
      assert.equal(await text(p, '#modbus-settings-result'), '');
    }
    assert.equal((await getJson('/api/state')).modbus_settings, null);
  });

  step('the HART panel reports a modem port that cannot be opened', async () => {
    const bad = path.join(home, 'no-such-modem');
    await choosePath(page, 'hart-port', bad);
    await page.click('#hart-connect');
    await waitText(page, '#hart-state', new RegExp(`^Closed \u2014 HART: Failed to open ${bad}: .+`));
    assert.equal(await page.locator('.area-hart button.cmd:enabled').count(), 0);
  });

  step('a HART command before command 0 says that it was not sent, and a silent device still reads as silent', async () => {
    await connectHart(page);
    await page.click('.area-hart button.cmd[data-cmd="3"]');
    await waitText(page, '#hart-result', 'Command 3: not sent \u2014 the device is not identified yet; run command 0 first');
    assert.deepEqual(await getJson('/api/hart/transactions?limit=0'), []);
    await hartCommand(page, 0);
    await demo('silence hart 3');
    await page.click('.area-hart button.cmd[data-cmd="1"]');
    await waitText(page, '#hart-result', 'Command 1: No response');
    // The device answers again before the next step relies on it.
    await eventually('the HART device to answer again', async () => {
      const res = await fetch(`${BASE}/api/hart/cmd/0`, { method: 'POST' });
      return (await res.json()).response_code === 0;
    }, 20000);
    await page.click('#hart-disconnect');
    await waitText(page, '#hart-state', 'Closed');
  });

  step('HART values that no reply has carried yet show as a dash, not as the empty record\'s zeros', async () => {
    await connectHart(page);
    await hartCommand(page, 0);
    // The identity shows once the page holds command 0's reply in its log as well as its data.
    await page.waitForFunction(() => document.querySelector('#hart-data [data-field="manufacturer_id"]').textContent !== '\u2014');
    for (const name of ['pv', 'sv', 'tv', 'qv']) assert.equal(await text(page, `#hart-vars [data-var="${name}"]`), DASH, name);
    const unread = ['loop_current_ma', 'percent_range', 'calibration.water_pf', 'calibration.water_temp', 'diagnostics.error_code', 'diagnostics.sensor_voltage', 'diagnostics.measurement_count'];
    for (const name of unread) assert.equal(await field(page, '#hart-data', name), DASH, name);
    await hartCommand(page, 3);
    const { pv } = await getJson('/api/hart/data');
    assert.notEqual(pv.unit, '0');
    await waitText(page, '#hart-vars [data-var="pv"]', new RegExp(`^-?\\d+\\.\\d{4} ${pv.unit}$`));
    await waitText(page, '#hart-data [data-field="loop_current_ma"]', /^-?\d+\.\d{4} mA$/);
    // Command 3 carries no percent of range.
    assert.equal(await field(page, '#hart-data', 'percent_range'), DASH);
    // A page that finds command 3's reply no more in the log (the tool keeps only its newest
    // entries) still shows what the device data hold beyond the empty record's zeros.
    const late = await openPage({}, {
      prepare: (p) => p.route('**/api/hart/transactions*', async (route) => {
        const log = await (await route.fetch()).json();
        await route.fulfill({ json: log.slice(0, 1) }); // the oldest: command 0's
      }),
    });
    await waitText(late, '#hart-data [data-field="loop_current_ma"]', /^-?\d+\.\d{4} mA$/);
    assert.equal(await field(late, '#hart-data', 'percent_range'), DASH);
    await late.context().close();
    await page.click('#hart-disconnect');
    await waitText(page, '#hart-state', 'Closed');
  });

  step('HART: commands by number and name, command 3 repeated, units on every value, the log read on every page', async () => {
    await page.selectOption('#hart-port', HART);
    await page.click('#hart-connect');
    for (const p of [page, second]) await waitText(p, '#hart-state', `Connected \u00b7 ${HART}`);
    // Every reply sends the device data again, but only one to command 1 or 3 reads PV and SV: the
    // chart has a HART point for those alone, beside those of the connection before.
    const before = await chartCount(page, 'hart');
    for (const [cmd, points] of [['0', 0], ['3', 1], ['147', 1], ['151', 1], ['1', 2]]) {
      await hartCommand(page, cmd);
      // The command's hart_data message is in once the page holds the tool's device data.
      const data = await getJson('/api/hart/data');
      await page.waitForFunction((d) => JSON.stringify(window.qv.state.hartData?.value) === JSON.stringify(d), data);
      await page.click('[data-window="600"]'); // the window shown as it is, drawn at once
      assert.equal(await chartCount(page, 'hart'), before + points, `after command ${cmd}`);
    }
    assert.deepEqual(await hartCardHeadings(page), HART_CARDS);
    await page.selectOption('#hart-repeat', '1');
    await page.waitForFunction((n) => Number(document.querySelector('#chart').dataset.hart) >= n, before + 3, { timeout: 30000 });
    // The other page shows the same last reply and log, read from the tool.
    await second.locator('#hart-tx tbody tr', { hasText: '3 Read dynamic variables and loop current' }).first().waitFor();
    await second.locator('#hart-tx tbody tr', { hasText: '0 Read unique identifier' }).first().waitFor();
    assert.equal(await second.locator('#hart-tx tbody tr').first().locator('td').nth(3).textContent(), 'pass');
    await waitText(second, '#hart-last-body dd', '3 Read dynamic variables and loop current');
    const data = (await getJson('/api/hart/data'));
    await waitText(page, '#hart-vars [data-var="pv"]', new RegExp(`^-?\\d+\\.\\d{4} ${data.pv.unit.replace('%', '%')}$`));
    assert.match(await field(page, '#hart-data', 'calibration.water_temp'), / \u00b0C$/);
    assert.match(await field(page, '#hart-data', 'diagnostics.sensor_voltage'), / V$/);
    assert.match(await field(page, '#hart-data', 'diagnostics.sensor_temp'), / \u00b0C$/);
    // A reply with a wrong check byte reads as a failed checksum, not as a success.
    await demo('badcheck hart');
    await page.waitForFunction(() => [...document.querySelectorAll('#hart-tx tbody tr td:nth-child(4)')].some((td) => td.textContent === 'fail'), null, { timeout: 30000 });
    const row = second.locator('#hart-tx tbody tr', { hasText: 'fail' }).first();
    await row.waitFor();
    await row.locator('summary').click();
    assert.match(await row.locator('details').textContent(), /TX.*ff ff ff ff ff 82/s);
    // The chart holds the series of all three links on one time axis.
    for (const link of ['text', 'modbus', 'hart']) assert.ok((await chartCount(page, link)) > 0, link);
    // Its PNG is the chart under a legend of the series drawn.
    const [png] = await Promise.all([page.waitForEvent('download'), page.click('#chart-png')]);
    const exported = path.join(SHOTS, 'chart-export.png');
    await png.saveAs(exported);
    const header = await readFile(exported);
    const [chartWidth, chartHeight] = await page.locator('#chart canvas').first().evaluate((c) => [c.width, c.height]);
    assert.equal(header.readUInt32BE(16), chartWidth);
    assert.ok(header.readUInt32BE(20) > chartHeight + 20, 'room for the legend above the chart');
    await shot(page, 'hart-1366');
  });

  step('HART: new transactions keep a transaction\'s focused summary and the last reply\'s open frames', async () => {
    await page.selectOption('#hart-tx-limit', '0'); // every row, so that their count grows
    await page.waitForFunction(() => document.querySelectorAll('#hart-tx tbody tr').length === window.qv.state.hartTx.length);
    const rows = page.locator('#hart-tx tbody tr');
    await page.locator('#hart-last summary').click();
    const key = await rows.nth(1).getAttribute('data-key');
    const summary = page.locator(`#hart-tx tr[data-key="${key}"] summary`);
    await summary.focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement.closest('details')?.open === true);
    const shown = await rows.count();
    await page.waitForFunction((n) => document.querySelectorAll('#hart-tx tbody tr').length >= n + 2, shown, { timeout: 30000 });
    const focused = await page.evaluate(() => ({ tag: document.activeElement.tagName, key: document.activeElement.closest('tr')?.dataset.key, open: document.activeElement.closest('details')?.open }));
    assert.deepEqual(focused, { tag: 'SUMMARY', key, open: true });
    assert.equal(await page.locator('#hart-last details').evaluate((d) => d.open), true, 'the last reply\'s frames stay open');
    await page.locator('#hart-last summary').click();
    await summary.click();
    await page.selectOption('#hart-tx-limit', '50');
  });

  step('a HART modem pulled out shows as lost with its cause on every page, and connects again', async () => {
    await demo('unplug hart 4');
    for (const p of [page, second]) {
      await waitText(p, '#hart-state', /^Lost \u00b7 demo:hart \u2014 HART: Lost demo:hart: /);
      // Grey on screen, and old in words.
      await waitAttr(p, '#hart-data', 'data-stale', 'true');
      assert.deepEqual(await hartCardHeadings(p), HART_CARDS.map((name) => `${name} (old)`));
    }
    assert.equal(await page.locator('.area-hart button.cmd:enabled').count(), 0);
    await shot(page, 'hart-lost-1366');
    await pluggedIn(HART);
    await page.selectOption('#hart-repeat', '0'); // no exchange on the new connection yet
    await page.selectOption('#hart-port', HART);
    await page.click('#hart-connect');
    // The new connection's device record is empty: nothing of the old one shows as current, nor
    // does the empty record itself on a page loaded now.
    for (const p of [page, second]) await waitText(p, '#hart-state', `Connected \u00b7 ${HART}`);
    await second.reload();
    await liveOpen(second);
    await waitText(second, '#hart-state', `Connected \u00b7 ${HART}`);
    assert.equal((await getJson('/api/hart/data')).manufacturer_id, 0);
    for (const p of [page, second]) {
      await waitText(p, '#hart-data [data-field="manufacturer_id"]', DASH);
      // The page loaded now holds the state's record until its read of the transaction log, which
      // comes after the state's, finds no exchange on this connection.
      await waitAttr(p, '#hart-data', 'data-stale', 'none');
      assert.deepEqual(await hartCardHeadings(p), HART_CARDS);
    }
    await page.selectOption('#hart-repeat', '1');
  });

  step('a live channel opened again reads the state and the text link\'s history anew, until it can, and keeps the chart\'s Modbus and HART points', async () => {
    const counts = async () => Object.fromEntries(await Promise.all(['text', 'modbus', 'hart'].map(async (link) => [link, await chartCount(page, link)])));
    const before = await counts();
    assert.ok(before.modbus > 0 && before.hart > 0, JSON.stringify(before));
    // The state read after the channel opens refills the cleared terminal: then it has been applied.
    await page.click('#terminal-clear');
    await page.evaluate(() => window.qv.live.socket.close());
    await page.locator('#terminal-log .t-line').first().waitFor();
    assert.deepEqual(await counts(), before);
    // A state that cannot be read when the channel opens is read again.
    await page.route('**/api/state', (route) => route.fulfill({ status: 503, body: 'busy' }), { times: 1 });
    await page.click('#terminal-clear');
    await page.evaluate(() => window.qv.live.socket.close());
    const failure = page.locator('.toast', { hasText: 'GET /api/state failed (HTTP 503): busy' });
    await failure.waitFor();
    await page.locator('#terminal-log .t-line').first().waitFor();
    await failure.locator('.toast-close').click();
  });

  step('"Try again now" while the live channel is still connecting leaves one channel, whose messages count once', async (t) => {
    await connectPrimary(page, TEXT, 'usb');
    await waitText(page, '#primary-state', `Connected \u00b7 USB \u00b7 ${TEXT}`);
    const proxy = await startProxy();
    t.after(() => proxy.close());
    const p = await openPage({}, { base: proxy.url });
    t.after(() => p.context().close());
    const sockets = [];
    p.on('websocket', (ws) => sockets.push(ws));
    await p.locator('#terminal-input:enabled').waitFor();
    await p.click('#terminal-clear');
    // The channel drops and its next try is held unanswered: the button is pressed twice meanwhile.
    const accepted = proxy.upgrades;
    proxy.hold();
    await waitText(p, '#live-retry', ' \u00b7 trying again');
    await p.click('#offline-retry');
    await p.click('#offline-retry');
    proxy.release();
    await liveOpen(p);
    // Every channel the page still holds has been answered; the state read refills the terminal.
    await eventually('the live channels still open to be accepted', () => {
      const live = sockets.filter((ws) => !ws.isClosed()).length;
      return live > 0 && proxy.upgrades - accepted >= live;
    });
    await p.locator('#terminal-log .t-line').first().waitFor();
    await p.locator('#terminal-input:enabled').waitFor();
    const command = 'retry-once';
    await sendCommand(p, command);
    await p.locator('#terminal-log .t-tx .t-text', { hasText: command }).first().waitFor();
    // A second command's answer comes after every copy of the first.
    await sendCommand(p, 'retry-after');
    await p.locator('#terminal-log .t-rx .t-text', { hasText: 'retry-after' }).first().waitFor();
    const sent = (await getJson('/api/state')).terminal_log.filter((e) => e.kind === 'tx' && e.text === command);
    assert.equal(sent.length, 1);
    assert.equal((await terminalLines(p, 'tx')).filter((line) => line === command).length, sent.length);
  });

  step('a measurement that comes between the reads of the state and of the history shows in the headline', async () => {
    let stateRead;
    const snapshot = new Promise((resolve) => { stateRead = resolve; });
    await page.route('**/api/state', async (route) => {
      const response = await route.fetch();
      stateRead(await response.json());
      await route.fulfill({ response });
    }, { times: 1 });
    let releaseHistory;
    const historyHeld = new Promise((resolve) => { releaseHistory = resolve; });
    // Removed by hand: Playwright lets held requests go when its last route has run out.
    await page.route('**/api/history*', async (route) => {
      await historyHeld;
      await route.continue();
    });
    const measurements = [];
    const watch = (ws) => ws.on('framereceived', (f) => {
      const m = JSON.parse(f.payload);
      if (m.type === 'measurement') measurements.push(m);
    });
    page.on('websocket', watch);
    await page.evaluate(() => window.qv.live.socket.close());
    const { latest: before } = await snapshot;
    assert.ok(before, 'an earlier step streamed');
    // One measurement, newer than the state's, while the history is held back.
    await page.locator('#terminal-input:enabled').waitFor();
    await sendCommand(page, 'log csv');
    const m = await eventually('a measurement newer than the state\'s', () => measurements.find((x) => x.timestamp_ms > before.timestamp_ms));
    releaseHistory();
    page.off('websocket', watch);
    const state = await eventually('the headline to show the tool\'s latest measurement', async () => {
      const s = await getJson('/api/state');
      const shown = await field(page, '#readout', 'timestamp_ms');
      return shown === `${s.latest.timestamp_ms} ms` && (await chartCount(page, 'text')) === s.measurement_count ? s : null;
    });
    assert.equal(state.latest.timestamp_ms, m.timestamp_ms);
    await page.unroute('**/api/history*');
  });

  step('looks right at laptop and tablet sizes in light and dark, with no serious accessibility finding', async () => {
    await page.selectOption('#primary-port', TEXT);
    await page.selectOption('#primary-mode', 'usb');
    // The link may be open already: the connect opens it afresh, and its
    // answer comes once the new identity has been asked for.
    const connected = page.waitForResponse((r) => r.url().includes('/api/connect'));
    await page.click('#primary-connect');
    await connected;
    await waitText(page, '#primary-state', `Connected \u00b7 USB \u00b7 ${TEXT}`);
    await waitText(page, '#device-info [data-field="product_name"]', 'QV-270-K');
    await page.click('#stream-start');
    await waitText(page, '#stream-state', /^Streaming/);
    await page.waitForFunction(() => Number(document.querySelector('#chart').dataset.text) >= 3);
    for (const [width, height] of [[1366, 768], [1920, 1080], [820, 1180]]) {
      for (const colorScheme of ['light', 'dark']) {
        const touch = width < 1000;
        const p = await openPage({ viewport: { width, height }, colorScheme, hasTouch: touch, isMobile: touch });
        await p.waitForFunction(() => Number(document.querySelector('#chart').dataset.text) >= 3);
        await p.waitForTimeout(400); // the chart draws on a timer
        await shot(p, `page-${width}-${colorScheme}`, false);
        await shot(p, `page-${width}-${colorScheme}-full`);
        assert.deepEqual(await seriousViolations(p), [], `${width} ${colorScheme}`);
        if (touch) {
          const small = await p.locator('button:visible, select:visible, input:visible:not([type="checkbox"]), label.check').evaluateAll((els) =>
            els.filter((e) => e.getBoundingClientRect().height < 40).map((e) => e.id || e.textContent));
          assert.deepEqual(small, [], 'touch targets under 40 px');
        }
        await p.context().close();
      }
    }
    await page.click('#stream-stop');
    await page.selectOption('#hart-repeat', '0');
  });

  step('disconnecting shows on every page, whatever error came a while before', async () => {
    // An error that left the link open (a log file that could not be written) is no cause of a
    // disconnect made on another page some time after.
    await second.evaluate(() => window.qv.live.onMessage({ type: 'error', message: 'Log error: No space left on device' }));
    await second.waitForTimeout(2500);
    await page.click('#primary-disconnect');
    for (const p of [page, second]) {
      await waitText(p, '#primary-state', 'Closed');
      await waitText(p, '#modbus-state', /^Not connected/);
      assert.equal(await text(p, '#badge-primary'), 'Primary: closed');
    }
  });

  step('a stopped tool dims the page and turns its controls off; back, the page rebuilds itself', async () => {
    await tool.stop();
    await page.locator('#offline').waitFor();
    assert.match(await text(page, '#live'), /^\s*Offline \u00b7 (retry in \d+ s|trying again)\s*$/);
    // The countdown and the tries go on, unannounced: the tool going away was told once.
    assert.deepEqual(await liveRegionChangesWhile(page, '#live', 4), []);
    await page.locator('#primary-connect:disabled').waitFor();
    assert.equal(await page.locator('#log-start').isDisabled(), true);
    assert.equal(await page.locator('#main').evaluate((m) => m.inert), true);
    await shot(page, 'offline-1366', false);
    tool = await startTool(home);
    await page.locator('#live[data-state="open"]').waitFor({ timeout: 30000 });
    await page.locator('#offline').waitFor({ state: 'hidden' });
    // A fresh tool holds no measurements and an empty terminal log.
    await page.waitForFunction(() => document.querySelector('#chart').dataset.text === '0');
    assert.equal(await page.locator('#terminal-log .t-line').count(), 0);
    await page.locator('#primary-connect:enabled').waitFor();
  });

  test('the page raised no script errors', () => {
    assert.deepEqual(pageErrors, []);
  });
});
