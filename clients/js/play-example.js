// Plays one game on a connection: throws on its own turns, takes a plane off
// on a six, otherwise moves the first plane the point fits. Resolves with the
// player's in-game seat and the result (Eng_Game_Rsp) once the game is over.
export function play(conn) {
  let seat = null;
  return new Promise((done) => {
    conn.onMessage = ({ name, message: m }) => {
      if (name === 'Get_User_Info_Rsp') seat = m.selfSeatId;
      if (name === 'Start_Game_Rsp' && m.seatID === seat) conn.throwDice();
      if (name === 'Throw_The_Dice_Rsp' && m.seatID === seat && m.autoMove === 1 && !m.skipReason) {
        const planes = m.players.find((p) => (p.seatId ?? 0) === seat).planes;
        const inHangar = planes.find((q) => !q.planeStatus);
        const fits = planes.find((q) => q.planeStatus === 1 && q.currentIndex + m.point <= 56);
        if (m.point === 6 && inHangar) conn.takeOff(inHangar.planeId);
        else conn.move(fits.planeId);
      }
      if (name === 'Eng_Game_Rsp') done({ seat, result: m });
    };
  });
}
