// docs/protocol.md is what client developers build from: every message id,
// message and field it names must be the schema's, and it must name them all;
// its table of error texts must hold exactly the texts the server can send.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Message.pb.h"
#include "MessageID.pb.h"

namespace {

namespace pb = google::protobuf;

// readDoc fills this by position from its regex groups, so the members must stay in the order
// number, name, label, type; three of them are strings, and swapping two would still compile. The
// label is empty when a bullet gives none.
struct DocField {
  int number;
  std::string name, label, type;
};

struct Doc {
  // The names are kept in a vector so that a number listed in two rows stays visible: the test
  // compares against a single name and fails on two.
  std::map<int, std::vector<std::string>> ids;  // number -> names given in the id table
  std::map<std::string, std::vector<DocField>> messages;
  // A second heading for the same message would append its fields to the first one's, so the
  // repeat is recorded here.
  std::vector<std::string> headingsTwice;
  std::set<std::string> wireNames;  // every backticked name that looks like an id or a message
};

// Works line by line, with `current` naming the message whose bullets are being read; it is empty
// outside a message section, and bullets there are ignored. Id rows and backticked names are
// picked up wherever they stand.
Doc readDoc(const std::string& text) {
  static const std::regex idRow(R"(^\| (\d+) \| `(\w+)` \|)");
  static const std::regex heading(R"(^### `(\w+)`\s*$)");
  // For "- 2 `seatID` optional uint32: the mover" the groups are 2, seatID, optional and uint32.
  // With no label, as in "- 9 `finishEvent` `FinishEventRsp`", group 3 is unmatched and converts
  // to an empty string.
  static const std::regex field(R"(^- (\d+) `(\w+)` (?:(optional|repeated) )?`?(\w+)`?)");
  static const std::regex ticked("`(\\w+)`");
  // Decides which backticked words the prose test will look up. `MoveRsp` qualifies by its ending,
  // while a field name such as `seatID` does not and is left alone.
  static const std::regex wireLike(R"(^(MSGID_\w+|\w+(Req|Rsp|Rsq|Push|Notify)|[A-Z]\w+_Push_Rsp)$)");
  Doc doc;
  std::istringstream in(text);
  std::string line, current;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, idRow)) doc.ids[std::stoi(m[1])].push_back(m[2]);
    if (std::regex_match(line, m, heading)) {
      current = m[1];
      if (doc.messages.count(current)) doc.headingsTwice.push_back(current);
      // Creates the entry even if no bullet follows, so a message without fields still counts as
      // described.
      doc.messages[current];
    } else if (line.rfind("## ", 0) == 0 || line.rfind("### ", 0) == 0) {
      // Any other heading of level two or three ends the message, otherwise bullets of a later
      // section would be taken for its fields.
      current.clear();
    } else if (!current.empty() && std::regex_search(line, m, field)) {
      doc.messages[current].push_back({std::stoi(m[1]), m[2], m[3], m[4]});
    }
    for (auto it = std::sregex_iterator(line.begin(), line.end(), ticked); it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[1];
      if (std::regex_match(name, wireLike)) doc.wireNames.insert(name);
    }
  }
  return doc;
}

// Gives a message type by its bare name, without the package, and a scalar by its schema keyword
// such as "uint32", which is how the guide writes them.
std::string typeOf(const pb::FieldDescriptor& f) {
  return f.type() == pb::FieldDescriptor::TYPE_MESSAGE ? f.message_type()->name() : f.type_name();
}
std::string labelOf(const pb::FieldDescriptor& f) {
  if (f.is_repeated()) return "repeated";
  return f.has_optional_keyword() ? "optional" : "";
}

class ProtocolDoc : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so a missing guide is reported
  // once instead of as a flood of mismatches.
  void SetUp() override {
    std::ifstream in(std::string(VANTOR_SOURCE_DIR) + "/docs/protocol.md");
    ASSERT_TRUE(in) << "docs/protocol.md is missing";
    std::stringstream ss;
    ss << in.rdbuf();
    doc = readDoc(ss.str());
    // Any message of the schema file leads to its file descriptor. The lookups by message name
    // cover that file alone.
    messageFile = KvMessage::PbErrorRsp::descriptor()->file();
  }
  Doc doc;
  const pb::FileDescriptor* messageFile = nullptr;
  const pb::EnumDescriptor* ids = KvMessage::MSGID_descriptor();
};

// Checks both directions: each schema value needs exactly one row with its name, and each row
// needs a number the schema knows.
TEST_F(ProtocolDoc, IdTableHoldsEveryMessageIdWithItsNumber) {
  for (int i = 0; i < ids->value_count(); ++i) {
    const pb::EnumValueDescriptor* v = ids->value(i);
    auto row = doc.ids.find(v->number());
    ASSERT_NE(row, doc.ids.end()) << "id " << v->number() << " (" << v->name() << ") is not in the id table";
    EXPECT_EQ(row->second, std::vector<std::string>{v->name()}) << "id " << v->number();
  }
  for (const auto& [number, names] : doc.ids)
    EXPECT_NE(ids->FindValueByNumber(number), nullptr) << "the id table lists " << number << ", which is no id";
}

