// The browser page end to end: the real server binary in a temporary Bin
// serves the page; headless Chromium (Debian's) opens it three times. One
// player creates a room and plays by clicking, the other hands its game to
// the server, a third person watches. What each page shows (whose turn, the
// planes' squares, the result) is checked against the frames the server sent
// to that page, decoded here with the same .proto files.
//
// Waits are bounded by a number of polls; nothing asserts how long anything
// takes. Needs a built server (Bin/Server/Vantor or VANTOR_BINARY) and
// /usr/bin/chromium (or VANTOR_CHROMIUM).
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import protobuf from 'protobufjs';
import { chromium } from 'playwright-core';
import { vendoredCopyIsCurrent } from './vendor.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '../..');
const binary = process.env.VANTOR_BINARY || join(repo, 'Bin/Server/Vantor');
const chromiumPath = process.env.VANTOR_CHROMIUM || '/usr/bin/chromium';
const artifacts = process.env.VANTOR_BROWSER_ARTIFACTS || join(here, 'artifacts');
// Long enough for a clicking test to act within a turn (11 game seconds), short
// enough for a whole game; the page beats twice a game second.
const SECOND_MS = 100;
const POLL_MS = 25;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let failures = 0;
function check(what, fn) {
  try {
    fn();
    console.log(`ok   ${what}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${what}\n     ${e.message.split('\n').join('\n     ')}`);
  }
}
async function until(what, fn, polls = 1200) {
  for (let i = 0; i < polls; i++) {
    const v = await fn();
    if (v) return v;
    await sleep(POLL_MS);
  }
  throw new Error(`gave up waiting for ${what}`);
}

// ---- schema, board ------------------------------------------------------------------

const root = new protobuf.Root();
root.loadSync([join(repo, 'Server/Message/MessageID.proto'), join(repo, 'Server/Message/Message.proto')],
  { keepCase: true });
const ID = root.lookupEnum('KvMessage.MSGID').values;
const BODY = {
  [ID.Start_Game_Rsp]: 'GameStartRsp', [ID.Throw_The_Dice_Rsp]: 'ThrowTheDiceRsp',
  [ID.Start_Plane_Rsp]: 'PlaneStartRsp', [ID.Move_Rsp]: 'MoveRsp', [ID.Get_User_Info_Rsp]: 'GetUserInfoRsp',
  [ID.Trusteeship_Rsp]: 'TrusteeshipRsp', [ID.Eng_Game_Rsp]: 'EndGameRsp', [ID.Pb_Error_Rsp]: 'PbErrorRsp',
  [ID.Send_Msg_Rsp]: 'SendMsgRsp', [ID.Room_Join_User_Rsp]: 'JoinRoomInfoRsp', [ID.Room_Quit_Rsp]: 'RoomQuitUserRsp',
};
function decodeFrame(buf) {
  const b = Buffer.isBuffer(buf) ? buf : Buffer.from(buf, 'binary');
  const id = b.readUInt16BE(4);
  const name = BODY[id];
  return { id, m: name ? root.lookupType('KvMessage.' + name).decode(b.subarray(6)) : null };
}

// The squares of the four board paths, written out independently of the page.
const ring = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
const PATHS = [
  ring(1, 57),
  [...ring(14, 51), 76, ...ring(1, 12), ...ring(58, 63)],
  [...ring(27, 51), 76, ...ring(1, 25), ...ring(64, 69)],
  [...ring(40, 51), 76, ...ring(1, 38), ...ring(70, 75)],
];
const pathOf = (seat, n) => (n === 2 ? [0, 2][seat] : seat);
const sameSquares = (a, b) =>
  JSON.stringify(Object.entries(a).sort()) === JSON.stringify(Object.entries(b).sort());
function expectedSquares(players, n) {
  const out = {};
  for (const p of players) {
    for (const q of p.planes) {
      const status = q.planeStatus ?? 0;
      out[`${p.seatId ?? 0}/${q.planeId}`] = status === 0 ? 'hangar' : String(PATHS[pathOf(p.seatId ?? 0, n)][q.currentIndex ?? 0]);
    }
  }
  return out;
}

// ---- fake wallet, server -------------------------------------------------------------

// A dice table that favours high points, the same for every kind of throw.
function szCsv() {
  const rows = [[1, 500], [2, 1000], [3, 2000], [4, 3500], [5, 6000], [6, 10000]];
  let o = '点数,权重,人数,最后一架,最后区域,最后点数\nINT,INT,INT,INT,INT,INT\n' +
    'ds,weight,playerNum,finialPlane,finialArea,finialPoint\nDs,Weight,PlayerNum,FinialPlane,FinialArea,FinialPoint\n';
  const add = (pn, fp, fa, fpt) => { for (const [d, w] of rows) o += `${d},${w},${pn},${fp},${fa},${fpt}\n`; };
  for (const p of [1, 2]) add(p, 2, 0, 0);
  for (const p of [1, 2]) add(p, 1, 1, 0);
  add(0, 1, 1, 6);
  return o;
}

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

