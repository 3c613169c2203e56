#pragma once
#include <string>
#include <vector>

namespace testing_support {

// Raw bytes to a loopback port, in pieces with a pause between them; returns
// what came back until the server closed or stayed quiet for a second.
// "<no connection>" when the port does not take the connection.
std::string RawExchange(int port, const std::vector<std::string>& pieces, int pauseMs = 0);

}  // namespace testing_support
