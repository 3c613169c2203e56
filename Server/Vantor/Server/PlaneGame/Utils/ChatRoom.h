#pragma once
// Chat-room broadcasts (a room's invitation or its start, told to the chat
// room the players came from) run on a worker thread of their own, behind a
// bounded queue, so that a flood of them never holds up a wallet call nor
// grows the memory. The game queues them with ChatRoomBroadcastAsync
// (HttpUtil.h); their results are only logged.
//
// When the queue is full the newest broadcast is dropped: it is counted on
// /metrics (vantor_chat_broadcasts_dropped_total) and a warning says so, at
// most once every 10 seconds.
//
// Thread-safe. Queuing never waits; ChatFlush and ChatShutdown wait for a
// broadcast in flight (up to the 2 s of one call) and must not be called with
// the game lock held.
#include <cstddef>
#include <cstdint>

namespace Utils {

inline constexpr std::size_t kChatQueueDefault = 1000;

// How many broadcasts may wait (kChatQueueDefault unless set; at least 1).
void SetChatQueueCapacity(std::size_t broadcasts);
std::size_t ChatQueueCapacity();

// Broadcasts queued and not yet started (the one being sent is not counted).
int64_t ChatBacklog();

// Blocks until every broadcast queued so far has been sent or has failed.
void ChatFlush();

// Stops the worker: the broadcast being sent finishes, those still queued are
// dropped (a warning gives their number) and the thread is joined. Does
// nothing when the worker is not running, so it may be called any number of
// times. A broadcast queued later starts the worker again.
void ChatShutdown();

}  // namespace Utils
