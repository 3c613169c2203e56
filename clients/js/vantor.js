// A client of the game server's WebSocket protocol (docs/protocol.md), for the
// browser and for Node: the frame codec, a connection that beats and can be
// opened again after it closed, and one helper per request.
//
// It brings no library of its own: the caller hands in protobuf.js (the
// version pinned in tests/browser/package.json) and, where there is no
// built-in one (Node before 22), a WebSocket class such as the `ws` package's.
//
//   const schema = await loadSchema(protobuf, ['MessageID.proto', 'Message.proto']);
//   const conn = new Connection({ url: 'ws://127.0.0.1:8090/ping', schema });
//   await conn.open();
//   conn.createRoom({ uid: '1001', playerNum: 2, admissionFee: 100 });
//   const { roomId } = await conn.next('Create_Game_Rsp');

// ---- frames ---------------------------------------------------------------------------

// Bytes before the body: a 4-byte length (2 + the body's length) and a
// 2-byte message id, both big-endian.
export const HEADER_BYTES = 6;

export function encodeFrame(id, body = new Uint8Array(0)) {
  const out = new Uint8Array(HEADER_BYTES + body.length);
  const view = new DataView(out.buffer);
  view.setUint32(0, body.length + 2);
  view.setUint16(4, id);
  out.set(body, HEADER_BYTES);
  return out;
}

// { id, body } of one frame; null for fewer than six bytes. The length field
// is not trusted: the body is everything after the header.
export function decodeFrame(bytes) {
  if (!bytes || bytes.length < HEADER_BYTES) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return { id: view.getUint16(4), body: bytes.subarray(HEADER_BYTES) };
}

// ---- the schema -----------------------------------------------------------------------

// The body each server-to-client id carries. Room_Join_User_Rsp carries a
// RoomJoinUserRsp in matchmaking; it has the same field numbers, so one type
// reads both.
export const SERVER_BODIES = {
  Start_Game_Rsp: 'GameStartRsp',
  Throw_The_Dice_Rsp: 'ThrowTheDiceRsp',
  Start_Plane_Rsp: 'PlaneStartRsp',
  Move_Rsp: 'MoveRsp',
  Get_User_Info_Rsp: 'GetUserInfoRsp',
  Trusteeship_Rsp: 'TrusteeshipRsp',
  Eng_Game_Rsp: 'EndGameRsp',
  Quit_Rsq: 'QuitRsp',
  Join_Room_Info_Rsp: 'JoinRoomInfoRsp',
  Dissolve_The_Game_Rsp: 'DissolveTheGameRsp',
  Room_Start_Game_Rsp: 'RoomStartGameRsp',
  Room_Join_User_Rsp: 'JoinRoomInfoRsp',
  Create_Game_Rsp: 'CreateGameRsp',
  Room_Kick_User_Rsp: 'RoomKickUserRsp',
  Room_Info_Rsp: 'RoomInfoRsp',
  Room_Quit_Rsp: 'RoomQuitUserRsp',
  Room_Invite_Rsp: 'RoomInviteRsp',
  Pb_Error_Rsp: 'PbErrorRsp',
  Room_Change_Of_Homeowner_Rsp: 'RoomChangeOfHomeownerRsp',
  Room_Djs_Rsp: 'RoomDjsRsp',
  Get_User_Money_Rsp: 'GetUserMoneyRsp',
  Send_Msg_Rsp: 'SendMsgRsp',
  MSGID_Heartbeat_Push_Rsp: 'HeartbeatPush',
  Resume_Rsp: 'ResumeRsp',
};

export class Schema {
  // `root`: a protobuf.js Root holding MessageID.proto and Message.proto,
  // loaded with { keepCase: true } so that fields keep the schema's names.
  constructor(root) {
    this.root = root;
    this.ids = root.lookupEnum('KvMessage.MSGID').values; // name -> number
    this.names = {}; // number -> name
    for (const [name, n] of Object.entries(this.ids)) this.names[n] = name;
    this.bodies = {}; // number -> message type name
    // An older schema without one of the ids simply decodes nothing for it.
    for (const [name, type] of Object.entries(SERVER_BODIES))
      if (this.ids[name] !== undefined) this.bodies[this.ids[name]] = type;
  }
  type(name) { return this.root.lookupType('KvMessage.' + name); }
  // An id given by number or by name.
  id(idOrName) {
    if (typeof idOrName === 'number') return idOrName;
    const n = this.ids[idOrName];
    if (n === undefined) throw new Error(`no message id ${idOrName}`);
    return n;
  }
  // A frame of `id` whose body is the message `typeName` with `fields`; an
  // empty body without a type.
  encode(id, typeName, fields) {
    const body = typeName ? this.type(typeName).encode(this.type(typeName).fromObject(fields || {})).finish()
      : new Uint8Array(0);
    return encodeFrame(this.id(id), body);
  }
  // { id, name, message } of a frame from the server; message is null for an
  // id that carries nothing the client reads. Throws when the body does not
  // decode.
  decode(bytes) {
    const f = decodeFrame(bytes);
    if (!f) return null;
    const type = this.bodies[f.id];
    return { id: f.id, name: this.names[f.id] ?? String(f.id), message: type ? this.type(type).decode(f.body) : null };
  }
}

