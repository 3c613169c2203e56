// What the Node tests of the clients share: the real server binary started
// in a temporary Bin (a dice table that favours high points, a fake wallet
// on 127.0.0.1 that accepts every call), bounded polling and a tally of
// named checks. Nothing here measures how long anything takes.
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repo = join(dirname(fileURLToPath(import.meta.url)), '../..');
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// `fn()` until it returns something truthy, which is returned; at most
// `polls` polls `pollMs` apart, then it throws.
export async function until(what, fn, polls = 1200, pollMs = 25) {
  for (let i = 0; i < polls; i++) {
    const v = await fn();
    if (v) return v;
    await sleep(pollMs);
  }
  throw new Error(`gave up waiting for ${what}`);
}

// Named checks that print ok or FAIL and count the failures; finish() prints
// the closing line and ends the process with its status.
export function tally() {
  let failures = 0;
  return {
    check(what, fn) {
      try {
        fn();
        console.log(`ok   ${what}`);
      } catch (e) {
        failures++;
        console.log(`FAIL ${what}\n     ${e.message.split('\n').join('\n     ')}`);
      }
    },
    fail(text) {
      failures++;
      console.log(`FAIL ${text}`);
    },
    get failures() { return failures; },
    finish() {
      console.log(failures ? `${failures} failed` : 'all passed');
      process.exit(failures ? 1 : 0);
    },
  };
}

// A dice table that favours high points, the same for every kind of throw:
// games end soon.
export function diceTable() {
  const rows = [[1, 500], [2, 1000], [3, 2000], [4, 3500], [5, 6000], [6, 10000]];
  let o = '点数,权重,人数,最后一架,最后区域,最后点数\nINT,INT,INT,INT,INT,INT\n' +
    'ds,weight,playerNum,finialPlane,finialArea,finialPoint\nDs,Weight,PlayerNum,FinialPlane,FinialArea,FinialPoint\n';
  const add = (pn, fp, fa, fpt) => { for (const [d, w] of rows) o += `${d},${w},${pn},${fp},${fa},${fpt}\n`; };
  for (const p of [1, 2]) add(p, 2, 0, 0);
  for (const p of [1, 2]) add(p, 1, 1, 0);
  add(0, 1, 1, 6);
  return o;
}

// Starts the server (VANTOR_BINARY, or Bin/Server/Vantor) with game seconds
// of `secondMs` and the extra environment `env`, and resolves once it
// listens. `web` copies Bin/Web for the page; `prepare(bin, tmp)` may add
// files before the start. The answer: { port, walletCalls ([{ path, body }]),
// log() (the server's stderr so far), stop() (resolves once it ended) }.
export async function startServer({ name, secondMs, env = {}, web = false, prepare } = {}) {
  const binary = process.env.VANTOR_BINARY || join(repo, 'Bin/Server/Vantor');
  const walletCalls = [];
  const wallet = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      walletCalls.push({ path: req.url, body });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"code":200,"msg":"ok","data":[]}');
    });
  });
  await new Promise((r) => wallet.listen(0, '127.0.0.1', r));

  const tmp = mkdtempSync(join(tmpdir(), `vantor-${name}-`));
  const bin = join(tmp, 'Bin');
  for (const d of ['Server', 'Config', 'Log']) mkdirSync(join(bin, d), { recursive: true });
  cpSync(join(repo, 'Bin/Scp'), join(bin, 'Scp'), { recursive: true });
  writeFileSync(join(bin, 'Scp/Sz.csv'), diceTable());
  if (web) cpSync(join(repo, 'Bin/Web'), join(bin, 'Web'), { recursive: true });
  writeFileSync(join(bin, 'Config/dev.conf'),
    `GameName = Vantor\nServerName = ${name}\nDBHost = 127.0.0.1\nDBPort = 1\nDBUser = vantor\nDBName = vantor\n` +
    `GMPort = 0\nWEBPort = 127.0.0.1:0\nBaseURL = http://127.0.0.1:${wallet.address().port}/\n`);
  if (prepare) prepare(bin, tmp);

  let stderr = '';
  const server = spawn(binary, ['--tag=dev'], {
    cwd: join(bin, 'Server'),
    env: { ...process.env, VANTOR_SECOND_MS: String(secondMs), VANTOR_WALLET_SECRET: `${name}-test-secret`, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  server.stderr.on('data', (c) => (stderr += c));
  let exited = false;
  const exit = new Promise((r) => server.on('exit', () => { exited = true; r(); }));
  let stopped = false;
  // Waits (bounded) for the server to end before its folder goes: a stopping
  // server still writes there.
  const stop = async () => {
    if (stopped) return;
    stopped = true;
    if (!exited) server.kill('SIGTERM');
    await Promise.race([exit, sleep(30000)]);
    wallet.close();
    rmSync(tmp, { recursive: true, force: true, maxRetries: 5 });
  };
  try {
    const port = Number(await until('the server to listen', () => {
      if (exited) throw new Error(`the server exited:\n${stderr.slice(-2000)}`);
      const m = /web server listening on \S+:(\d+)\n/.exec(stderr);
      return m && stderr.includes('服务器启动完成') ? m[1] : null;
    }));
    return { port, walletCalls, log: () => stderr, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}
