/*
 * Splits each written frame into id and body and keeps them in order under one mutex; readers get
 * copies, so a test can look on while another thread writes.
 */
#include "FakeConn.h"

#include "Message.pb.h"

namespace testing_support {

void FakeConn::Write(std::string frame) {
  auto u = GmWeb::unpkgData2(frame);
  std::lock_guard<std::mutex> lk(mu_);
  frames_.push_back({u.id, std::move(u.body)});
}

std::vector<SentFrame> FakeConn::frames() const {
  std::lock_guard<std::mutex> lk(mu_);
  return frames_;
}

std::vector<SentFrame> FakeConn::framesWithId(uint16_t id) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<SentFrame> out;
  for (const auto& f : frames_)
    if (f.id == id) out.push_back(f);
  return out;
}

std::vector<std::string> FakeConn::errors() const {
  std::vector<std::string> out;
  // Takes no lock here: messages() reaches framesWithId(), which locks mu_, and a std::mutex must
  // not be locked twice by one thread.
  for (const auto& m : messages<KvMessage::PbErrorRsp>(50)) out.push_back(m.messagedata());
  return out;
}

void FakeConn::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
}

bool FakeConn::closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

void FakeConn::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  frames_.clear();
}

}  // namespace testing_support
