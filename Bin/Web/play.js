// The browser client of the game: speaks the server's frames over the
// WebSocket /ping of the host that served this page, with the server's own
// .proto files (served beside this page) and the pinned protobuf library.
import { Connection, GOAL_INDEX, PATHS, SAFE_SQUARES as SAFE, loadSchema, pathOfSeat, returnOutcome }
  from './client/vantor.js';
//
// Query settings (for a server that runs a short game second):
//   ?beat=<ms>    heartbeat interval, default 2000
//   ?second=<ms>  length of one countdown second on screen, default 1000
//   ?retry=<ms>   first wait before reconnecting after the connection broke,
//                 default 500 (it doubles up to 8 s; 8 attempts, then it gives up)

const query = new URLSearchParams(location.search);
const BEAT_MS = Number(query.get('beat')) || 2000;
const SECOND_MS = Number(query.get('second')) || 1000;
const RECONNECT = { firstMs: Number(query.get('retry')) || 500, maxMs: 8000, attempts: 8 };

// ---- schema and frames ---------------------------------------------------------------

// The protocol itself (frames, the connection and its heartbeats, the
// board's paths) is the client module, a copy of clients/js/vantor.js that
// the build puts beside this page.
const schema = await loadSchema(protobuf, ['/play/proto/MessageID.proto', '/play/proto/Message.proto']);
const ID = schema.ids;

const has = (m, f) => Object.prototype.hasOwnProperty.call(m, f);
const num = (v) => (v == null ? 0 : Number(v));

// ---- board geometry ---------------------------------------------------------------

const COLORS = ['#d32f2f', '#f9a825', '#1976d2', '#388e3c'];
const TINTS = ['#f7c6c6', '#fbe7a6', '#c4dcf5', '#c8e6c9'];
const CX = 320, CY = 320, R = 250;

const ringPos = (sq) => (sq === 76 ? 51 : sq - 1);
function polar(angleDeg, radius) {
  const a = (angleDeg * Math.PI) / 180;
  return [CX + radius * Math.cos(a), CY + radius * Math.sin(a)];
}
const ringAngle = (pos) => -90 + (pos * 360) / 52;
function squareXY(sq) {
  if (sq >= 52 && sq <= 75) {
    const lane = Math.floor((sq - 52) / 6), j = (sq - 52) % 6;
    const turnOff = lane === 0 ? 51 : 13 * lane - 1;
    return polar(ringAngle(turnOff), R - 32 * (j + 1));
  }
  return polar(ringAngle(ringPos(sq)), R);
}
const hangarXY = (k) => polar(-135 + 90 * k, 330);

const SVG = 'http://www.w3.org/2000/svg';
function el(name, attrs, parent) {
  const e = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (parent) parent.appendChild(e);
  return e;
}

const board = document.getElementById('board');
function drawBoard() {
  const g = el('g', { id: 'squares' }, board);
  for (let s = 1; s <= 76; s++) {
    const [x, y] = squareXY(s);
    const lane = s >= 52 && s <= 75 ? Math.floor((s - 52) / 6) : -1;
    const goal = lane >= 0 && (s - 52) % 6 === 5;
    const fill = lane >= 0 ? (goal ? COLORS[lane] : TINTS[lane]) : TINTS[ringPos(s) % 4];
    const c = el('circle', { cx: x, cy: y, r: goal ? 16 : 13, fill, class: 'sq' + (SAFE.has(s) ? ' safe' : ''),
      'data-square': s }, g);
    el('title', {}, c).textContent = `square ${s}` + (SAFE.has(s) ? ' (safe)' : '') + (goal ? ' (goal)' : '');
    if (SAFE.has(s)) el('text', { x, y: y + 4, 'text-anchor': 'middle', 'font-size': 11 }, g).textContent = '★';
  }
  for (let k = 0; k < 4; k++) {
    const [x, y] = hangarXY(k);
    el('rect', { x: x - 30, y: y - 30, width: 60, height: 60, rx: 8, fill: TINTS[k], stroke: COLORS[k],
      'stroke-width': 3, class: 'hangar', 'data-path': k }, board);
  }
  el('g', { id: 'planes' }, board);
}
drawBoard();

