// The JavaScript client under Node against the real server binary: the frame
// codec, two players who play a created-room game to its end with the
// client's helpers (one throws and chooses by hand, both through the same
// play loop as the README's), a watcher, reconnecting on demand and an error
// text. The server runs in a temporary Bin with a fake wallet.
//
// Needs a built server (Bin/Server/Vantor or VANTOR_BINARY) and `npm ci` in
// tests/browser: protobuf.js and, before Node 22, the WebSocket class bundled
// with playwright-core come from there. Waits are bounded; nothing asserts how
// long anything takes.
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { Connection, GOAL_INDEX, decodeFrame, encodeFrame, has, loadSchema, squareOf } from './vantor.js';
import { play } from './play-example.js';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '../..');
const requireFromBrowserTests = createRequire(join(repo, 'tests/browser/package.json'));
const protobuf = requireFromBrowserTests('protobufjs');
// Node 22 and later have a WebSocket class; before, the one bundled with the
// pinned playwright-core serves.
const WebSocketClass = globalThis.WebSocket ?? requireFromBrowserTests('playwright-core/lib/utilsBundle').ws;
const binary = process.env.VANTOR_BINARY || join(repo, 'Bin/Server/Vantor');
const SECOND_MS = 100;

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
    await sleep(25);
  }
  throw new Error(`gave up waiting for ${what}`);
}

// ---- the codec, without a server ---------------------------------------------------

const schema = await loadSchema(protobuf, [join(repo, 'Server/Message/MessageID.proto'),
  join(repo, 'Server/Message/Message.proto')]);
check('the heartbeat answer is the six bytes of the guide', () => {
  assert.deepEqual([...encodeFrame(64)], [0, 0, 0, 2, 0, 0x40]);
  assert.deepEqual([...schema.encode('MSGID_Heartbeat_Push_Rsp')], [0, 0, 0, 2, 0, 0x40]);
});
check('a frame carries its length, id and body; the length field is not trusted', () => {
  const f = schema.encode('Room_Info_Req', 'RoomInfoReq', { roomId: 0, uid: '7' });
  assert.equal(new DataView(f.buffer).getUint32(0), f.length - 4);
  const d = decodeFrame(f);
  assert.equal(d.id, 46);
  const m = schema.type('RoomInfoReq').decode(d.body);
  assert.ok(has(m, 'roomId'), 'an optional field set to 0 is sent');
  assert.equal(m.uid, '7');
  f[3] = 99;
  assert.equal(decodeFrame(f).body.length, d.body.length);
  assert.equal(decodeFrame(new Uint8Array(5)), null);
});

// ---- fake wallet, server ------------------------------------------------------------

// A dice table that favours high points, for a short game.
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

const walletBodies = [];
const wallet = createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    walletBodies.push(body);
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('{"code":200,"msg":"ok","data":[]}');
  });
});
await new Promise((r) => wallet.listen(0, '127.0.0.1', r));

const tmp = mkdtempSync(join(tmpdir(), 'vantor-client-'));
const bin = join(tmp, 'Bin');
for (const d of ['Server', 'Config', 'Log']) mkdirSync(join(bin, d), { recursive: true });
cpSync(join(repo, 'Bin/Scp'), join(bin, 'Scp'), { recursive: true });
writeFileSync(join(bin, 'Scp/Sz.csv'), szCsv());
writeFileSync(join(bin, 'Config/dev.conf'),
  `GameName = Vantor\nServerName = client\nDBHost = 127.0.0.1\nDBPort = 1\nDBUser = vantor\nDBName = vantor\n` +
  `GMPort = 0\nWEBPort = 127.0.0.1:0\nBaseURL = http://127.0.0.1:${wallet.address().port}/\n`);

let stderr = '';
const server = spawn(binary, ['--tag=dev'], {
  cwd: join(bin, 'Server'),
  env: { ...process.env, VANTOR_SECOND_MS: String(SECOND_MS), VANTOR_WALLET_SECRET: 'client-test-secret' },
  stdio: ['ignore', 'ignore', 'pipe'],
});
server.stderr.on('data', (c) => (stderr += c));
const conns = [];

