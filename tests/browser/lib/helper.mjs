// The real helper executable for browser tests: a private copy beside its own appsettings.json, a temp
// HOME with the XDG folders under it, a recording xdg-open first on PATH and a private session bus with a
// recording notification service (so neither the greeting nor the shell mode reaches a real desktop),
// and its output captured to files.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export const helperExe = requiredEnv('TARVIKVX_HELPER_EXE');
export const notificationServiceExe = requiredEnv('TARVIKVX_NOTIFICATION_SERVICE_EXE');

export function requiredEnv(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run the browser tests through CTest (./test)`);
  return v;
}

// A loopback port that nothing listens on right now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Helpers still running when the test process ends (a suite that threw half-way) go with it.
const live = new Set();
// Notification services end on SIGTERM, taking their private bus with them.
const services = new Set();
process.on('exit', () => {
  for (const proc of live) proc.kill('SIGKILL');
  for (const proc of services) proc.kill('SIGTERM');
});

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function pollUntil(what, fn, timeoutMs = 10000, stepMs = 50) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() >= until) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(stepMs);
  }
}

// Plain HTTP to the helper without an Origin header, as a local program talks to it.
export async function localRequest(port, method, target, { headers = {}, body } = {}) {
  const res = await fetch(`http://127.0.0.1:${port}${target}`, { method, headers, body });
  return { status: res.status, headers: res.headers, body: Buffer.from(await res.arrayBuffer()) };
}

export class Helper {
  // dir: a folder owned by the test; settings: the TarviKvxService object; env: extra environment.
  constructor(dir, { settings, env = {} }) {
    this.dir = dir;
    this.port = settings.Port;
    this.home = path.join(dir, 'home');
    this.appDir = path.join(dir, 'app');
    this.bin = path.join(dir, 'bin');
    this.exe = path.join(this.appDir, 'tarvikvx-helper');
    for (const d of [this.home, this.appDir, this.bin]) fs.mkdirSync(d, { recursive: true });
    fs.copyFileSync(helperExe, this.exe);
    fs.chmodSync(this.exe, 0o755);
    fs.writeFileSync(path.join(this.appDir, 'appsettings.json'), JSON.stringify({ TarviKvxService: settings }));
    for (const tool of ['xdg-open']) {
      const calls = path.join(dir, `${tool}.calls`);
      fs.writeFileSync(path.join(this.bin, tool),
        `#!/bin/sh\nprintf '%s\\n' "$*" >> '${calls}'\n`, { mode: 0o755 });
    }
    this.env = {
      ...process.env,
      HOME: this.home,
      XDG_DATA_HOME: path.join(this.home, '.local', 'share'),
      XDG_STATE_HOME: path.join(this.home, '.local', 'state'),
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      XDG_CACHE_HOME: path.join(this.home, '.cache'),
      PATH: `${this.bin}:${process.env.PATH || '/usr/bin:/bin'}`,
      // The usage report stays on this machine should a run ever reach its first sending.
      TARVIKVX_TELEMETRY_URL: 'http://127.0.0.1:9/',
      ...env,
    };
    delete this.env.DBUS_SESSION_BUS_ADDRESS;
    delete this.env.DISPLAY;
    delete this.env.WAYLAND_DISPLAY;
    this.runs = 0;
    this.proc = null;
  }

  stateDir() { return path.join(this.env.XDG_DATA_HOME, 'TarviKvx'); }
  logPath() { return path.join(this.env.XDG_STATE_HOME, 'TarviKvx', 'helper.log'); }
  logText() { return readOr(this.logPath(), ''); }
  stderrText() { return readOr(path.join(this.dir, `stderr.${this.runs}.txt`), ''); }

  // The usage report's state file: the helper counts every signing attempt that reaches the card code there.
  telemetry() {
    const text = readOr(path.join(this.stateDir(), 'telemetry.json'), null);
    return text === null ? null : JSON.parse(text);
  }

  // Addresses the recording xdg-open was given, in order.
  opened() {
    return readOr(path.join(this.dir, 'xdg-open.calls'), '').split('\n').filter(Boolean);
  }