// ---- page state -------------------------------------------------------------------

const $ = (id) => document.getElementById(id);
let conn = null, countdownTimer = null;
const st = {
  uid: '', room: 0, mode: 0, capacity: 0, fee: 0,
  seats: new Map(), // lobby seat key -> uid
  seated: false, watchPending: false, inGame: false, pendingRoom: null,
  selfSeat: null, n: 0,
  players: new Map(), // in-game seat -> {uid, nick, status, trust}
  planes: new Map(),  // in-game seat -> [{id, idx, status}]
  turn: null, point: 0, mayChoose: false, lastCapture: null,
  // Set while a new connection waits for the answer to its return: what the
  // page held when the old one broke.
  returning: null,
};

function showError(text) {
  const li = document.createElement('li');
  li.textContent = text === '' ? '(the server refused the request without a text)' : text;
  $('errors').prepend(li);
}
function event(text) {
  $('event').textContent = text;
  const li = document.createElement('li');
  li.textContent = text;
  $('log').appendChild(li);
}
function show(id, on) { $(id).hidden = !on; }
// The line under the header that tells of the connection's breaks; '' hides it.
function notice(text) {
  $('notice').textContent = text;
  $('notice').hidden = !text;
}

function send(id, typeName, fields) {
  if (!conn || !conn.isOpen) return showError('not connected');
  conn.send(id, typeName, fields);
}

// ---- connecting -------------------------------------------------------------------

$('connect').onclick = () => {
  const uid = $('uid').value.trim();
  if (!uid) return showError('enter a user id');
  if (conn) conn.close();
  // The same user again (after the page gave up reconnecting, say) returns
  // to what the page still shows.
  const again = uid === st.uid;
  st.uid = uid;
  st.returning = null;
  notice('');
  const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ping';
  // The server removes a player whose heartbeats stop: the connection beats.
  // A break the user did not ask for is mended by the connection itself.
  const c = new Connection({
    url, schema, beatMs: BEAT_MS, reconnect: RECONNECT, onMessage: receive, onError: showError,
    onClose: () => {
      if (c !== conn) return;
      $('conn-state').textContent = 'disconnected';
      $('rooms').disabled = true;
    },
    onReconnecting: ({ attempt, delayMs }) => {
      if (c !== conn) return;
      $('conn-state').textContent = 'reconnecting…';
      notice(`Connection lost: reconnecting (attempt ${attempt} of ${RECONNECT.attempts}, ` +
        `in ${(delayMs / 1000).toFixed(1)} s)…`);
    },
    onReconnected: () => {
      if (c !== conn) return;
      $('conn-state').textContent = `connected as ${uid}`;
      $('rooms').disabled = false;
      comeBack();
    },
    onGaveUp: ({ attempts }) => {
      if (c !== conn) return;
      $('conn-state').textContent = 'disconnected';
      notice(`Could not reconnect after ${attempts} attempts: the server cannot be reached. Press Connect to try again.`);
    },
  });
  conn = c;
  $('conn-state').textContent = 'connecting…';
  c.open().then(() => {
    if (c !== conn) return;
    $('conn-state').textContent = `connected as ${uid}`;
    $('rooms').disabled = false;
    if (again) comeBack();
  }, (err) => showError(err.message));
};

// Leaving on purpose: no reconnection.
$('disconnect').onclick = () => {
  if (!conn) return;
  conn.close();
  conn = null;
  st.returning = null;
  $('conn-state').textContent = 'disconnected';
  $('rooms').disabled = true;
  notice('');
  resetToRooms('you disconnected');
};

