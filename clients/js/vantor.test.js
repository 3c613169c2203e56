// The JavaScript client under Node against the real server binary: the frame
// codec, two players who play a created-room game to its end with the
// client's helpers (one throws and chooses by hand, both through the same
// play loop as the README's), a watcher, a connection that mends a break by
// itself and takes its seat back (and one that gives up once the server is
// gone), reconnecting on demand and an error text. The server runs in a
// temporary Bin with a fake wallet and a reconnection window
// (tests/browser/server.mjs).
//
// Needs a built server (Bin/Server/Vantor or VANTOR_BINARY) and `npm ci` in
// tests/browser: protobuf.js and, before Node 22, the WebSocket class bundled
// with playwright-core come from there. Waits are bounded; nothing asserts how
// long anything takes.
import { createRequire } from 'node:module';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { Connection, GOAL_INDEX, backoffMs, decodeFrame, encodeFrame, has, loadSchema, returnOutcome, squareOf }
  from './vantor.js';
import { play } from './play-example.js';
import { repo, sleep, startServer, tally, until } from '../../tests/browser/server.mjs';

const requireFromBrowserTests = createRequire(join(repo, 'tests/browser/package.json'));
const protobuf = requireFromBrowserTests('protobufjs');
// Node 22 and later have a WebSocket class; before, the one bundled with the
// pinned playwright-core serves.
const WebSocketClass = globalThis.WebSocket ?? requireFromBrowserTests('playwright-core/lib/utilsBundle').ws;
const SECOND_MS = 100;
// Game seconds a player whose connection broke keeps its place.
const RECONNECT_SECONDS = 600;

const t = tally();
const { check } = t;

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

check('the wait before each reconnection attempt doubles up to its cap', () => {
  assert.deepEqual([0, 1, 2, 3, 4, 5].map((i) => backoffMs(i, { firstMs: 500, maxMs: 5000 })),
    [500, 1000, 2000, 4000, 5000, 5000]);
  assert.equal(backoffMs(1000, { firstMs: 1, maxMs: 7 }), 7);
});
check('the answer to a return tells what the server kept', () => {
  const rows = [
    [{ name: 'Get_User_Info_Rsp', message: { selfSeatId: 0, playerID: ['1', '2'] } }, 'game'],
    [{ name: 'Get_User_Info_Rsp', message: { playerID: ['1', '2'] } }, null], // a watcher's answer
    [{ name: 'Room_Info_Rsp', message: { playerID: ['2', '1'], seatId: [0, 1] } }, 'seat'],
    [{ name: 'Room_Info_Rsp', message: { playerID: ['2'], seatId: [0] } }, 'new'],
    [{ name: 'Room_Info_Rsp', message: {} }, 'new'],
    [{ name: 'Pb_Error_Rsp', message: { messageData: '房间不存在' } }, 'refused'],
    [{ name: 'Trusteeship_Rsp', message: { trust: false } }, null],
    [{ name: 'MSGID_Heartbeat_Push_Rsp', message: null }, null],
  ];
  for (const [f, outcome] of rows) assert.equal(returnOutcome(f, '1'), outcome, JSON.stringify(f));
});

const conns = [];
let server = null;

try {
  server = await startServer({ name: 'client', secondMs: SECOND_MS,
    env: { VANTOR_RECONNECT_SECONDS: String(RECONNECT_SECONDS) } });
  const { port, walletCalls } = server;
  const walletBodies = () => walletCalls.map((c) => c.body);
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
  await until('the prizes to reach the wallet', () => walletBodies().some((x) => x.includes('"goldCoins":190')));
  check('the wallet pays 95 % to the winner and 5 % to the homeowner', () => {
    const payout = JSON.parse(walletBodies().find((x) => x.includes('"goldCoins":190')));
    assert.deepEqual(payout.userWallets, [
      { goldCoins: 190, type: 1, userId: Number(winnerUid) },
      { goldCoins: 10, type: 1, userId: 1001 },
    ]);
  });

  // ---- coming back by itself after a break -----------------------------------------------
  const events = [];
  const mending = (name, reconnect) => {
    const c = new Connection({ url: `ws://127.0.0.1:${port}/ping`, schema, WebSocket: WebSocketClass,
      beatMs: 5 * SECOND_MS, reconnect,
      onReconnecting: (e) => events.push([name, 'reconnecting', e.attempt, e.delayMs]),
      onReconnected: (e) => events.push([name, 'reconnected', e.attempt]),
      onGaveUp: (e) => events.push([name, 'gave up', e.attempts]) });
    conns.push(c);
    return c.open();
  };
  const eventsOf = (name) => events.filter(([n]) => n === name).map(([, ...rest]) => rest);
  const host = await connect();
  host.createRoom({ uid: '1101', playerNum: 2, admissionFee: 100, money: 0 });
  const { roomId: room2 } = await host.next('Create_Game_Rsp', { failOnError: true });
  const away = await mending('away', { firstMs: 50, maxMs: 200, attempts: 5 });
  for (const [c, uid] of [[host, '1101'], [away, '1102']]) {
    c.roomInfo(room2, uid);
    await c.next('Room_Info_Rsp', { failOnError: true });
    c.joinRoom(room2, uid);
    await c.next('Room_Join_User_Rsp', { filter: (m) => m.playerID === uid, failOnError: true });
  }
  host.drain();
  away.socket.close(); // under the connection, as a network would
  await until('the connection back', () => eventsOf('away').length === 2);
  const back = await away.comeBack('1102', room2);
  const trust = [await host.next('Trusteeship_Rsp'), await host.next('Trusteeship_Rsp')];
  check('a broken connection comes back by itself after the first wait', () =>
    assert.deepEqual(eventsOf('away'), [['reconnecting', 1, 50], ['reconnected', 1]]));
  check('the return takes the seat back; the room is told of the leave and the return', () => {
    assert.equal(back.outcome, 'seat');
    assert.deepEqual([...back.message.playerID].sort(), ['1101', '1102']);
    assert.deepEqual(trust.map((m) => [!!m.trust, m.seatID ?? 0]), [[true, 1], [false, 1]]);
  });
  away.close();
  // Several times the first wait.
  await sleep(50 * 6);
  check('a close asked for is not mended', () => {
    assert.deepEqual(eventsOf('away'), [['reconnecting', 1, 50], ['reconnected', 1]]);
    assert.ok(!away.isOpen && !away.isReconnecting);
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

  // ---- a server gone for good -----------------------------------------------------------
  await mending('lasting', { firstMs: 20, maxMs: 40, attempts: 3 });
  await server.stop();
  await until('the give-up', () => eventsOf('lasting').some(([e]) => e === 'gave up'));
  // An attempt that reached the stopping server before its port closed may
  // have been open for a moment: it does not start the count again.
  check('with the server gone it waits longer each time, then gives up after the last attempt', () =>
    assert.deepEqual(eventsOf('lasting').filter(([e]) => e !== 'reconnected'),
      [['reconnecting', 1, 20], ['reconnecting', 2, 40], ['reconnecting', 3, 40], ['gave up', 3]]));
} catch (e) {
  t.fail(e.stack);
} finally {
  for (const c of conns) c.close();
  if (server) await server.stop();
}
t.finish();