TEST_F(ProtocolDoc, EveryMessageIsDescribedWithExactlyItsFields) {
  EXPECT_EQ(doc.headingsTwice, std::vector<std::string>{});
  for (int i = 0; i < messageFile->message_type_count(); ++i) {
    const std::string name = messageFile->message_type(i)->name();
    EXPECT_TRUE(doc.messages.count(name)) << name << " is not described";
  }
  for (const auto& [name, fields] : doc.messages) {
    const pb::Descriptor* d = messageFile->FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr) << "the guide describes " << name << ", which is no message";
    // The loop below walks only the listed fields, so an omitted one can show up only in this
    // count: 2 listed against 3 in the schema fails here.
    EXPECT_EQ(static_cast<int>(fields.size()), d->field_count()) << name << ": the number of fields listed";
    for (const DocField& f : fields) {
      const pb::FieldDescriptor* real = d->FindFieldByNumber(f.number);
      // Must be fatal, since the lines below dereference the pointer.
      ASSERT_NE(real, nullptr) << name << " has no field " << f.number;
      EXPECT_EQ(f.name, real->name()) << name << " field " << f.number;
      EXPECT_EQ(f.type, typeOf(*real)) << name << "." << f.name;
      EXPECT_EQ(f.label, labelOf(*real)) << name << "." << f.name;
    }
  }
}

TEST_F(ProtocolDoc, EveryIdOrMessageNamedInTheProseExists) {
  for (const std::string& name : doc.wireNames) {
    const bool known = ids->FindValueByName(name) != nullptr || messageFile->FindMessageTypeByName(name) != nullptr;
    EXPECT_TRUE(known) << "`" << name << "` is neither a message id nor a message";
  }
}

// The "## Sequences" line closes MoveRsp, so `notAField` is not counted and three fields remain.
TEST(ProtocolDocReader, ReadsRowsHeadingsAndFields) {
  const Doc d = readDoc(
      "| 3 | `Get_User_Info_Req` | c→s |\n"
      "### `MoveRsp`\n"
      "- 9 `finishEvent` `FinishEventRsp`: when\n"
      "- 11 `players` repeated `PlayerRsp`\n"
      "- 2 `seatID` optional uint32: the mover\n"
      "## Sequences\n"
      "- 1 `notAField` string\n"
      "→ `Start_Game_Rsp` and `Throw_The_Dice_Rsp`\n");
  EXPECT_EQ(d.ids.at(3), std::vector<std::string>{"Get_User_Info_Req"});
  ASSERT_EQ(d.messages.at("MoveRsp").size(), 3u);
  EXPECT_EQ(d.messages.at("MoveRsp")[0].type, "FinishEventRsp");
  EXPECT_EQ(d.messages.at("MoveRsp")[1].label, "repeated");
  EXPECT_EQ(d.messages.at("MoveRsp")[2].label, "optional");
  EXPECT_EQ(d.messages.at("MoveRsp")[2].type, "uint32");
  EXPECT_TRUE(d.wireNames.count("Start_Game_Rsp"));
  EXPECT_TRUE(d.wireNames.count("MoveRsp"));
}

// ---- Error texts -----------------------------------------------------------