// A new connection after a break: the server knows the user again from a
// request naming it. Room_Info_Req for the room the page showed takes back
// whatever the server kept for the user; the answer is taken apart in
// returned().
function comeBack() {
  const onScreen = st.inGame || !$('lobby').hidden;
  if (!onScreen) {
    notice('');
    return;
  }
  st.returning = { seated: st.seated, playing: st.inGame && st.selfSeat != null,
    watching: st.inGame && st.selfSeat == null };
  notice(`Reconnected: returning to ${where()}…`);
  st.pendingRoom = st.room;
  send(ID.Room_Info_Req, 'RoomInfoReq', { roomId: st.room, uid: st.uid });
}

const where = () => (st.room ? `room ${st.room}` : 'the matchmaking');

// The first answer to the return (returnOutcome: 'game', 'seat', 'new' or
// 'refused'). Returns true when the frame needs nothing else.
function returned(outcome, m) {
  const held = st.returning;
  st.returning = null;
  const lost = held.seated || held.playing;
  if (outcome === 'game') {
    notice('');
    enterGame(m, true);
    event('reconnected: back in the game');
    return true;
  }
  if (outcome === 'refused') {
    resetToRooms(lost ? 'your place was not kept' : '');
    notice(`Reconnected, but ${where()} could not be opened again${lost ? ': your place was not kept' : ''}.`);
    return false; // the error text is shown as any other
  }
  // The seat list: back in the seat, or a new player in the lobby. A game
  // screen still showing is left for the lobby either way.
  if (st.inGame) {
    stopCountdown();
    st.inGame = false;
    show('play', false);
  }
  if (st.pendingRoom != null) st.room = st.pendingRoom;
  enterLobby(m);
  if (outcome === 'seat') {
    notice('');
    event('reconnected: back in your seat');
  } else if (lost) {
    notice('Reconnected too late: your place was not kept (the time to come back ran out). ' +
      'You are in the lobby as a new player.');
  } else {
    notice('');
    // A watcher watches again.
    if (held.watching) send(ID.Get_User_Info_Req, 'GetUserInfoReq', { uid: st.uid, roomId: st.room });
  }
  return true;
}

function receive(f) {
  const outcome = st.returning && returnOutcome(f, st.uid);
  if (!(outcome && returned(outcome, f.message ?? {}))) {
    const h = HANDLERS[f.id];
    if (h && f.message) h(f.message);
  }
  // For whoever embeds or drives the page: each frame after it was drawn.
  document.dispatchEvent(new CustomEvent('vantor-frame', { detail: { name: f.name } }));
}

// ---- lobby ------------------------------------------------------------------------

const roomIdInput = () => Number($('room-id').value);
// The seat list does not name its room: remember which one was asked for.
function openLobby(roomId) {
  st.pendingRoom = roomId;
  send(ID.Room_Info_Req, 'RoomInfoReq', { roomId, uid: st.uid });
}
$('open-lobby').onclick = () => openLobby(roomIdInput());
$('watch').onclick = () => {
  st.watchPending = true;
  openLobby(roomIdInput());
};
// A first request must carry a balance; the server starts every new player
// with its own fixed balance, so the page sends none of its own.
const createFields = (mode) => ({ mode, playerNum: Number($('size').value), admissionFee: Number($('fee').value),
  isRoom: mode === 1, uid: st.uid, name: st.uid, headImg: '', money: 0 });
$('create').onclick = () => send(ID.Create_Game_Req, 'CreateGameReq', createFields(1));
$('match').onclick = () => {
  // A matched room's number is never told; the server knows its players' room.
  st.pendingRoom = 0;
  send(ID.Create_Game_Req, 'CreateGameReq', createFields(2));
};
$('cancel-match').onclick = () => send(ID.Cancel_Match_Req, 'CancelMatchReq');
$('take-seat').onclick = () => send(ID.Join_Room_Req, 'JoinRoomReq', { uid: st.uid, roomId: st.room });
$('leave-seat').onclick = () => send(ID.Room_Quit_Req, 'RoomQuitReq');
$('start').onclick = () => send(ID.Room_Start_Game_Req);