  // Notifications the helper showed, as "summary<TAB>body" lines.
  notifications() {
    return readOr(path.join(this.dir, 'notifications.txt'), '').split('\n').filter(Boolean);
  }

  // The desktop's notification service, on a private session bus of this helper's own: the greeting and
  // the usage report's notice are shown there (the notice must be shown before anything is counted).
  async startNotificationService() {
    const proc = spawn(notificationServiceExe, [path.join(this.dir, 'notifications.txt')],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    services.add(proc);
    const address = await new Promise((resolve, reject) => {
      let text = '';
      proc.stdout.on('data', (chunk) => {
        text += chunk;
        const end = text.indexOf('\n');
        if (end >= 0) resolve(text.slice(0, end));
      });
      proc.once('exit', (code) => reject(new Error(`the notification service exited with status ${code}`)));
    });
    proc.once('exit', () => services.delete(proc));
    // It lives as long as the test process and must not keep that from ending.
    proc.stdout.destroy();
    proc.unref();
    this.env.DBUS_SESSION_BUS_ADDRESS = address;
    this.notificationService = proc;
  }

  async start() {
    if (!this.notificationService) await this.startNotificationService();
    this.runs += 1;
    const out = fs.openSync(path.join(this.dir, `stdout.${this.runs}.txt`), 'w');
    const err = fs.openSync(path.join(this.dir, `stderr.${this.runs}.txt`), 'w');
    const proc = spawn(this.exe, [], { cwd: this.appDir, env: this.env, stdio: ['ignore', out, err] });
    fs.closeSync(out);
    fs.closeSync(err);
    this.proc = proc;
    proc.exitStatus = null;
    live.add(proc);
    proc.exited = new Promise((resolve) => proc.once('exit', (code, signal) => {
      live.delete(proc);
      proc.exitStatus = code ?? 128 + (signal ? (signalNumbers[signal] ?? 0) : 0);
      resolve(proc.exitStatus);
    }));
    try {
      await pollUntil(`the helper to answer /api/health on port ${this.port}`, async () => {
        if (proc.exitStatus !== null) throw new Error(`helper exited with status ${proc.exitStatus}`);
        try {
          return (await localRequest(this.port, 'GET', '/api/health')).status === 200;
        } catch {
          return false;
        }
      }, 20000);
    } catch (e) {
      throw new Error(`${e.message}\n--- stderr ---\n${this.stderrText()}\n--- log ---\n${this.logText()}`);
    }
  }

  // SIGTERM once the helper handles it (its main loop installs the handler a moment after the port
  // answers); resolves to the exit status.
  async stop() {
    const proc = this.proc;
    if (!proc || proc.exitStatus !== null) return proc ? proc.exitStatus : null;
    await pollUntil('the helper to handle SIGTERM', () => proc.exitStatus !== null || catchesSignal(proc.pid, 15), 10000)
      .catch(() => {});
    if (proc.exitStatus === null) proc.kill('SIGTERM');
    const timer = setTimeout(() => proc.kill('SIGKILL'), 15000);
    const status = await proc.exited;
    clearTimeout(timer);
    return status;
  }

  kill() {
    if (this.proc && this.proc.exitStatus === null) this.proc.kill('SIGKILL');
  }

  // Runs this helper's executable in shell mode (as a file manager entry does); resolves to its exit status.
  shell(intent, file) {
    const r = spawnSync(this.exe, ['--shell', intent, file], { cwd: this.appDir, env: this.env, timeout: 30000 });
    if (r.error) throw r.error;
    return r.status;
  }
}

const signalNumbers = { SIGINT: 2, SIGKILL: 9, SIGTERM: 15, SIGABRT: 6, SIGSEGV: 11 };

function catchesSignal(pid, signal) {
  const status = readOr(`/proc/${pid}/status`, '');
  const m = /^SigCgt:\s*([0-9a-f]+)$/m.exec(status);
  return m !== null && ((BigInt(`0x${m[1]}`) >> BigInt(signal - 1)) & 1n) === 1n;
}

export function readOr(file, fallback) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return fallback;
  }
}
