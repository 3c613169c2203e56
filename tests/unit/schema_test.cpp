// The client schema as the game client relies on it: every message's fields
// with their numbers, types and whether they are repeated or carry presence
// (`optional`), and every enum value. Renumbering a field, dropping an
// `optional` or renaming a message id breaks the client, so each shows up here.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "Message.pb.h"
#include "MessageID.pb.h"

namespace {

namespace pb = google::protobuf;

// "Name: 1? field type, 2* field type, ..." in declaration order; "?" marks an
// `optional` field, "*" a repeated one.
std::string Signature(const pb::Descriptor* d) {
  std::ostringstream o;
  o << d->name() << ":";
  // Fields come in the order the schema declares them, not by number, so RoomInfoRsp lists 9*
  // seatId between 5 and 6. Moving a declaration changes the string even when no number changes.
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    // The first field follows the colon after a space and later ones follow a comma. A message
    // without fields therefore ends at the colon, as HeartbeatPush: does in kMessages.
    o << (i ? ", " : " ") << f->number();
    if (f->is_repeated()) o << "*";
    // This is true only where the schema writes `optional`. A singular message field such as
    // finishEvent in MoveRsp tracks presence without the keyword, so it gets no "?".
    if (f->has_optional_keyword()) o << "?";
    o << " " << f->name() << " ";
    // type_name() would print just "message" or "enum" for these kinds. Taking the name of the
    // referred type instead makes a swap of PlayerRsp for another message visible; scalars fall
    // through to names such as uint32.
    if (f->message_type())
      o << f->message_type()->name();
    else if (f->enum_type())
      o << f->enum_type()->name();
    else
      o << f->type_name();
  }
  return o.str();
}

// Joins the signatures of the file's top-level messages, one line each, in declaration order.
// Message types nested inside another message are not visited. Because the whole file is walked,
// an added or removed message changes the text as well as an altered one does.
std::string Signatures(const pb::FileDescriptor* file) {
  std::string out;
  for (int i = 0; i < file->message_type_count(); ++i) out += Signature(file->message_type(i)) + "\n";
  return out;
}

// Writes one "Enum.VALUE = number" line per value for the file's top-level enums. Values keep
// their declaration order, which need not be numeric: Player_Status_0 = 11 stands before
// Player_Status_1 = 1.
std::string EnumValues(const pb::FileDescriptor* file) {
  std::string out;
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const pb::EnumDescriptor* e = file->enum_type(i);
    for (int j = 0; j < e->value_count(); ++j)
      out += e->name() + "." + e->value(j)->name() + " = " + std::to_string(e->value(j)->number()) + "\n";
  }
  return out;
}

