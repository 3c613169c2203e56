#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace GmWeb {

// One client connection as the game sees it. Write never blocks: the frame is
// queued and written by the connection itself, one frame at a time. A failed
// write is absorbed by the connection (see OnWriteFailed in Frame.h).
// Thread safety: Write may be called from any thread.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void Write(std::string frame) = 0;
  // A process-unique number, for logs.
  virtual uint64_t Id() const = 0;
  // Ends the connection (from any thread). What the peer sends afterwards is
  // never read; a connection that is already closed is left alone.
  virtual void Close() {}
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace GmWeb
