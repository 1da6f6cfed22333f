#pragma once

// Input of every connection of a process (not for use outside platform/xpc): one epoll thread
// waits on all watched sockets; a socket with input (or its end) is read and handled by a worker
// of a shared pool, one worker at a time per socket, and then watched again. A connection that
// waits, idle or in the middle of a message, holds no thread.
//
// Workers: up to max(4, number of processors) are started as needed; one more only while every
// worker has been busy for kStallBound without finishing a turn (handlers that wait on
// something), so that handlers that block cannot starve the others. A worker idle for
// kIdleWorkerTime ends.

#include <chrono>
#include <cstdint>
#include <functional>

namespace platform::xpc::detail {

inline constexpr std::chrono::milliseconds kStallBound{100};
inline constexpr std::chrono::seconds kIdleWorkerTime{5};

// Watches `fd` for input. `readable` runs on a worker, with the watch's number, when there is
// input or the socket has ended (possibly before this returns); it returns true to be watched
// again, or it calls unwatchReadable (before the socket is closed) and returns false. 0, without
// a watch, once the process is exiting.
std::uint64_t watchReadable(int fd, std::function<bool(std::uint64_t watch)> readable);

// Stops watching (from the watch's own `readable` only, or from the holder of its turn); the
// socket may be closed afterwards.
void unwatchReadable(std::uint64_t watch);

// The reading turn of a watch, taken by a thread that waits for a reply on it (so that no worker
// is woken to read it): true when no worker reads the socket now; no worker then reads it until
// the taker gives the turn back with returnTurn (or ends the watch). False on a thread that
// reads a socket already (a worker in its turn, or a taker), so that no handler of another
// connection runs on a thread in the middle of one connection's turn.
bool takeTurn(std::uint64_t watch);
void returnTurn(std::uint64_t watch);
// True on a thread that has a socket's turn now (a worker, or a taker).
bool inReadTurn();

}  // namespace platform::xpc::detail
