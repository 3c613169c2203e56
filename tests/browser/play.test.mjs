// The browser page end to end: the real server binary in a temporary Bin
// serves the page; headless Chromium (Debian's) opens it three times. One
// player creates a room and plays by clicking, the other hands its game to
// the server, a third person watches. What each page shows (whose turn, the
// planes' squares, the result) is checked against the frames the server sent
// to that page, decoded here with the same .proto files. In the middle of the
// game the host's socket is closed under its page, which comes back by itself
// to the same seat and board; at the end the watcher disconnects on purpose
// and stays disconnected.
//
// Waits are bounded by a number of polls; nothing asserts how long anything
// takes. Needs a built server (Bin/Server/Vantor or VANTOR_BINARY) and
// /usr/bin/chromium (or VANTOR_CHROMIUM).
import { mkdirSync, writeFileSync, symlinkSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import protobuf from 'protobufjs';
import { chromium } from 'playwright-core';
import { vendoredCopyIsCurrent } from './vendor.mjs';
import { repo, sleep, startServer, tally, until } from './server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const chromiumPath = process.env.VANTOR_CHROMIUM || '/usr/bin/chromium';
const artifacts = process.env.VANTOR_BROWSER_ARTIFACTS || join(here, 'artifacts');
// Long enough for a clicking test to act within a turn (11 game seconds), short
// enough for a whole game; the page beats twice a game second.
const SECOND_MS = 100;
const POLL_MS = 25;
// Game seconds a player whose connection broke keeps its place: far more
// than the page needs to come back.
const RECONNECT_SECONDS = 600;

const t = tally();
const { check } = t;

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
  [ID.Resume_Rsp]: 'ResumeRsp',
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
const BOARD_IDS = [ID.Throw_The_Dice_Rsp, ID.Move_Rsp, ID.Start_Plane_Rsp, ID.Resume_Rsp];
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

// ---- the server ------------------------------------------------------------------------

let server = null;
let browser = null;

async function cleanUp() {
  if (browser) await browser.close().catch(() => {});
  if (server) await server.stop();
}

try {
  server = await startServer({
    name: 'browser', secondMs: SECOND_MS, web: true,
    env: { VANTOR_RECONNECT_SECONDS: String(RECONNECT_SECONDS) },
    // A secret outside the web folder, and a link inside it that points there.
    prepare: (bin, tmp) => {
      writeFileSync(join(tmp, 'secret.txt'), 'not for the page');
      symlinkSync(join(tmp, 'secret.txt'), join(bin, 'Web/leak.css'));
    },
  });
  const { port, walletCalls } = server;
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
  const RETRY_MS = 200;
  const url = `${base}/play?beat=${SECOND_MS * 2}&second=${SECOND_MS}&retry=${RETRY_MS}`;
  async function person(uid) {
    const page = await browser.newPage({ viewport: { width: 1200, height: 760 } });
    // Every WebSocket the page opens, so that the test can break one under it.
    await page.addInitScript(() => {
      const Native = window.WebSocket;
      window.testSockets = [];
      window.WebSocket = class extends Native {
        constructor(...args) {
          super(...args);
          window.testSockets.push(this);
        }
      };
    });
    const frames = [];
    const p = { uid, page, frames, sockets: 0 };
    page.on('websocket', (ws) => {
      p.sockets++;
      ws.on('framereceived', (f) => frames.push(decodeFrame(f.payload)));
    });
    page.on('pageerror', (e) => t.fail(`page error on ${uid}: ${e.message}`));
    await page.goto(url);
    await until(`the page of ${uid} to be ready`, () => page.evaluate(() => document.body.dataset.ready === '1'));
    await page.fill('#uid', uid);
    await page.click('#connect');
    await until(`${uid} to connect`, async () => (await page.textContent('#conn-state')).startsWith('connected'));
    return p;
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
    const f = [...p.frames].reverse().find((x) => BOARD_IDS.includes(x.id));
    return f ? f.m.players : null;
  };

  // The host's socket is closed under its page in the middle of the game.
  // The page must say it is reconnecting, come back as the same user, and
  // redraw the board and the turn the server sends back (Resume_Rsp); that
  // board is the one before the break, or one the game reached since (the
  // server plays for an away player whose turn runs out), as the watcher saw.
  async function breakAndReturn() {
    const boardBefore = await planesShown(host);
    const watcherMark = watcher.frames.length;
    const socketsBefore = host.sockets;
    await host.page.evaluate(() => {
      window.testStates = [];
      const state = document.getElementById('conn-state');
      const notice = document.getElementById('notice');
      new MutationObserver(() => window.testStates.push(`${state.textContent} | ${notice.hidden ? '' : notice.textContent}`))
        .observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['hidden'] });
      // The board as drawn from the answer, before any later frame.
      document.addEventListener('vantor-frame', (e) => {
        if (e.detail.name !== 'Resume_Rsp' || window.testResumed) return;
        window.testResumed = {
          board: Object.fromEntries([...document.querySelectorAll('#planes g.plane')]
            .map((g) => [`${g.dataset.seat}/${g.dataset.plane}`, g.dataset.square])),
          you: [...document.querySelectorAll('#players li')].find((li) => li.textContent.includes('(you)'))?.dataset.seat,
          turn: document.getElementById('turn').dataset.seat,
          countdown: document.getElementById('countdown').textContent,
          trusted: [...document.querySelectorAll('#players li')]
            .filter((li) => li.textContent.includes('under trusteeship')).map((li) => Number(li.dataset.seat)),
        };
      });
      window.testSockets.at(-1).close();
    });
    const resumed = await until('the host back on the board', () => host.page.evaluate(() => window.testResumed));
    const states = await host.page.evaluate(() => window.testStates);
    const resume = await until('the Resume_Rsp frame', () => last(host, ID.Resume_Rsp));
    const screen = last(host, ID.Get_User_Info_Rsp);
    check('while its socket is down the page says it is reconnecting', () =>
      assert.ok(states.some((x) => /reconnecting/i.test(x)), JSON.stringify(states)));
    check('the page opened one new socket and came back to its seat', () => {
      assert.equal(host.sockets, socketsBefore + 1);
      assert.equal(Number(screen.selfSeatId ?? 0), hostSeat);
      assert.equal(Number(resume.selfSeatId ?? 0), hostSeat);
      assert.equal(Number(resumed.you), hostSeat);
    });
    check('the board, the turn, its time left and the trusteeship marks drawn on the return are the ones the server sent back', () => {
      assert.deepEqual(resumed.board, expectedSquares(resume.players, n));
      assert.equal(Number(resumed.turn), Number(resume.seatID ?? 0));
      assert.equal(resumed.countdown, resume.step ? `${resume.castSecond ?? 0} s` : '');
      assert.deepEqual(resumed.trusted.sort(), [...resume.trustSeats].sort());
      assert.ok(resume.trustSeats.includes(1 - hostSeat), 'the guest plays under trusteeship throughout');
    });
    // The watcher's frames travel on their own connection: wait for them.
    const watcherBoards = () => [boardBefore, ...watcher.frames.slice(watcherMark)
      .filter((f) => BOARD_IDS.includes(f.id)).map((f) => expectedSquares(f.m.players, n))];
    const known = await until('the returned board among the watcher\'s', () =>
      watcherBoards().some((b) => sameSquares(b, resumed.board)), 200).catch(() => false);
    check('the returned board is the one before the break or one the game reached since', () =>
      assert.ok(known, JSON.stringify({ before: boardBefore, returned: resumed.board })));
    const trustOf = () => watcher.frames.slice(watcherMark)
      .filter((f) => f.id === ID.Trusteeship_Rsp && Number(f.m.seatID ?? 0) === hostSeat).map((f) => !!f.m.trust);
    const told = await until('the watcher told of the host away and back', () => {
      const seen = trustOf();
      return seen.includes(true) && seen.at(-1) === false && seen;
    }, 200).catch(() => trustOf());
    check('the room was told the host was away, then back in its own hands', () =>
      assert.deepEqual([told[0], told.at(-1)], [true, false]));
    const after = await host.page.evaluate(() => ({ state: document.getElementById('conn-state').textContent,
      notice: document.getElementById('notice').hidden }));
    check('the page shows it is connected again', () => assert.deepEqual(after, { state: 'connected as 7001', notice: true }));
  }

  // The host plays by clicking until the result is shown. While it chooses,
  // the server waits for it, so every page shows a settled board.
  let choices = 0, throws = 0, mismatches = [], shot = false, broken = false;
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
      if (!broken && choices === 6) {
        broken = true;
        await breakAndReturn();
        continue;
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
  check('the game was played to its result by clicks, with a break in the middle', () =>
    assert.ok(throws > 0 && choices > 6 && broken));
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

  // ---- leaving on purpose -------------------------------------------------------------------
  // Disconnect closes the socket on purpose: nothing comes back by itself.
  const socketsBefore = watcher.sockets;
  await watcher.page.click('#disconnect');
  await until('the watcher disconnected', async () => (await watcher.page.textContent('#conn-state')) === 'disconnected');
  // Several times the first reconnection wait.
  await sleep(RETRY_MS * 5);
  const quiet = await watcher.page.evaluate(() => ({ state: document.getElementById('conn-state').textContent,
    notice: document.getElementById('notice').hidden, open: window.testSockets.filter((x) => x.readyState < 2).length }));
  check('a disconnect the user asked for is not mended', () => {
    assert.deepEqual(quiet, { state: 'disconnected', notice: true, open: 0 });
    assert.equal(watcher.sockets, socketsBefore);
  });
  check('the wallet was asked for the fees and the prize', () =>
    assert.ok(walletCalls.filter((c) => c.path.includes('operatingWallet')).length >= 3));
  if (shot) console.log(`screenshot: ${join(artifacts, 'board-midgame.png')}`);
} catch (e) {
  t.fail(e.stack);
  if (server) {
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, 'server-stderr.txt'), server.log());
    console.log(`server log: ${join(artifacts, 'server-stderr.txt')}`);
  }
} finally {
  await cleanUp();
}
t.finish();
