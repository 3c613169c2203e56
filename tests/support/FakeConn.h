#pragma once
// A connection that records the frames the game writes to it.
#include <mutex>
#include <string>
#include <vector>

#include "GmWeb/Conn.h"
#include "GmWeb/Frame.h"

namespace testing_support {

struct SentFrame {
  uint16_t id = 0;
  std::string body;
};

class FakeConn final : public GmWeb::Conn {
 public:
  void Write(std::string frame) override;
  uint64_t Id() const override { return id_; }
  void Close() override;
  bool closed() const;

  std::vector<SentFrame> frames() const;
  // Frames with the given message id, in the order written.
  std::vector<SentFrame> framesWithId(uint16_t id) const;
  // Decodes every frame with `id` as message type M.
  template <typename M>
  std::vector<M> messages(uint16_t id) const {
    std::vector<M> out;
    for (const auto& f : framesWithId(id)) {
      M m;
      m.ParseFromString(f.body);
      out.push_back(m);
    }
    return out;
  }
  // The texts of every PbErrorRsp received.
  std::vector<std::string> errors() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<SentFrame> frames_;
  bool closed_ = false;
  uint64_t id_ = next_++;
  static inline uint64_t next_ = 1;
};

}  // namespace testing_support
