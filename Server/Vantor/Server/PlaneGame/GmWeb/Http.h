#pragma once
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <string>

namespace GmWeb {

// The io_context shared by the client server, the timers and the back-end
// worker's callbacks, run by a small pool of threads.
boost::asio::io_context& Io();
void StartIoThreads(unsigned threads);

// Serves the client WebSocket /ping and the /dev/ API on `address`
// ("host:port" or ":port"). Returns false, after logging why, when it listens
// on no address at all.
bool Webinit(const std::string& address);

// Serialises the leaving of players whose connection broke.
extern std::mutex lock;

}  // namespace GmWeb
