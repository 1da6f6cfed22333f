#pragma once

// TCP on the loopback interface, for the local peers that tests and stand-ins run: listening,
// connecting, picking a free port and cutting one connection of this process.

#include <cstdint>
#include <string>

namespace platform::sys {

// A listening socket on 127.0.0.1 (port 0: the system picks one, told in *chosen); -1 on failure.
int listenOnLoopback(std::uint16_t port, std::uint16_t* chosen, int backlog = 64);
// A connected socket to host ("localhost" or an IPv4 literal) and port; -1 on failure.
int connectToHost(const std::string& host, int port);
// A port that was free on 127.0.0.1 a moment ago; 0 when none could be had.
std::uint16_t freeLoopbackPort();
// Whether something accepts connections on 127.0.0.1:port.
bool loopbackAccepts(std::uint16_t port);
// Shuts down, both ways, every socket of this process whose local and remote ports are these.
void shutdownConnection(int localPort, int remotePort);

}  // namespace platform::sys