function renderSeats() {
  $('lobby-room').textContent = st.room;
  $('lobby-info').textContent = `${st.mode === 2 ? 'matchmaking' : 'created room'}, ${st.capacity} players, fee ${st.fee}`;
  const ol = $('seats');
  ol.replaceChildren();
  for (let k = 0; k < Math.max(st.capacity, 4); k++) {
    if (k >= st.capacity && !st.seats.has(k)) continue;
    const li = document.createElement('li');
    li.dataset.seat = k;
    li.textContent = st.seats.has(k) ? st.seats.get(k) + (st.seats.get(k) === st.uid ? ' (you)' : '') : '(free)';
    ol.appendChild(li);
  }
  st.seated = [...st.seats.values()].includes(st.uid);
}

function enterLobby(m) {
  st.mode = num(m.mode);
  st.capacity = num(m.playerNum);
  st.fee = num(m.admissionFee);
  st.seats = new Map();
  (m.seatId || []).forEach((k, i) => st.seats.set(num(k), m.playerID[i]));
  renderSeats();
  show('lobby', true);
  show('result', false);
}

function resetToRooms(text) {
  stopCountdown();
  st.inGame = false;
  st.seated = false;
  st.seats = new Map();
  show('lobby', false);
  show('play', false);
  if (text) event(text);
  $('match-countdown').textContent = '';
}

// ---- game view --------------------------------------------------------------------

function stopCountdown() {
  clearInterval(countdownTimer);
  countdownTimer = null;
  $('countdown').textContent = '';
}
function startCountdown(seconds) {
  stopCountdown();
  let left = seconds;
  $('countdown').textContent = `${left} s`;
  countdownTimer = setInterval(() => {
    left = Math.max(0, left - 1);
    $('countdown').textContent = `${left} s`;
    if (left === 0) clearInterval(countdownTimer);
  }, SECOND_MS);
}

const nameOf = (seat) => st.players.get(seat)?.uid ?? `seat ${seat}`;

function renderTurn() {
  const t = $('turn');
  if (st.turn == null) {
    t.textContent = '';
    delete t.dataset.seat;
  } else {
    t.dataset.seat = st.turn;
    t.textContent = st.turn === st.selfSeat ? 'Your turn' : `Turn of ${nameOf(st.turn)} (seat ${st.turn})`;
  }
  const mine = st.selfSeat != null && st.turn === st.selfSeat;
  const trusted = st.players.get(st.selfSeat)?.trust;
  $('throw').disabled = !(mine && !st.mayChoose && !trusted);
  $('trust').textContent = `Trusteeship: ${trusted ? 'on' : 'off'}`;
  $('trust').dataset.on = trusted ? '1' : '0';
  $('trust').disabled = st.selfSeat == null;
  $('quit-game').disabled = st.selfSeat == null;
  renderPlayers();
}

function renderPlayers() {
  const ul = $('players');
  ul.replaceChildren();
  for (const seat of [...st.players.keys()].sort()) {
    const p = st.players.get(seat);
    const li = document.createElement('li');
    li.dataset.seat = seat;
    li.style.color = COLORS[pathOfSeat(seat, st.n)];
    if (seat === st.turn) li.className = 'turn';
    const home = (st.planes.get(seat) || []).filter((q) => q.status === 2).length;
    li.textContent = `seat ${seat}: ${p.uid}${seat === st.selfSeat ? ' (you)' : ''}` +
      `${p.trust ? ', under trusteeship' : ''}${p.left ? ', left' : ''}, ${home}/4 home`;
    ul.appendChild(li);
  }
}

function freshPlanes(seat) {
  if (!st.planes.has(seat)) st.planes.set(seat, [0, 1, 2, 3].map((i) => ({ id: String(i), idx: 0, status: 0 })));
}

function takePlanes(list) {
  for (const p of list || []) {
    const seat = num(p.seatId);
    st.planes.set(seat, (p.planes || []).map((q) => ({ id: q.planeId, idx: num(q.currentIndex), status: num(q.planeStatus) })));
  }
}

