#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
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

// What one listener serves.
struct Site {
  std::string name;           // names the listener in its log lines
  bool upgradesPing = false;  // every GET of /ping goes to the client WebSocket
  bool accessLog = false;     // one line per request on standard output
  // Answers one whole request (path without its query); none: the /dev/ API.
  std::function<boost::beast::http::response<boost::beast::http::string_body>(
      const boost::beast::http::request<boost::beast::http::string_body>&, const std::string& path)>
      route;
  bool operatorSite = false;  // the operator listener (where /dev/ may be moved)
  // Its own connection cap, so that one port filling up leaves the other
  // answering; and its sockets accepted and not yet closed.
  std::function<int64_t()> cap = nullptr;
  std::shared_ptr<std::atomic<int64_t>> open = std::make_shared<std::atomic<int64_t>>(0);
};

// The cross-origin headers of the client listener.
void SetCors(boost::beast::http::fields& f);

// The client listener: /ping and the /dev/ API.
std::shared_ptr<const Site> WebSite();
// The operator listener: the operator routes, nothing else.
std::shared_ptr<const Site> GmSite();

// Listens for `site` on `address` as Webinit does; returns the port bound
// (the one the system chose for port 0), or 0 when nothing listens.
int Serve(const std::string& address, std::shared_ptr<const Site> site);

// Stops every listener of `site` from accepting (a new connection is
// refused by the system); connections already open go on. Returns, once they
// are closed, how many were open. The io threads must be running.
int CloseListeners(const std::shared_ptr<const Site>& site);

// Sockets accepted and not yet closed on every listener, HTTP and WebSocket.
int64_t OpenConnections();
// The same on the listeners of one site.
int64_t OpenConnections(const std::shared_ptr<const Site>& site);

// The server stops: every client WebSocket is sent a close frame (1001) after
// what is queued for it, and closed once the peer answers or after a short
// wait. The frames are written on each connection's own io thread, and the
// process may end right after this returns: it waits, at most a second, until
// every io thread has come past them (a connection whose peer stopped reading
// keeps its frame queued). Call it without the game lock, which a handler
// ahead of the frames may be waiting for.
void CloseAllClients();

// Bytes all client WebSockets hold now for frames in arrival and frames not
// yet sent (what VANTOR_BUFFER_BUDGET_BYTES bounds).
int64_t HeldBufferBytes();

// Serialises the leaving of players whose connection broke.
extern std::mutex lock;

}  // namespace GmWeb
