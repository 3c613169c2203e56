#pragma once
// The room administration operations behind the /dev/ routes: a game start
// for a supplied list of players, the bulk fill of the room table and the
// page of rooms in use.
//
// Unlike the operations of Game.h these take the game lock themselves (they
// run on the HTTP server's threads), and they never wait for the database:
// table writes are queued on the room-table worker (RoomTable.h).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Module/Model.h"
#include "Module/SqlResponse.h"

namespace Module {

// Rows added by one room fill.
inline constexpr size_t kRoomFillRows = 1000;
inline constexpr const char* kPlayerInRoom = "有玩家已在游戏房间,不能开始游戏";
// Seats of a room: a start by list names at most this many players.
inline constexpr size_t kRoomSeats = 4;
inline constexpr const char* kTooManyPlayers = "玩家人数超过房间座位数,不能开始游戏";
// A fill asked for while another is queued or running adds nothing.
inline constexpr const char* kFillBusy = "房间数据正在写入,请稍后再试";

// One entry of the "data" list of a game start; keys match without regard to
// case, other keys are ignored.
struct PlayerDescription {
  std::string Uid;
  std::string Name;
  std::string HeadImg;
  uint32_t Money = 0;
};

// Decodes {"data": [...]}. Returns "" or why the body did not decode; what
// did decode is kept (a field of the wrong type stays empty, the rest of its
// entry is read), as a lenient decoder would leave it.
std::string DecodeRequestUserData(std::string_view body, std::vector<PlayerDescription>& out);

// A player from description i of the list, in `room`, with the given planes.
// Nothing is registered.
PlayerPtr createPlayer(size_t i, std::vector<GamePlane> planes, const std::vector<PlayerDescription>& list,
                       const RoomPtr& room);

struct GameInitResult {
  SqlResponse response;
  bool badBody = false;  // the body did not decode (the route answers 400)
};
// Seats the listed players in a newly allocated room, or refuses the whole
// list (code 666, the room freed again) when one of them is in another room
// in use or is listed twice. A list longer than a room's seats is refused
// before any room is taken.
GameInitResult GameInit(std::string_view body);

// Queues the insert of kRoomFillRows empty rows on the room-table worker and
// calls `done` there once the insert has run (code 200, whatever it did).
// While a fill is queued or running, another adds nothing: `done` is called
// at once with code 666 (kFillBusy) and the log says so. `done` runs on the
// worker's thread or the caller's; it must not wait.
void RoomInit2(std::function<void(SqlResponse)> done);
// Whether a fill is queued or running.
bool RoomFillPending();

// A decimal text as a number: 0 and an error when it is not one; a number
// beyond the 64-bit range is held at the nearest end, also with an error.
int64_t ParseNumber(const std::string& text, std::string& error);
// The rooms in use that a homeowner opened, one page of them.
SqlResponse GetRoomPage(const std::string& page, const std::string& pageSize);

}  // namespace Module