std::string readFile(const std::filesystem::path& path) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The texts in the first column of the guide's "## Error texts" table.
std::set<std::string> guideErrorTexts(const std::string& text) {
  // The custom raw-string delimiter is needed because the pattern itself contains a parenthesis
  // followed by a quote. A row starting with "" (empty) yields the empty text.
  static const std::regex row(R"re(^\| "([^"]*)"(?: \(empty\))? \|)re");
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    // Each level-two heading sets the flag anew, so the next one closes the section; a "### " line
    // leaves it as it is. The title must match the whole line, trailing spaces included.
    if (line.rfind("## ", 0) == 0) inSection = line == "## Error texts";
    std::smatch m;
    if (inSection && std::regex_search(line, m, row)) out.insert(m[1]);
  }
  return out;
}

struct SentTexts {
  std::set<std::string> texts;
  // Collected so that a call the patterns cannot follow fails the test instead of silently
  // dropping its text.
  std::vector<std::string> unreadable;  // calls whose text could not be told
};

// Every text the server code hands to the error sender (BroadErrorMsg, or
// Refuse, the play steps' wrapper of it), as a literal or as a named
// constant, and the empty error a direct PbErrorRsp() carries.
SentTexts sentErrorTexts(const std::vector<std::pair<std::string, std::string>>& files) {
  static const std::regex constant(R"re(constexpr const char\* (k\w+) = "([^"]*)";)re");
  static const std::regex call(R"re(\b(BroadErrorMsg|Refuse)\()re");
  // Captures the first argument of BroadErrorMsg but the second of Refuse, whose first may hold no
  // comma or parenthesis: `Refuse(*p, kOne)` gives kOne. The closing comma or parenthesis ensures
  // the literal or constant is the whole argument, not the start of a longer expression.
  static const std::regex argument(R"re(^(?:BroadErrorMsg\(|Refuse\([^,()]*,)\s*("[^"]*"|k\w+)\s*[,)])re");
  static const std::regex wrapper(R"re(\b(BroadErrorMsg|Refuse)\(const )re");
  static const std::regex emptyError(R"re(Pb_Error_Rsp,\s*KvMessage::PbErrorRsp\(\)\.SerializeAsString\(\))re");
  std::map<std::string, std::string> constants;
  // Constants are gathered from all files before any call is read, because a call may sit in a
  // file that comes before the defining one.
  for (const auto& [_, text] : files)
    for (auto it = std::sregex_iterator(text.begin(), text.end(), constant); it != std::sregex_iterator(); ++it)
      constants[(*it)[1]] = (*it)[2];
  SentTexts out;
  for (const auto& [name, text] : files) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
      // The window runs past the line end, so a call broken over several lines can still be read.
      const std::string rest = text.substr(it->position(), 200);
      // The sender and the wrapper themselves: their declarations, and the
      // wrapper's one-line body that passes its parameter on.
      const size_t lineStart = text.rfind('\n', it->position()) + 1;
      const std::string line = text.substr(lineStart, text.find('\n', it->position()) - lineStart);
      // Tests the whole line, so a call inside a one-line wrapper body is skipped along with the
      // signature. Were that body moved to its own line, its parameter would land in `unreadable`.
      if (std::regex_search(line, wrapper)) continue;
      std::smatch m;
      if (!std::regex_search(rest, m, argument)) {
        out.unreadable.push_back(name + ": " + rest.substr(0, rest.find('\n')));
        continue;
      }
      const std::string arg = m[1];
      if (arg.front() == '"') {
        out.texts.insert(arg.substr(1, arg.size() - 2));
      } else if (constants.count(arg)) {
        out.texts.insert(constants[arg]);
      } else {
        out.unreadable.push_back(name + ": " + arg + " is no text constant");
      }
    }
    if (std::regex_search(text, emptyError)) out.texts.insert("");
  }
  return out;
}

// Paths are kept relative to the root for short failure messages. The directory order is
// unspecified, and the set of texts does not depend on it.
std::vector<std::pair<std::string, std::string>> serverSources() {
  std::vector<std::pair<std::string, std::string>> files;
  const std::filesystem::path root = std::filesystem::path(VANTOR_SOURCE_DIR) / "Server/Vantor/Server";
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".cpp" || ext == ".h"))
      files.emplace_back(e.path().lexically_relative(root).string(), readFile(e.path()));
  }
  return files;
}

TEST(ProtocolDocErrors, TheTableHoldsExactlyTheTextsTheServerSends) {
  const std::set<std::string> guide = guideErrorTexts(readFile(std::string(VANTOR_SOURCE_DIR) + "/docs/protocol.md"));
  const SentTexts sent = sentErrorTexts(serverSources());
  EXPECT_EQ(sent.unreadable, std::vector<std::string>{}) << "error texts the test cannot read from the code";
  // Guards against a scan that matches next to nothing, for instance after the sender is renamed.
  ASSERT_GE(sent.texts.size(), 30u) << "the scan of the server code found too few error texts";
  for (const std::string& t : sent.texts) EXPECT_TRUE(guide.count(t)) << "the server sends \"" << t << "\", the guide does not list it";
  for (const std::string& t : guide) EXPECT_TRUE(sent.texts.count(t)) << "the guide lists \"" << t << "\", the server never sends it";
}

// Rows "a" and "c" lie outside the section and the header row has no quotes, leaving "b" and the
// empty text. Of the calls, `kDraining` has no definition and `text` is neither literal nor
// constant, so each of the two failure branches is taken once.
TEST(ProtocolDocErrors, ReadsTheTableAndTheCalls) {
  const std::set<std::string> table = guideErrorTexts(
      "| \"a\" | x |\n"
      "## Error texts\n"
      "| text | request | when |\n"
      "| \"b\" | `Move_Req` | when |\n"
      "| \"\" (empty) | x | y |\n"
      "## Next\n"
      "| \"c\" | x |\n");
  EXPECT_EQ(table, (std::set<std::string>{"b", ""}));
  const SentTexts sent = sentErrorTexts({
      {"a.h", "inline constexpr const char* kOne = \"one\";\nvoid BroadErrorMsg(const std::string& text, conn);"},
      {"c.cpp", "void Refuse(const GamePlayer& p, const char* text) { GmWeb::BroadErrorMsg(text, ConnOf(p)); }"},
      {"b.cpp",
       "GmWeb::BroadErrorMsg(\"two\", conn);\n  Refuse(*p, kOne);\n  GmWeb::BroadErrorMsg(kDraining, conn);\n"
       "  GmWeb::BroadErrorMsg(text, conn);\n"
       "sendData(conn, KvMessage::Pb_Error_Rsp, KvMessage::PbErrorRsp().SerializeAsString());"},
  });
  EXPECT_EQ(sent.texts, (std::set<std::string>{"one", "two", ""}));
  EXPECT_EQ(sent.unreadable.size(), 2u) << "an unknown constant and a variable";
}

}  // namespace
