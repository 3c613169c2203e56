#pragma once
// One-line texts of the messages a throw, a take-off and a move log: the text
// protobuf's ShortDebugString writes, built without the reflection-driven
// text printer, which cost more than the rest of the step together. A message
// with a string that needs escaping, or with unknown fields, is left to
// ShortDebugString itself.
#include <string>

namespace KvMessage {
class ThrowTheDiceRsp;
class PlaneStartRsp;
class MoveRsp;
}  // namespace KvMessage

namespace Module {

std::string ShortText(const KvMessage::ThrowTheDiceRsp& m);
std::string ShortText(const KvMessage::PlaneStartRsp& m);
std::string ShortText(const KvMessage::MoveRsp& m);

}  // namespace Module
