/*
 * Ties client message ids to their handlers and cleans up after a lost connection. InitCmdExector
 * writes into the table that CmdExector returns, so it has to run before messages are looked up
 * there. OnDisconnect goes through QuitRoom and then forgets a player whom that call moved from a
 * seat to the lobby.
 */
#include "GmWeb/Frame.h"
#include "MessageID.pb.h"
#include "Module/Game.h"
#include "Module/Heartbeat.h"

namespace GmWeb {

void InitCmdExector() {
  using namespace KvMessage;
  // Has to be a reference, or the entries would go into a copy.
  auto& t = CmdExector();
  t[MSGID_Heartbeat_Push] = Module::MyHeartBeatReq;
  t[Get_User_Info_Req] = Module::GetUserInfo;
  t[Throw_The_Dice_Req] = Module::ThrowTheDice;
  t[Move_Req] = Module::Move;
  t[Start_Plane_Req] = Module::StartFly;
  t[Trusteeship_Req] = Module::Trusteeship;
  t[Quit_Req] = Module::QuitGame;
  t[Create_Game_Req] = Module::CreateGameReq;
  t[Join_Room_Req] = Module::JoinRoomReq;
  t[Room_Start_Game_Req] = Module::RoomStartGameReq;
  t[Room_Quit_Req] = Module::RoomQuitReq;
  t[Room_Kick_User_Req] = Module::RoomKickUserReq;
  t[Cancel_Match_Req] = Module::CancelMatchReq;
  t[Room_Info_Req] = Module::RoomInfoReq;
  t[Room_Invite_Req] = Module::RoomInviteReq;
  t[Room_Restart_Req] = Module::RoomRestartReq;
  t[Disc_Req] = Module::DiscReq;
  t[Dissolve_The_Game_Req] = Module::DissolveTheGame;
  t[Close_Game_Req] = Module::RoomCloseReq;
  t[Get_User_Money_Req] = Module::GetUserMoneyReq;
  t[Send_Msg_Req] = Module::SendDataReq;
}

void OnDisconnect(const Module::PlayerPtr& player, const ConnPtr& conn) {
  // Read before QuitRoom, which can change Status; a player who was already in the lobby is not
  // forgotten here.
  const bool seatedBefore = player && player->Status == Module::StSeated;
  Module::QuitRoom(player, conn);
  // Leaving the seat keeps a player in the lobby; one whose connection is
  // gone has left the room too, and was told so once.
  if (seatedBefore && player->Status == Module::StLobby) Module::ForgetLobbyMember(player);
}

}  // namespace GmWeb