function candidates() {
  if (!st.mayChoose) return new Set();
  const out = new Set();
  for (const q of st.planes.get(st.selfSeat) || []) {
    if (q.status === 1 && q.idx + st.point <= GOAL_INDEX) out.add(q.id);
    if (q.status === 0 && st.point === 6) out.add(q.id);
  }
  return out;
}

function drawPlanes() {
  const layer = $('planes');
  layer.replaceChildren();
  const choose = candidates();
  for (const [seat, planes] of st.planes) {
    const k = pathOfSeat(seat, st.n);
    planes.forEach((q, i) => {
      let x, y, square;
      const dx = [-6, 6, -6, 6][i] ?? 0, dy = [-6, -6, 6, 6][i] ?? 0;
      if (q.status === 0) {
        [x, y] = hangarXY(k);
        x += dx * 2.3; y += dy * 2.3;
        square = 'hangar';
      } else {
        square = PATHS[k][Math.min(q.idx, GOAL_INDEX)];
        [x, y] = squareXY(square);
        x += dx; y += dy;
      }
      const mine = seat === st.selfSeat && choose.has(q.id);
      const captured = st.lastCapture && st.lastCapture.seat === seat && st.lastCapture.plane === q.id;
      const g = el('g', { class: 'plane' + (mine ? ' candidate' : '') + (captured ? ' captured' : ''),
        'data-seat': seat, 'data-plane': q.id, 'data-square': square, 'data-status': q.status }, layer);
      el('circle', { cx: x, cy: y, r: 9, fill: COLORS[k], class: 'plane' + (mine ? ' candidate' : '') +
        (captured ? ' captured' : '') }, g);
      el('text', { x, y: y + 4, 'text-anchor': 'middle', 'font-size': 10, fill: '#fff', 'pointer-events': 'none' }, g)
        .textContent = q.id;
      el('title', {}, g).textContent = `${nameOf(seat)}, plane ${q.id}: ` +
        (q.status === 0 ? 'in the hangar' : q.status === 2 ? 'home' : `square ${square}`);
      if (mine) g.addEventListener('click', () => choosePlane(q));
    });
  }
}

function choosePlane(q) {
  st.mayChoose = false;
  if (q.status === 0) send(ID.Start_Plane_Req, 'PlaneStartReq', { planeID: q.id });
  else send(ID.Move_Req, 'MoveReq', { planeID: q.id });
  drawPlanes();
  renderTurn();
}

$('throw').onclick = () => send(ID.Throw_The_Dice_Req);
$('trust').onclick = () => send(ID.Trusteeship_Req, 'TrusteeshipReq', { trust: $('trust').dataset.on !== '1' });
$('quit-game').onclick = () => send(ID.Quit_Req, 'QuitReq');
$('again').onclick = () => send(ID.Room_Restart_Req);
$('chat-form').onsubmit = (e) => {
  e.preventDefault();
  const text = $('chat-text').value;
  if (!text) return;
  send(ID.Send_Msg_Req, 'SendMsgReq', { data: text });
  $('chat-text').value = '';
};

// `resumed`: the game screen given back after a broken connection; the game
// log goes on.
function enterGame(m, resumed = false) {
  st.inGame = true;
  st.n = num(m.playerNum);
  st.selfSeat = has(m, 'selfSeatId') ? num(m.selfSeatId) : null;
  st.players = new Map();
  (m.seatID || []).forEach((s, i) => st.players.set(num(s), { uid: m.playerID[i], status: num(m.playerStatus[i]),
    trust: num(m.playerStatus[i]) === 9 }));
  st.planes = new Map();
  if (!resumed) $('log').replaceChildren();
  for (const seat of st.players.keys()) freshPlanes(seat);
  st.turn = null;
  st.mayChoose = false;
  st.lastCapture = null;
  $('game-room').textContent = st.room + (st.selfSeat == null ? ' (watching)' : '');
  show('lobby', false);
  show('result', false);
  show('play', true);
  event(st.selfSeat == null ? `watching, ${num(m.watchingPlayers)} watching` : `you are seat ${st.selfSeat}`);
  renderTurn();
  drawPlanes();
}