// Loads the two schema files (paths under Node, addresses in a browser).
export async function loadSchema(protobuf, files) {
  const root = new protobuf.Root();
  await root.load(files, { keepCase: true });
  return new Schema(root);
}

// A field that was sent (proto3: an `optional` field set to 0 is sent, a
// plain field holding its default is not).
export const has = (message, field) => Object.prototype.hasOwnProperty.call(message, field);

// ---- the board ------------------------------------------------------------------------

export const GOAL_INDEX = 56;
export const HOME_LANE_INDEX = 51;
export const SAFE_SQUARES = new Set([1, 9, 14, 22, 27, 35, 40, 48]);

// The 57 squares of board path k (0 to 3), index 0 (start square) to 56 (goal).
export function boardPath(k) {
  const p = [];
  if (k === 0) {
    for (let s = 1; s <= 57; s++) p.push(s);
    return p;
  }
  for (let s = 13 * k + 1; s <= 51; s++) p.push(s);
  p.push(76);
  for (let s = 1; s <= 13 * k - 1; s++) p.push(s);
  for (let s = 52 + 6 * k; s <= 57 + 6 * k; s++) p.push(s);
  return p;
}
export const PATHS = [0, 1, 2, 3].map(boardPath);
// The path of an in-game seat among n players: two players sit opposite.
export const pathOfSeat = (seat, n) => (n === 2 ? [0, 2][seat] ?? seat : seat);
// The square of a plane of `seat` at `index`; null in the hangar.
export const squareOf = (seat, n, index, planeStatus) =>
  (planeStatus ? PATHS[pathOfSeat(seat, n)][index] : null);

// ---- coming back after a broken connection ------------------------------------------

// The wait before reconnection attempt `attempt` (0 for the first): doubling
// from `firstMs`, never more than `maxMs`.
export const backoffMs = (attempt, { firstMs = 500, maxMs = 8000 } = {}) =>
  Math.min(firstMs * 2 ** Math.min(attempt, 30), maxMs);

// What a frame on a returning connection says about its return, once it sent
// Room_Info_Req naming `uid` (a server with a reconnection window answers it
// by what it still holds for the user):
//   'game'     Get_User_Info_Rsp with the player's seat: back on the game
//              screen (in a running game a Resume_Rsp with the board follows);
//   'seat'     Room_Info_Rsp listing `uid`: back in its seat or its place in
//              matchmaking (a Room_Start_Game_Rsp follows when the start was
//              ordered meanwhile);
//   'new'      Room_Info_Rsp without `uid`: nothing was kept, the user is a
//              new player in that room's lobby;
//   'refused'  Pb_Error_Rsp (the room is gone, say);
//   null       a frame that is no answer (a trusteeship change, a heartbeat).
export function returnOutcome(f, uid) {
  if (!f) return null;
  const m = f.message ?? {};
  switch (f.name) {
    case 'Get_User_Info_Rsp': return has(m, 'selfSeatId') ? 'game' : null;
    case 'Room_Info_Rsp': return (m.playerID || []).includes(uid) ? 'seat' : 'new';
    case 'Pb_Error_Rsp': return 'refused';
    default: return null;
  }
}

// ---- the connection -------------------------------------------------------------------

export class Connection {
  // url: ws://host:port/ping. beatMs: heartbeat interval (the server drops a
  // player silent for 20 game seconds). onMessage({ id, name, message }) sees
  // every frame; onClose(code) a close the caller did not ask for (the
  // socket's close code, 1006 for a lost connection); onError(text) what its
  // name says.
  //
  // reconnect: { firstMs = 500, maxMs = 8000, attempts = 8, stableMs = 10000 }
  // (or `true` for these) opens a new socket by itself after such a close,
  // waiting backoffMs(0), backoffMs(1)... between attempts, and gives up after
  // `attempts` of them in a row. A connection counts as back to health once
  // it stayed open `stableMs`; until then a new break goes on counting, so
  // that two clients that keep taking one user id from each other both stop.
  // onReconnecting({ attempt, delayMs, code }) is called before each wait,
  // onReconnected({ attempt }) when a socket is open again (the server has
  // not heard of the user on it yet: send a request that names it, e.g.
  // comeBack), onGaveUp({ attempts }) after the last attempt failed.
  constructor({ url, schema, WebSocket = globalThis.WebSocket, beatMs = 2000, reconnect = false,
    onMessage, onClose, onError, onReconnecting, onReconnected, onGaveUp }) {
    if (!WebSocket) throw new Error('no WebSocket class: pass one (e.g. the ws package\'s)');
    Object.assign(this, { url, schema, WebSocketClass: WebSocket, beatMs });
    this.reconnect = reconnect === true ? {} : reconnect || null;
    this.onMessage = onMessage || (() => {});
    this.onClose = onClose || (() => {});
    this.onError = onError || (() => {});
    this.onReconnecting = onReconnecting || (() => {});
    this.onReconnected = onReconnected || (() => {});
    this.onGaveUp = onGaveUp || (() => {});
    this.socket = null;
    this.beat = null;
    this.waiters = [];
    this.inbox = [];
    this.retries = 0; // reconnection attempts since the connection was last healthy
    this.retryTimer = null;
    this.stableTimer = null;
    this.wanted = false; // opened and not closed by the caller since
  }