// The expected output of Signatures, compared character by character. The text starts right after
// the opening parenthesis and ends with a newline before the closing one, because each signature
// ends in a newline and nothing precedes the first. A deliberate schema change needs the same
// change here, at the same position.
const char* const kMessages = R"(HeartbeatPush:
PbErrorRsp: 1 messageData string
KickNotify: 1 reason uint32
LoginReq: 1 uid string, 2 passWd string
LoginRsp: 1 result uint32, 2 playerId int64, 3 isNew bool
GetUserInfoReq: 1 uid string, 2 roomId uint32
GetUserInfoRsp: 1? result uint32, 2* money string, 3* playerID string, 4* playerStatus uint32, 5* tableID uint32, 6* seatID uint32, 7* nick string, 8* headUrl string, 9* gender string, 10 playerNum uint32, 11* playerType uint32, 12? selfSeatId uint32, 13? watchingPlayers uint32, 14? countdown uint32, 15 gameType uint32
GetUserMoneyReq: 1 uid string
GetUserMoneyRsp: 1? money uint32
CreateGameReq: 1 mode uint32, 2 playerNum uint32, 3 admissionFee uint32, 4 isRoom bool, 5 uid string, 6 name string, 7 headImg string, 8? money uint32, 9? chatRoomId uint32
CreateGameRsp: 1? roomId uint32, 2 uid string, 3 name string, 4 headImg string, 5? money uint32
JoinRoomReq: 1 uid string, 2 name string, 3 headImg string, 4? money uint32, 5? roomId uint32, 6 restartBtn bool
JoinRoomInfoRsp: 1? result uint32, 2 money string, 3 playerID string, 4 playerStatus uint32, 5 tableID uint32, 6? seatID uint32, 7 nick string, 8 headUrl string, 9 gender string, 10? playerNum uint32, 11 playerType uint32
RoomJoinUserRsp: 1? result uint32, 2 money string, 3 playerID string, 4 playerStatus uint32, 5 tableID uint32, 6 seatID uint32, 7 nick string, 8 headUrl string, 9 gender string, 10 playerNum uint32, 11 playerType uint32
RoomInfoReq: 1? roomId uint32, 2 uid string
RoomInfoRsp: 1? result uint32, 2* money uint32, 3* playerID string, 4* nick string, 5* headUrl string, 9* seatId uint32, 6 mode uint32, 7 playerNum uint32, 8 admissionFee uint32
RoomKickUserReq: 1 uid string
RoomKickUserRsp: 1 uid string, 2 name string
RoomQuitReq:
RoomQuitUserReq: 1 uid string
RoomQuitUserRsp: 1 uid string, 2 name string
RoomInviteReq: 1 uid string, 2? chatRoomId uint32, 3? roomId uint32
RoomInviteRsp: 1? result uint32
RoomStartGameReq:
RoomStartGameRsp:
RoomRestartReq:
RoomChangeOfHomeownerRsp: 1 uid string
RoomDjsRsp: 1? time uint32
DissolveTheGameReq:
DissolveTheGameRsp:
GetRoomListReq:
GetRoomListRsp: 1 result uint32
CancelMatchReq:
CancelMatchRsp: 1? result uint32, 2 uid string
MatchRsp: 1? result uint32
MatchJoinUserRsp: 1? result uint32, 2 playerID string, 3 nick string, 4 headUrl string, 5 gender string, 6 playerNum uint32
GameStartRsp: 1? result uint32, 2? seatID uint32, 3? castSecond uint32
ThrowTheDiceReq:
ThrowTheDiceRsp: 1? result uint32, 2? seatID uint32, 3 point uint32, 4? skipReason uint32, 5? nextTurn uint32, 6? autoMove uint32, 7* players PlayerRsp
PlaneStartReq: 1 planeID string
PlaneStartRsp: 1? result uint32, 2? seatID uint32, 3 planeID string, 4? nextTurn uint32, 5 playerNum uint32, 6* players PlayerRsp
MoveReq: 1 planeID string
MoveRsp: 1? result uint32, 2? seatID uint32, 3 planeID string, 4? step uint32, 5? curPosIndex uint32, 6? nextTurn uint32, 7? hasWin uint32, 8 playerNum uint32, 9 finishEvent FinishEventRsp, 10 tKickEvent TKickEventRsp, 11* players PlayerRsp
PlayerRsp: 1? seatId uint32, 2* planes PlaneRsp
PlaneRsp: 1 planeId string, 2? currentIndex uint32, 3? planeStatus uint32
FinishEventRsp: 1? seatId uint32, 2 planeId string
TKickEventRsp: 1? PlayerNum uint32, 2* kickPlayer KickPlayerRsp
KickPlayerRsp: 1? seatId uint32, 2? planeNum uint32, 3 planeID string
ResumeRsp: 1? seatID uint32, 2? step uint32, 3? point uint32, 4? castSecond uint32, 5* players PlayerRsp, 6* trustSeats uint32, 7? selfSeatId uint32
TrusteeshipReq: 1 trust bool
TrusteeshipRsp: 1 trust bool, 2? seatID uint32
QuitReq:
QuitRsp: 1 playerStatus uint32, 2? seatID uint32, 3? nextTurn uint32, 4 uid string
EndGameRsp: 1* seatID uint32, 2* playerStatus string, 3* kick uint32, 4* beKick uint32, 5* money uint32
KickUserReq: 1 uid string
DiscReq: 1 uid string, 2 roomId uint32
SendMsgReq: 1 data string
SendMsgRsp: 1 data string, 2 uid string
)";

