// Wire-level checks of the client schema: what goes on the wire for defaults,
// explicit presence, and field order independence.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Message.pb.h"
#include "MessageID.pb.h"

namespace {

namespace pb = google::protobuf;

std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// Every message of the schema file, built from the generated pool so a message
// added later is covered without touching this test.
std::vector<const pb::Descriptor*> AllMessages() {
  const pb::FileDescriptor* file = KvMessage::HeartbeatPush::descriptor()->file();
  std::vector<const pb::Descriptor*> out;
  for (int i = 0; i < file->message_type_count(); ++i) out.push_back(file->message_type(i));
  return out;
}

// Sets every singular field without presence to its default through
// reflection; repeated, optional and message fields are left unset.
void SetImplicitDefaults(pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  const pb::Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->is_repeated() || f->has_presence()) continue;
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        r->SetUInt32(&m, f, 0);
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        r->SetInt64(&m, f, 0);
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(&m, f, false);
        break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        r->SetString(&m, f, "");
        break;
      default:
        ADD_FAILURE() << "unexpected field type in " << f->full_name();
    }
  }
}

TEST(Schema, EveryMessageWithOnlyImplicitDefaultsEncodesEmpty) {
  const auto messages = AllMessages();
  ASSERT_EQ(messages.size(), 57u);  // drops and typos show up here
  for (const pb::Descriptor* d : messages) {
    std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
    EXPECT_EQ(m->SerializeAsString(), "") << d->name() << " (untouched)";
    SetImplicitDefaults(*m);
    EXPECT_EQ(m->SerializeAsString(), "") << d->name() << " (defaults set)";
  }
}

TEST(Schema, ExplicitPresenceDecidesWhetherZeroIsSent) {
  struct Case {
    const char* what;
    std::string encoded;
    std::string expected;
  };
  KvMessage::GameStartRsp start;
  start.set_seatid(0);
  KvMessage::RoomJoinUserRsp matched;
  matched.set_seatid(0);
  matched.set_playernum(0);
  KvMessage::JoinRoomInfoRsp seated;
  seated.set_seatid(0);
  KvMessage::TKickEventRsp kick;
  kick.set_playernum(0);
  const Case cases[] = {
      {"GameStartRsp seatID 0", start.SerializeAsString(), Bytes({0x10, 0x00})},
      {"RoomJoinUserRsp seatID 0", matched.SerializeAsString(), ""},
      {"JoinRoomInfoRsp seatID 0", seated.SerializeAsString(), Bytes({0x30, 0x00})},
      {"TKickEventRsp PlayerNum 0", kick.SerializeAsString(), Bytes({0x08, 0x00})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.what;
}

TEST(Schema, RoomInfoRspDecodesTheSameWhateverTheFieldOrder) {
  const std::string head = Bytes({
      0x08, 0x00,              // 1 result 0
      0x12, 0x02, 0x64, 0x05,  // 2 money [100, 5]
      0x1A, 0x02, '4', '2',    // 3 playerID "42"
      0x22, 0x01, 'n',         // 4 nick "n"
      0x2A, 0x01, 'h',         // 5 headUrl "h"
  });
  const std::string seats = Bytes({0x4A, 0x02, 0x00, 0x03});  // 9 seatId [0, 3]
  const std::string settings = Bytes({
      0x30, 0x01,        // 6 mode 1
      0x38, 0x04,        // 7 playerNum 4
      0x40, 0xAC, 0x02,  // 8 admissionFee 300
  });

  const std::string orders[] = {head + seats + settings, head + settings + seats};
  for (const std::string& wire : orders) {
    KvMessage::RoomInfoRsp r;
    ASSERT_TRUE(r.ParseFromString(wire));
    ASSERT_TRUE(r.has_result());
    EXPECT_EQ(r.result(), 0u);
    EXPECT_EQ(std::vector<uint32_t>(r.money().begin(), r.money().end()), (std::vector<uint32_t>{100, 5}));
    EXPECT_EQ(r.playerid(0), "42");
    EXPECT_EQ(r.nick(0), "n");
    EXPECT_EQ(r.headurl(0), "h");
    EXPECT_EQ(std::vector<uint32_t>(r.seatid().begin(), r.seatid().end()), (std::vector<uint32_t>{0, 3}));
    EXPECT_EQ(r.mode(), 1u);
    EXPECT_EQ(r.playernum(), 4u);
    EXPECT_EQ(r.admissionfee(), 300u);
  }
}

TEST(Schema, MessageIdValues) {
  struct Case {
    KvMessage::MSGID id;
    int value;
    const char* name;
  };
  const Case cases[] = {
      {KvMessage::MSGID_Heartbeat_Push, 1, "MSGID_Heartbeat_Push"},
      {KvMessage::Pb_Error_Rsp, 50, "Pb_Error_Rsp"},
      {KvMessage::MSGID_Heartbeat_Push_Rsp, 64, "MSGID_Heartbeat_Push_Rsp"},
      {KvMessage::MSGID_Kick_Notify, 1001, "MSGID_Kick_Notify"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.id), c.value) << c.name;
    EXPECT_EQ(KvMessage::MSGID_Name(c.id), c.name);
  }
}

}  // namespace