  get isOpen() { return !!this.socket && this.socket.readyState === 1; }
  // Waiting for, or making, a reconnection attempt.
  get isReconnecting() { return this.retries > 0 && !this.isOpen; }

  // Opens a new socket (closing the one there, if any) and starts beating.
  // Call it again whenever the connection was closed: the server knows a
  // player by the user id in its requests, not by its socket.
  open() {
    this.close();
    return this.connect();
  }

  connect() {
    this.wanted = true;
    const sock = new this.WebSocketClass(this.url);
    this.socket = sock;
    sock.binaryType = 'arraybuffer';
    sock.onmessage = (e) => this.receive(new Uint8Array(e.data));
    let opened = false;
    sock.onclose = (e) => {
      if (sock !== this.socket) return; // an older socket, or one closed on purpose
      this.stopBeat();
      this.socket = null;
      clearTimeout(this.stableTimer);
      // Only a connection that was up, or a reconnection under way, comes
      // back by itself; a first open that fails is the caller's to handle.
      const again = this.reconnect && (opened || this.retries > 0);
      this.onClose(e?.code ?? 1006);
      // Unless onClose itself closed or opened the connection meanwhile.
      if (again && this.wanted && this.socket === null) this.scheduleReconnect(e?.code ?? 1006);
    };
    return new Promise((resolve, reject) => {
      sock.onopen = () => {
        opened = true;
        this.stopBeat();
        this.beat = setInterval(() => this.isOpen && this.heartbeat(), this.beatMs);
        this.heartbeat();
        if (this.reconnect) {
          clearTimeout(this.stableTimer);
          this.stableTimer = setTimeout(() => { this.retries = 0; }, this.reconnect.stableMs ?? 10000);
        }
        resolve(this);
      };
      sock.onerror = () => reject(new Error(`cannot connect to ${this.url}`));
    });
  }