// The expected output of EnumValues for the two schema files, joined in the order the test joins
// them, so the MSGID lines come last. Numbers may have gaps: MSGID goes from 6 to 8 and from 29 to
// 32. Closing a gap by renumbering would change what a message id means to a client already built.
const char* const kEnums = R"(GameStatus.GAME_STATUS_OK = 0
GameStatus.GAME_STATUS_PLAYER_NIL = 1001
GameStatus.GAME_STATUS_UID_PASSWD_NIL = 1002
GameStatus.GAME_STATUS_UID_ERROR = 1003
GameStatus.GAME_STATUS_PASSWD_ERROR = 1004
GameStatus.GAME_STATUS_ROOM_NOT_EXIT = 1005
GameStatus.GAME_STATUS_PB_ERR = 1006
GameStatus.GAME_STATUS_INNER_ERR = 1007
GameStatus.GAME_STATUS_LOGIN_CHECK_ERR = 1055
GameStatus.Player_Status_0 = 11
GameStatus.Player_Status_1 = 1
GameStatus.Player_Status_2 = 2
GameStatus.Player_Status_3 = 3
GameStatus.Player_Status_4 = 4
GameStatus.Player_Status_5 = 5
GameStatus.Player_Status_6 = 6
GameStatus.Player_Status_7 = 7
GameStatus.Player_Status_8 = 8
GameStatus.Player_Status_9 = 9
GameStatus.Player_Status_10 = 10
KickReason.KICK_REASON_UNKNOWN = 0
KickReason.KICK_REASON_LOGIN_ELSEWHERE = 1
KickReason.KICK_REASON_HEARTBEAT_TIMEOUT = 2
KickReason.KICK_REASON_NOT_LOGIN = 3
MSGID.MSGID_None = 0
MSGID.MSGID_Heartbeat_Push = 1
MSGID.MSGID_Login = 2
MSGID.Get_User_Info_Req = 3
MSGID.Start_Game_Rsp = 4
MSGID.Throw_The_Dice_Req = 5
MSGID.Move_Req = 6
MSGID.Throw_The_Dice_Rsp = 8
MSGID.Start_Plane_Req = 9
MSGID.MSGID_Get_Room_List = 10
MSGID.Start_Plane_Rsp = 11
MSGID.Move_Rsp = 12
MSGID.Get_User_Info_Rsp = 13
MSGID.Trusteeship_Req = 14
MSGID.Trusteeship_Rsp = 15
MSGID.Quit_Req = 16
MSGID.Eng_Game_Rsp = 17
MSGID.Quit_Rsq = 18
MSGID.Join_Room_Info_Rsp = 19
MSGID.Dissolve_The_Game_Rsp = 20
MSGID.Room_Start_Game_Rsp = 21
MSGID.Room_Join_User_Rsp = 22
MSGID.Create_Game_Req = 23
MSGID.Room_Kick_User_Rsp = 24
MSGID.Room_Info_Rsp = 25
MSGID.Join_Room_Req = 26
MSGID.Room_Start_Game_Req = 27
MSGID.Create_Game_Rsp = 28
MSGID.Move_Error_Rsp = 29
MSGID.Room_Quit_Rsp = 32
MSGID.Room_Quit_Req = 33
MSGID.Create_Game_Error_Rsp = 34
MSGID.Room_Dissolution_Rsp = 35
MSGID.Room_Kick_User_Req = 44
MSGID.Cancel_Match_Req = 45
MSGID.Room_Info_Req = 46
MSGID.Cancel_Match_Rsp = 47
MSGID.Room_Invite_Req = 48
MSGID.Room_Invite_Rsp = 49
MSGID.Pb_Error_Rsp = 50
MSGID.Room_Restart_Req = 51
MSGID.Match_Rsp = 52
MSGID.Room_Change_Of_Homeowner_Rsp = 53
MSGID.Disc_Req = 54
MSGID.Disc_Rsp = 55
MSGID.Dissolve_The_Game_Req = 56
MSGID.Room_Djs_Rsp = 57
MSGID.Close_Game_Req = 58
MSGID.Close_Game_Rsp = 59
MSGID.Get_User_Money_Req = 60
MSGID.Get_User_Money_Rsp = 61
MSGID.Send_Msg_Req = 62
MSGID.Send_Msg_Rsp = 63
MSGID.MSGID_Heartbeat_Push_Rsp = 64
MSGID.Resume_Rsp = 65
MSGID.MSGID_Kick_Notify = 1001
)";

