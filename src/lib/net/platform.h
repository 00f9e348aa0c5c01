// What Winsock and the BSD socket calls do differently, for this layer's own files: the system headers,
// the last error, its text and what it means, and the calls whose arguments or flags differ.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/net/socket.h"

namespace lib::net::platform {

#ifdef _WIN32
inline constexpr int ShutWrite = SD_SEND;
inline constexpr int ShutBoth = SD_BOTH;
inline constexpr int CloseOnExec = 0;
#else
inline constexpr int ShutWrite = SHUT_WR;
inline constexpr int ShutBoth = SHUT_RDWR;
// Sockets are not handed down to programs this process starts.
inline constexpr int CloseOnExec = SOCK_CLOEXEC;
#endif

// The error of the socket call that failed last on this thread.
int lastError();
// The system's text for a socket error.
std::string errorText(int err);
// "context: text" with the error number as code.
errors::Error socketError(std::string_view context, int err);

bool interrupted(int err);
bool wouldBlock(int err);
// A connection that was reset while it waited in the listen queue: no reason to stop accepting.
bool abortedBeforeAccept(int err);
bool connectPending(int err);

void closeNative(NativeSocket fd);
// One recv or send: the count, or -1 with the error in lastError().
std::ptrdiff_t receiveOnce(NativeSocket fd, std::span<std::byte> buf);
std::ptrdiff_t sendOnce(NativeSocket fd, std::span<const std::byte> data);
// One accept; the new socket is not handed down either.
NativeSocket acceptOnce(NativeSocket listener);
// Waits up to timeoutMs (-1: no limit) for the events; returns what poll returns, again after an
// interruption.
int pollOne(NativeSocket fd, short events, int timeoutMs);

} // namespace lib::net::platform