const tmp = mkdtempSync(join(tmpdir(), 'vantor-browser-'));
const bin = join(tmp, 'Bin');
for (const d of ['Server', 'Config', 'Log']) mkdirSync(join(bin, d), { recursive: true });
cpSync(join(repo, 'Bin/Scp'), join(bin, 'Scp'), { recursive: true });
writeFileSync(join(bin, 'Scp/Sz.csv'), szCsv());
cpSync(join(repo, 'Bin/Web'), join(bin, 'Web'), { recursive: true });
writeFileSync(join(bin, 'Config/dev.conf'),
  `GameName = Vantor\nServerName = browser\nDBHost = 127.0.0.1\nDBPort = 1\nDBUser = vantor\nDBName = vantor\n` +
  `GMPort = 0\nWEBPort = 127.0.0.1:0\nBaseURL = http://127.0.0.1:${wallet.address().port}/\n`);
// A secret outside the web folder, and a link inside it that points there.
writeFileSync(join(tmp, 'secret.txt'), 'not for the page');
symlinkSync(join(tmp, 'secret.txt'), join(bin, 'Web/leak.css'));

let stderr = '';
const server = spawn(binary, ['--tag=dev'], {
  cwd: join(bin, 'Server'),
  env: { ...process.env, VANTOR_SECOND_MS: String(SECOND_MS), VANTOR_WALLET_SECRET: 'browser-test-secret' },
  stdio: ['ignore', 'ignore', 'pipe'],
});
server.stderr.on('data', (c) => (stderr += c));
let browser = null;

async function cleanUp() {
  if (browser) await browser.close().catch(() => {});
  server.kill('SIGTERM');
  wallet.close();
  rmSync(tmp, { recursive: true, force: true });
}