TEST(Schema, EveryMessageKeepsItsFieldNumbersTypesAndPresence) {
  // HeartbeatPush serves only as a way to reach the descriptor of the file that declares it; any
  // other message of that file would do.
  EXPECT_EQ(Signatures(KvMessage::HeartbeatPush::descriptor()->file()), kMessages);
}

TEST(Schema, EveryEnumValueKeepsItsNumber) {
  // The messages and MSGID are reached through separate descriptors, so the enums of both files
  // are read and appended. Swapping the two calls would fail the test although no value had
  // changed.
  EXPECT_EQ(
      EnumValues(KvMessage::HeartbeatPush::descriptor()->file()) + EnumValues(KvMessage::MSGID_descriptor()->file()),
      kEnums);
}

// Fields whose zero must reach the client (seat 0, nobody left) are
// `optional`; the same zero in a field without presence is never sent.
TEST(Schema, OptionalFieldsSendTheirZero) {
  struct Case {
    const char* what;
    // Held as std::string, not as a C string, because the bytes contain zeros that would end a C
    // string early.
    std::string encoded;
    std::string expected;
  };
  // Setting an `optional` field records its presence even when the value is 0, so the serializer
  // writes it. Leaving out the setter call would give an empty encoding here.
  KvMessage::GameStartRsp start;
  start.set_seatid(0);
  KvMessage::JoinRoomInfoRsp seated;
  seated.set_seatid(0);
  KvMessage::TKickEventRsp kick;
  kick.set_playernum(0);
  KvMessage::RoomJoinUserRsp matched;  // seatID and playerNum carry no presence
  // In this message field 6 is declared without `optional`, while JoinRoomInfoRsp declares its
  // field 6 with it. The same call with the same zero therefore leaves no bytes, and both setters
  // together still encode to an empty string.
  matched.set_seatid(0);
  matched.set_playernum(0);
  // A varint field is sent as a tag, which is the field number times 8 plus wire type 0, and then
  // the value. Field 2 gives 16, or 0x10, field 6 gives 48, or 0x30, and field 1 gives 0x08, each
  // followed by a zero byte. The explicit length 2 keeps that zero byte, which would otherwise end
  // the literal.
  const Case cases[] = {
      {"GameStartRsp seatID 0", start.SerializeAsString(), std::string("\x10\x00", 2)},
      {"JoinRoomInfoRsp seatID 0", seated.SerializeAsString(), std::string("\x30\x00", 2)},
      {"TKickEventRsp PlayerNum 0", kick.SerializeAsString(), std::string("\x08\x00", 2)},
      {"RoomJoinUserRsp seatID 0", matched.SerializeAsString(), ""},
  };
  // Comparing std::string objects takes the length and the zero bytes into account, so a lone tag
  // does not pass for a tag with its value.
  for (const Case& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.what;
}

}  // namespace
