#pragma once
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "Common/ServerConf.h"

namespace Base {

// Result of reading the command line.
struct CommandLine {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  std::string tag = "dev";
  std::string message;  // what went wrong, for Outcome::Error
};

// Parses the options after the program name: -tag x, -tag=x, --tag x, --tag=x, -h.
CommandLine ParseCommandLine(const std::vector<std::string>& args);
// The usage text printed for -h and for a bad command line.
std::string UsageText(const std::string& program);

// Applies key=value lines to `conf`. Keys that name no field are reported
// through `unknownKeys` and change nothing; the numbers (from 1) of lines that
// hold text but no "=" (blank lines and comments starting with #, ; or //
// aside) through `linesWithoutEquals`.
void ReadConfigLines(std::istream& in, Common::ServerConf& conf, std::vector<std::string>* unknownKeys,
                     std::vector<size_t>* linesWithoutEquals = nullptr);

// The first non-loopback IPv4 interface address, or nullopt when none
// qualifies. Throws std::system_error when the interfaces cannot be listed.
std::optional<std::string> FirstInterfaceAddress();

// The configuration file for `tag`: the development directory's Config folder
// on the development machine, "../Config/<tag>.conf" elsewhere.
std::string ConfigPath(const std::string& tag, const std::string& hostIp);

}  // namespace Base
