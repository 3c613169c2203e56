// Configuration file text of any shape.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "Base/Config.h"

// Feeds the input bytes as a text stream to the line reader, with fresh outputs for each input,
// ignoring what it fills in.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  Common::ServerConf conf;
  std::vector<std::string> unknown;
  std::vector<size_t> lines;
  Base::ReadConfigLines(in, conf, &unknown, &lines);
  return 0;
}