  scheduleReconnect(code) {
    const { attempts = 8 } = this.reconnect;
    if (this.retries >= attempts) {
      this.retries = 0;
      this.onGaveUp({ attempts });
      return;
    }
    const delayMs = backoffMs(this.retries, this.reconnect);
    const attempt = ++this.retries;
    this.onReconnecting({ attempt, delayMs, code });
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      // A failed attempt closes its socket, which schedules the next one.
      this.connect().then(() => this.onReconnected({ attempt }), () => {});
    }, delayMs);
  }

  // Opens the connection unless it is open.
  async ensureOpen() {
    if (!this.isOpen) await this.open();
    return this;
  }

  // Closes on purpose: no onClose, no reconnection.
  close() {
    this.wanted = false;
    this.stopBeat();
    clearTimeout(this.retryTimer);
    clearTimeout(this.stableTimer);
    this.retryTimer = null;
    this.retries = 0;
    const sock = this.socket;
    this.socket = null;
    if (sock) sock.close();
  }

  stopBeat() {
    clearInterval(this.beat);
    this.beat = null;
  }

  // A request: the id (name or number), its body's message type and fields.
  send(id, typeName, fields) {
    if (!this.isOpen) throw new Error('not connected');
    this.socket.send(this.schema.encode(id, typeName, fields));
  }

  receive(bytes) {
    let f;
    try {
      f = this.schema.decode(bytes);
    } catch (err) {
      this.onError(`undecodable frame: ${err.message}`);
      return;
    }
    if (!f) return;
    this.onMessage(f);
    const i = this.waiters.findIndex((w) => w.match(f));
    if (i >= 0) {
      const [w] = this.waiters.splice(i, 1);
      clearTimeout(w.timer);
      w.settle(f);
    } else if (f.id !== this.schema.ids.MSGID_Heartbeat_Push_Rsp) {
      this.inbox.push(f);
      if (this.inbox.length > 1000) this.inbox.shift();
    }
  }

  // The next frame for which `match(f)` holds, including one that arrived
  // since the last call; rejects after `waitMs` milliseconds with `what`.
  nextFrame(match, { waitMs = 30000, what = 'frame' } = {}) {
    return new Promise((resolve, reject) => {
      const early = this.inbox.findIndex(match);
      if (early >= 0) {
        resolve(this.inbox.splice(early, 1)[0]);
        return;
      }
      const w = { match, settle: resolve };
      w.timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error(`no ${what} within ${waitMs} ms`));
      }, waitMs);
      this.waiters.push(w);
    });
  }

  // The next message of `name` (a message id's name) for which `filter`
  // holds, including one that arrived since the last call; rejects after
  // `waitMs` milliseconds, or at once on a Pb_Error_Rsp when `failOnError`
  // (the error's text is the rejection's message).
  async next(name, { filter = () => true, waitMs = 30000, failOnError = false } = {}) {
    const id = this.schema.id(name);
    const errorId = this.schema.ids.Pb_Error_Rsp;
    const f = await this.nextFrame((f) => (f.id === id && filter(f.message ?? {})) || (failOnError && f.id === errorId),
      { waitMs, what: name });
    if (f.id !== id) throw new Error(f.message?.messageData ?? '');
    return f.message ?? {};
  }

  // Takes `uid` back on this connection after its earlier one broke: asks
  // for the room it was in (Room_Info_Req; a server with a reconnection
  // window answers by what it still holds for the user, whatever the room)
  // and resolves to { outcome, message } of the answer (returnOutcome).
  // Frames that came before are forgotten first.
  async comeBack(uid, roomId = 0, { waitMs = 30000 } = {}) {
    this.drain();
    this.roomInfo(roomId, uid);
    const f = await this.nextFrame((f) => returnOutcome(f, uid) !== null, { waitMs, what: 'answer to the return' });
    return { outcome: returnOutcome(f, uid), message: f.message ?? {} };
  }

  // Forgets the messages that arrived and nobody waited for.
  drain() { this.inbox = []; }

  // ---- one helper per request (docs/protocol.md, Message ids) ----

  heartbeat() { this.send('MSGID_Heartbeat_Push'); }
  // mode 1 creates a room, mode 2 joins matchmaking. A new user must send
  // `money` (any value).
  createGame({ mode = 1, playerNum, admissionFee, uid, name = '', headImg = '', money = 0, chatRoomId } = {}) {
    const fields = { mode, playerNum, admissionFee, uid, name, headImg, money };
    if (chatRoomId !== undefined) fields.chatRoomId = chatRoomId;
    this.send('Create_Game_Req', 'CreateGameReq', fields);
  }
  createRoom(o) { this.createGame({ ...o, mode: 1 }); }
  joinMatch(o) { this.createGame({ ...o, mode: 2 }); }
  roomInfo(roomId, uid) { this.send('Room_Info_Req', 'RoomInfoReq', { roomId, uid }); }
  joinRoom(roomId, uid) { this.send('Join_Room_Req', 'JoinRoomReq', { roomId, uid }); }
  startGame() { this.send('Room_Start_Game_Req'); }
  // Enter the game screen after Room_Start_Game_Rsp; from a connection tied
  // to no user it watches `roomId`.
  enterGame(uid, roomId = 0) { this.send('Get_User_Info_Req', 'GetUserInfoReq', { uid, roomId }); }
  watch(roomId) { this.enterGame('', roomId); }
  throwDice() { this.send('Throw_The_Dice_Req'); }
  takeOff(planeID) { this.send('Start_Plane_Req', 'PlaneStartReq', { planeID: String(planeID) }); }
  move(planeID) { this.send('Move_Req', 'MoveReq', { planeID: String(planeID) }); }
  trusteeship(trust) { this.send('Trusteeship_Req', 'TrusteeshipReq', { trust }); }
  quitGame() { this.send('Quit_Req', 'QuitReq'); }
  leaveRoom() { this.send('Room_Quit_Req', 'RoomQuitReq'); }
  closeGame() { this.send('Close_Game_Req', 'RoomQuitReq'); }
  kick(uid) { this.send('Room_Kick_User_Req', 'RoomKickUserReq', { uid }); }
  cancelMatch() { this.send('Cancel_Match_Req', 'CancelMatchReq'); }
  invite(chatRoomId, roomId, uid = '') { this.send('Room_Invite_Req', 'RoomInviteReq', { uid, chatRoomId, roomId }); }
  restart() { this.send('Room_Restart_Req'); }
  dissolve() { this.send('Dissolve_The_Game_Req'); }
  money(uid) { this.send('Get_User_Money_Req', 'GetUserMoneyReq', { uid }); }
  chat(data) { this.send('Send_Msg_Req', 'SendMsgReq', { data }); }
}
