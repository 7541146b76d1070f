// What the browser tests and the page benchmark run against: the real tool and Chromium. Every
// child process is ended by its own handle, never by name.
import { spawn } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { once } from 'node:events';
import { setTimeout as sleep } from 'node:timers/promises';

export const TOOL_PORT = 8200;
export const BASE = `http://127.0.0.1:${TOOL_PORT}`;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run these tests through ctest)`);
  return value;
}

// Chromium from PATH (QV_CHROMIUM overrides); Playwright adds --no-sandbox itself.
export function findChromium() {
  if (process.env.QV_CHROMIUM) return process.env.QV_CHROMIUM;
  const names = ['chromium', 'chromium-browser', 'google-chrome', 'google-chrome-stable'];
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error('Chromium was not found on PATH (set QV_CHROMIUM)');
}

async function stopChild(child, signal = 'SIGTERM') {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  child.kill(signal);
  const done = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]);
  if (!done) {
    child.kill('SIGKILL');
    await exited;
  }
}

function portInUse(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// The built tool in headless mode without a browser, with HOME pointing at `home` so its CSV
// logs land in a temporary folder, and `args` added (['--demo']). Resolves once the server
// answers (GET /api/ports).
export async function startTool(home, args = []) {
  if (await portInUse(TOOL_PORT)) {
    throw new Error(`port ${TOOL_PORT} is already in use: another instance of the tool (or another test) holds it`);
  }
  const child = spawn(required('QV_TOOL'), ['--no-browser', '--no-gui', ...args], {
    env: { ...process.env, HOME: home },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.setEncoding('utf8').on('data', (d) => { output += d; });
  child.stderr.setEncoding('utf8').on('data', (d) => { output += d; });
  const deadline = Date.now() + 20000;
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`the tool ended at start (${child.exitCode ?? child.signalCode}):\n${output}`);
    }
    try {
      const res = await fetch(`${BASE}/api/ports`);
      if (res.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      await stopChild(child, 'SIGKILL');
      throw new Error(`the tool did not answer within 20 s:\n${output}`);
    }
    await sleep(100);
  }
  return {
    output: () => output,
    stop: () => stopChild(child),
  };
}

export async function getJson(route) {
  const res = await fetch(`${BASE}${route}`);
  if (!res.ok) throw new Error(`GET ${route}: HTTP ${res.status}`);
  return res.json();
}

// Waits until check() gives a truthy value (checked every 100 ms); fails with `what` after the
// deadline, showing the last value seen.
export async function eventually(what, check, deadlineMs = 10000) {
  const deadline = Date.now() + deadlineMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    await sleep(100);
  }
}