try {
  const port = Number(await until('the server to listen', () => {
    const m = /web server listening on \S+:(\d+)\n/.exec(stderr);
    return m && stderr.includes('服务器启动完成') ? m[1] : null;
  }));
  const base = `http://127.0.0.1:${port}`;

  // ---- the page's files -------------------------------------------------------------
  check('the page loads the pinned protobuf library (npm run vendor)', () => assert.ok(vendoredCopyIsCurrent()));
  const cases = [
    ['/play', 200, 'text/html; charset=utf-8'],
    ['/play/', 200, 'text/html; charset=utf-8'],
    ['/play/play.js', 200, 'text/javascript; charset=utf-8'],
    ['/play/play.css', 200, 'text/css; charset=utf-8'],
    ['/play/proto/Message.proto', 200, 'text/plain; charset=utf-8'],
    ['/play/vendor/protobuf.min.js', 200, 'text/javascript; charset=utf-8'],
    ['/play/client/vantor.js', 200, 'text/javascript; charset=utf-8'],
    ['/play/../Config/dev.conf', 404],
    ['/play/%2e%2e/Config/dev.conf', 404],
    ['/play/..%2fConfig%2fdev.conf', 404],
    ['/play/.hidden.js', 404],
    ['/play/leak.css', 404],
    ['/play/missing.js', 404],
    ['/play/index.exe', 404],
    ['/playground', 404],
  ];
  for (const [path, status, type] of cases) {
    const r = await fetch(base + path, { redirect: 'manual' });
    const text = await r.text();
    check(`GET ${path} answers ${status}`, () => {
      assert.equal(r.status, status);
      assert.equal(r.headers.get('access-control-allow-origin'), '*');
      if (type) assert.equal(r.headers.get('content-type'), type);
      else assert.ok(!text.includes('not for the page') && !text.includes('WEBPort'));
    });
  }

  // ---- three people ----------------------------------------------------------------------
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox', '--disable-dev-shm-usage'] });
  const url = `${base}/play?beat=${SECOND_MS * 2}&second=${SECOND_MS}`;
  async function person(uid) {
    const page = await browser.newPage({ viewport: { width: 1200, height: 760 } });
    const frames = [];
    page.on('websocket', (ws) => ws.on('framereceived', (f) => frames.push(decodeFrame(f.payload))));
    page.on('pageerror', (e) => {
      failures++;
      console.log(`FAIL page error on ${uid}: ${e.message}`);
    });
    await page.goto(url);
    await until(`the page of ${uid} to be ready`, () => page.evaluate(() => document.body.dataset.ready === '1'));
    await page.fill('#uid', uid);
    await page.click('#connect');
    await until(`${uid} to connect`, async () => (await page.textContent('#conn-state')).startsWith('connected'));
    return { uid, page, frames };
  }
  const errorsOf = (p) => p.page.$$eval('#errors li', (lis) => lis.map((l) => l.textContent));
  const last = (p, id) => [...p.frames].reverse().find((f) => f.id === id)?.m;

  const host = await person('7001');
  const guest = await person('7002');
  const watcher = await person('7003');

  // The watcher tries matchmaking first and changes its mind.
  await watcher.page.fill('#fee', '50');
  await watcher.page.click('#match');
  await until('the match lobby', () => watcher.page.isVisible('#lobby'));
  await watcher.page.click('#cancel-match');
  await until('the cancel', async () => last(watcher, ID.Room_Quit_Rsp) && !(await watcher.page.isVisible('#lobby')));

  await host.page.fill('#fee', '100');
  await host.page.selectOption('#size', '2');
  await host.page.click('#create');
  await until('the lobby', () => host.page.isVisible('#lobby'));
  const room = (await host.page.textContent('#lobby-room')).trim();
  await host.page.click('#take-seat');
  await until('the host seated', async () => (await host.page.textContent('#seats')).includes('7001 (you)'));
  await host.page.click('#start');
  const refused = await until('the refused start', async () => (await errorsOf(host)).length && errorsOf(host));
  check('the error text the server sends is shown', () => assert.deepEqual(refused, ['一个人不能游戏']));

  await guest.page.fill('#room-id', room);
  await guest.page.click('#open-lobby');
  await until('the guest lobby', () => guest.page.isVisible('#lobby'));
  await guest.page.click('#take-seat');
  await until('both seated', async () => (await host.page.textContent('#seats')).includes('7002'));
  // The start is refused while a seat's fee is still being charged: the host
  // presses Start again, as a person would after reading the error.
  const unpaid = async () => (await errorsOf(host)).filter((e) => e === '有玩家未支付入场费，不能开始游戏').length;
  let refusals = await unpaid();
  await host.page.click('#start');
  await until('both game screens', async () => {
    if ((await host.page.isVisible('#play')) && (await guest.page.isVisible('#play'))) return true;
    const now = await unpaid();
    if (now > refusals) {
      refusals = now;
      await host.page.click('#start');
    }
    return false;
  });
  await guest.page.click('#trust');
  await until('the guest under trusteeship', async () => (await guest.page.textContent('#trust')) === 'Trusteeship: on');

  await watcher.page.fill('#room-id', room);
  await watcher.page.click('#watch');
  await until('the watcher sees the game', () => watcher.page.isVisible('#play'));
  await host.page.fill('#chat-text', 'good luck');
  await host.page.click('#chat-form button');
  await until('the chat line at the watcher', async () => (await watcher.page.textContent('#chat-log')).includes('7001: good luck'));

  const hostSeat = Number(last(host, ID.Get_User_Info_Rsp).selfSeatId ?? 0);
  const n = 2;
  const planesShown = (p) => p.page.$$eval('#planes g.plane', (gs) =>
    Object.fromEntries(gs.map((g) => [`${g.dataset.seat}/${g.dataset.plane}`, g.dataset.square])));
  const latestPlayers = (p) => {
    const f = [...p.frames].reverse().find((x) => [ID.Throw_The_Dice_Rsp, ID.Move_Rsp, ID.Start_Plane_Rsp].includes(x.id));
    return f ? f.m.players : null;
  };

  // The host plays by clicking until the result is shown. While it chooses,
  // the server waits for it, so every page shows a settled board.
  let choices = 0, throws = 0, mismatches = [], shot = false;
  for (let i = 0; i < 20000; i++) {
    if (await host.page.isVisible('#result')) break;
    const s = await host.page.evaluate(() => ({
      turn: document.getElementById('turn').dataset.seat,
      turnText: document.getElementById('turn').textContent,
      canThrow: !document.getElementById('throw').disabled,
      trust: document.getElementById('trust').dataset.on === '1',
      candidate: document.querySelector('#planes g.candidate')?.dataset.plane ?? null,
    }));
    if (s.trust) {
      // Too slow for once: the server took over; take the game back.
      await host.page.click('#trust').catch(() => {});
    } else if (s.candidate != null) {
      const expected = expectedSquares(latestPlayers(host), n);
      for (const p of [host, watcher]) {
        // The watcher's copy of the throw travels on its own connection.
        let shown = null, turn = null;
        for (let k = 0; k < 40; k++) {
          shown = await planesShown(p);
          turn = await p.page.getAttribute('#turn', 'data-seat');
          if (sameSquares(shown, expected) && Number(turn) === hostSeat) break;
          await sleep(POLL_MS);
        }
        if (!sameSquares(shown, expected) || Number(turn) !== hostSeat)
          mismatches.push({ who: p.uid, turn, shown, expected });
      }
      if (s.turnText !== 'Your turn') mismatches.push({ who: 'host', turnText: s.turnText });
      if (!shot && choices >= 12) {
        mkdirSync(artifacts, { recursive: true });
        await watcher.page.screenshot({ path: join(artifacts, 'board-midgame.png') });
        shot = true;
      }
      choices++;
      await host.page.click(`#planes g.candidate[data-plane="${s.candidate}"]`, { timeout: 2000 }).catch(() => {});
    } else if (s.canThrow && Number(s.turn) === hostSeat) {
      throws++;
      await host.page.click('#throw', { timeout: 2000 }).catch(() => {});
    }
    await sleep(POLL_MS);
  }
  console.log(`host threw ${throws} times and chose a plane ${choices} times`);
  check('the game was played to its result by clicks', () => assert.ok(throws > 0 && choices > 0));
  check('whose turn and every plane square matched the server while the host chose', () =>
    assert.deepEqual(mismatches.slice(0, 3), []));

  // ---- the result ------------------------------------------------------------------------
  for (const p of [host, guest, watcher]) {
    await until(`${p.uid}'s result`, () => p.page.isVisible('#result'));
    const end = last(p, ID.Eng_Game_Rsp);
    const rows = await p.page.$$eval('#result-rows tr', (trs) => trs.map((tr) =>
      [...tr.children].map((td) => td.textContent)));
    check(`${p.uid} sees the places and prizes the server sent`, () => {
      assert.ok(end, 'no result frame');
      assert.deepEqual(rows.map((r) => [Number(r[0]), Number(r[1]), Number(r[3])]),
        end.seatID.map((s, i) => [i + 1, s, end.money[i]]));
      assert.equal(rows.length, 2);
    });
    const shown = await planesShown(p);
    check(`${p.uid} sees the final board the server sent`, () =>
      assert.deepEqual(shown, expectedSquares(latestPlayers(p), n)));
  }
  for (const p of [host, watcher]) {
    const captures = p.frames.filter((f) => f.id === ID.Move_Rsp && f.m.tKickEvent?.kickPlayer?.length)
      .map((f) => f.m.tKickEvent.kickPlayer[0].planeID);
    const logged = await p.page.$$eval('#log li', (lis) => lis.map((l) => l.textContent)
      .filter((t) => t.includes('capturing')).map((t) => /capturing plane (\d)/.exec(t)[1]));
    console.log(`${p.uid}: ${captures.length} captures`);
    check(`${p.uid}'s game log shows every capture the server reported`, () => assert.deepEqual(logged, captures));
  }
  check('the guest played under trusteeship throughout', () =>
    assert.ok(guest.frames.some((f) => f.id === ID.Trusteeship_Rsp && f.m.trust)));
  const winnerSeat = last(watcher, ID.Eng_Game_Rsp).seatID[0];
  const home = await watcher.page.$$eval(`#planes g.plane[data-seat="${winnerSeat}"][data-status="2"]`, (g) => g.length);
  check('the winner has four planes home on the watcher page', () => assert.equal(home, 4));

  // ---- play again ---------------------------------------------------------------------------
  await host.page.click('#again');
  await until('the host back in its lobby', async () => (await host.page.isVisible('#lobby')) &&
    (await host.page.textContent('#seats')).includes('7001 (you)'));
  await guest.page.click('#again');
  await until('the guest seated again', async () => (await guest.page.isVisible('#lobby')) &&
    (await guest.page.textContent('#seats')).includes('7002 (you)'));
  for (const p of [guest, watcher]) {
    const errs = await errorsOf(p);
    check(`${p.uid} was shown no error`, () => assert.deepEqual(errs, []));
  }
  check('the wallet was asked for the fees and the prize', () =>
    assert.ok(walletCalls.filter((c) => c.path.includes('operatingWallet')).length >= 3));
  if (shot) console.log(`screenshot: ${join(artifacts, 'board-midgame.png')}`);
} catch (e) {
  failures++;
  console.log(`FAIL ${e.stack}`);
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, 'server-stderr.txt'), stderr);
  console.log(`server log: ${join(artifacts, 'server-stderr.txt')}`);
} finally {
  await cleanUp();
}
console.log(failures ? `${failures} failed` : 'all passed');
process.exit(failures ? 1 : 0);