try {
  const port = Number(await until('the server to listen', () => {
    const m = /web server listening on \S+:(\d+)\n/.exec(stderr);
    return m && stderr.includes('服务器启动完成') ? m[1] : null;
  }));
  const connect = async () => {
    const c = new Connection({ url: `ws://127.0.0.1:${port}/ping`, schema, WebSocket: WebSocketClass,
      beatMs: 5 * SECOND_MS });
    conns.push(c);
    return c.open();
  };

  // ---- a created-room game, both players through the play loop ------------------------
  const a = await connect(), b = await connect();
  a.createRoom({ uid: '1001', playerNum: 2, admissionFee: 100, name: 'Ann', money: 0 });
  const { roomId } = await a.next('Create_Game_Rsp', { failOnError: true });
  for (const [c, uid] of [[a, '1001'], [b, '1002']]) {
    c.roomInfo(roomId, uid);
    await c.next('Room_Info_Rsp', { failOnError: true });
    c.joinRoom(roomId, uid);
    await c.next('Room_Join_User_Rsp', { filter: (m) => m.playerID === uid, failOnError: true });
  }
  // The start needs both fees taken: the wallet's answers may still be on their way.
  await until('the start to be ordered', async () => {
    a.drain();
    a.startGame();
    return a.next('Room_Start_Game_Rsp', { failOnError: true, waitMs: 5000 }).then(() => true, () => sleep(100));
  }, 50);
  await b.next('Room_Start_Game_Rsp');

  const moves = [];
  const games = [a, b].map((c) => play(c));
  a.onMessage = ((inner) => (f) => { inner(f); if (f.name === 'Move_Rsp') moves.push(f.message); })(a.onMessage);
  a.enterGame('1001', roomId);
  b.enterGame('1002', roomId);
  const w = await connect();
  w.watch(roomId);
  const seen = await w.next('Get_User_Info_Rsp');
  const [outA, outB] = await Promise.all(games);
  const [endA, endB] = [outA.result, outB.result];
  const endW = await w.next('Eng_Game_Rsp', { waitMs: 60000 });

  check('the watcher was answered as one', () => {
    assert.ok(!has(seen, 'selfSeatId'));
    assert.equal(seen.gameType, 1);
  });
  check('both players and the watcher see one result, first place first', () => {
    for (const r of [endB, endW]) assert.deepEqual(r.toJSON(), endA.toJSON());
    assert.equal(endA.seatID.length, 2);
    assert.deepEqual(endA.money, [190, 0]);
  });
  check('the winner brought all four planes to the goal, on its own goal square', () => {
    const winner = endA.seatID[0];
    const last = moves[moves.length - 1];
    assert.ok(last, 'no move was seen');
    const planes = last.players.find((p) => (p.seatId ?? 0) === winner).planes;
    assert.deepEqual(planes.map((q) => [q.currentIndex, q.planeStatus]), Array(4).fill([GOAL_INDEX, 2]));
    assert.equal(squareOf(winner, 2, GOAL_INDEX, 2), winner === 0 ? 57 : 69);
  });
  check('every move stays on its path', () => {
    for (const m of moves) assert.ok(m.curPosIndex <= GOAL_INDEX, JSON.stringify(m.toJSON()));
  });
  check('the two players had the in-game seats 0 and 1', () => assert.deepEqual([outA.seat, outB.seat].sort(), [0, 1]));
  const winnerUid = endA.seatID[0] === outA.seat ? '1001' : '1002';
  await until('the prizes to reach the wallet', () => walletBodies.some((x) => x.includes('"goldCoins":190')));
  check('the wallet pays 95 % to the winner and 5 % to the homeowner', () => {
    const payout = JSON.parse(walletBodies.find((x) => x.includes('"goldCoins":190')));
    assert.deepEqual(payout.userWallets, [
      { goldCoins: 190, type: 1, userId: Number(winnerUid) },
      { goldCoins: 10, type: 1, userId: 1001 },
    ]);
  });

  // ---- reconnecting on demand, the balance, an error -------------------------------------
  a.close();
  check('a closed connection refuses requests', () => assert.throws(() => a.money('1001'), /not connected/));
  await a.ensureOpen();
  a.money('1001');
  const balance = await a.next('Get_User_Money_Rsp');
  check('reopened on demand, it is answered: the balance is the fixed one', () => assert.equal(balance.money, 1000000));
  const c = await connect();
  c.joinRoom(99999, '1003');
  const refused = await c.next('Room_Join_User_Rsp', { failOnError: true }).then(() => null, (e) => e.message);
  check('a refusal rejects with the error text', () => assert.equal(refused, '房间不存在，无法加入'));
} catch (e) {
  failures++;
  console.log(`FAIL ${e.stack}`);
} finally {
  for (const c of conns) c.close();
  server.kill('SIGTERM');
  wallet.close();
  rmSync(tmp, { recursive: true, force: true });
}
console.log(failures ? `${failures} failed` : 'all passed');
process.exit(failures ? 1 : 0);