// ---- messages from the server -----------------------------------------------------------

const HANDLERS = {
  [ID.Pb_Error_Rsp]: (m) => showError(m.messageData ?? ''),
  [ID.Create_Game_Rsp]: (m) => {
    // The creator opens its room's lobby like everybody else.
    $('room-id').value = num(m.roomId);
    openLobby(num(m.roomId));
  },
  [ID.Room_Info_Rsp]: (m) => {
    if (st.pendingRoom != null) st.room = st.pendingRoom;
    // The seat list during a game that has not ended: the start was called
    // off (the other player cancelled before the game began).
    if (st.inGame) {
      stopCountdown();
      st.inGame = false;
      show('play', false);
      event('the start was called off: back to the room');
    }
    enterLobby(m);
    if (st.watchPending) {
      st.watchPending = false;
      send(ID.Get_User_Info_Req, 'GetUserInfoReq', { uid: st.uid, roomId: st.room });
    }
  },
  [ID.Room_Join_User_Rsp]: (m) => {
    // A created room leaves seatID out when it had no seat left; matchmaking
    // leaves it out for seat 0.
    if (has(m, 'seatID') || st.mode === 2) {
      for (const [k, u] of st.seats) if (u === m.playerID) st.seats.delete(k);
      st.seats.set(num(m.seatID), m.playerID);
    }
    renderSeats();
    show('lobby', true);
  },
  [ID.Room_Quit_Rsp]: (m) => {
    if (m.uid === st.uid && st.mode === 2) return resetToRooms('you left the matchmaking');
    for (const [k, u] of st.seats) if (u === m.uid) st.seats.delete(k);
    renderSeats();
    event(`${m.uid} left the room`);
  },
  [ID.Room_Kick_User_Rsp]: (m) => {
    for (const [k, u] of st.seats) if (u === m.uid) st.seats.delete(k);
    renderSeats();
    event(m.uid === st.uid ? 'you were removed from your seat' : `${m.uid} was removed from the room`);
  },
  [ID.Room_Change_Of_Homeowner_Rsp]: (m) => event(`${m.uid} is the new homeowner`),
  [ID.Room_Djs_Rsp]: (m) => { $('match-countdown').textContent = `match closes in ${30 - num(m.time)} s`; },
  [ID.Dissolve_The_Game_Rsp]: () => resetToRooms('the room was dissolved and the fees returned'),
  [ID.Room_Start_Game_Rsp]: () => {
    $('match-countdown').textContent = '';
    // Every seated player's game screen announces itself; the last one starts the game.
    if (st.seated) send(ID.Get_User_Info_Req, 'GetUserInfoReq', { uid: st.uid, roomId: st.room });
  },
  [ID.Get_User_Info_Rsp]: enterGame,
  [ID.Join_Room_Info_Rsp]: (m) => {
    const status = num(m.playerStatus);
    if (status === 10) return event(`${m.playerID || 'somebody'} is watching`);
    const seat = num(m.seatID);
    st.players.set(seat, { uid: m.playerID, status, trust: status === 9 });
    if (has(m, 'playerNum')) st.n = num(m.playerNum);
    freshPlanes(seat);
    renderTurn();
    drawPlanes();
  },
  [ID.Start_Game_Rsp]: (m) => {
    st.turn = num(m.seatID);
    st.mayChoose = false;
    startCountdown(num(m.castSecond));
    renderTurn();
    drawPlanes();
  },
  [ID.Throw_The_Dice_Rsp]: (m) => {
    const seat = num(m.seatID);
    st.point = num(m.point);
    takePlanes(m.players);
    $('die').textContent = st.point;
    $('die').dataset.seat = seat;
    const passes = num(m.skipReason) === 1;
    const auto = num(m.autoMove);
    st.turn = passes ? st.turn : seat;
    st.mayChoose = !passes && auto === 1 && seat === st.selfSeat && !st.players.get(seat)?.trust;
    $('hint').textContent = passes ? 'the turn passes' : auto === 1 ? (st.mayChoose ? 'choose a plane' : 'choosing…')
      : auto === 3 ? 'taking off' : 'moving';
    if (st.mayChoose) startCountdown(10);
    else stopCountdown();
    renderTurn();
    drawPlanes();
  },
  [ID.Start_Plane_Rsp]: (m) => {
    st.lastCapture = null;
    takePlanes(m.players);
    st.mayChoose = false;
    event(`${nameOf(num(m.seatID))} took off plane ${m.planeID}`);
    renderTurn();
    drawPlanes();
  },
  [ID.Move_Rsp]: (m) => {
    st.lastCapture = null;
    takePlanes(m.players);
    st.mayChoose = false;
    const seat = num(m.seatID);
    let text = `${nameOf(seat)} moved plane ${m.planeID} by ${num(m.step)}`;
    const kicked = m.tKickEvent?.kickPlayer?.[0];
    if (kicked) {
      st.lastCapture = { seat: num(kicked.seatId), plane: kicked.planeID };
      text += `, capturing plane ${kicked.planeID} of ${nameOf(num(kicked.seatId))}`;
    }
    if (m.finishEvent) text += `; plane ${m.finishEvent.planeId} is home`;
    event(text);
    renderTurn();
    drawPlanes();
  },
  [ID.Trusteeship_Rsp]: (m) => {
    const p = st.players.get(num(m.seatID));
    if (p) p.trust = !!m.trust;
    if (num(m.seatID) === st.selfSeat && m.trust) st.mayChoose = false;
    renderTurn();
    drawPlanes();
  },
  [ID.Quit_Rsq]: (m) => {
    const p = st.players.get(num(m.seatID));
    if (p && p.uid === m.uid) p.left = true;
    event(`${m.uid || 'a watcher'} left the game`);
    renderPlayers();
  },
  [ID.Eng_Game_Rsp]: (m) => {
    stopCountdown();
    st.inGame = false;
    st.turn = null;
    st.mayChoose = false;
    renderTurn();
    const rows = $('result-rows');
    rows.replaceChildren();
    (m.seatID || []).forEach((s, i) => {
      const tr = document.createElement('tr');
      tr.dataset.seat = num(s);
      for (const v of [i + 1, num(s), nameOf(num(s)), num(m.money[i]), num(m.kick[i]), num(m.beKick[i])]) {
        const td = document.createElement('td');
        td.textContent = v;
        tr.appendChild(td);
      }
      rows.appendChild(tr);
    });
    show('result', true);
    $('again').hidden = st.selfSeat == null;
    st.seats = new Map();
    st.seated = false;
  },
  [ID.Send_Msg_Rsp]: (m) => {
    const li = document.createElement('li');
    li.textContent = `${m.uid || 'watcher'}: ${m.data}`;
    $('chat-log').appendChild(li);
  },
  // After a return to a running game: the board and the turn as they are now.
  [ID.Resume_Rsp]: (m) => {
    takePlanes(m.players);
    const trusted = new Set((m.trustSeats || []).map(num));
    for (const [seat, p] of st.players) p.trust = trusted.has(seat);
    st.turn = num(m.seatID);
    st.point = num(m.point);
    const step = num(m.step);
    st.mayChoose = step === 2 && st.turn === st.selfSeat && !trusted.has(st.selfSeat);
    $('die').textContent = step === 2 ? st.point : '–';
    $('hint').textContent = step === 1 ? 'waiting for the throw' : step === 2 ? (st.mayChoose ? 'choose a plane' : 'choosing…')
      : 'moving';
    if (step !== 0) startCountdown(num(m.castSecond));
    else stopCountdown();
    renderTurn();
    drawPlanes();
  },
  [ID.Room_Invite_Rsp]: () => event('the chat room was invited'),
  [ID.Get_User_Money_Rsp]: (m) => event(`balance ${num(m.money)}`),
};

document.body.dataset.ready = '1';
