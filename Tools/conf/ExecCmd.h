#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace conf {

// Runs `program` (looked up on PATH) with `args` and relays its output to
// `out`: every standard-output line as it arrives, then every standard-error
// line, each followed by one more line break. Both pipes are drained while the
// child runs, so a child that writes a lot to one of them never blocks on it.
// Returns false, after printing the reason, when the pipes cannot be made or
// the program cannot be started; the child's exit status is not looked at.
bool ExecCmd(const std::string& program, const std::vector<std::string>& args, std::ostream& out);

}  // namespace conf
