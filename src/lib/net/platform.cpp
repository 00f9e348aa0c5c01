// Each call written once, with what Winsock names differently beside the BSD form.
#include "lib/net/platform.h"

#include <algorithm>
#include <climits>

#include <fmt/format.h>

namespace lib::net::platform {

// Must be read right after the failing call, since a later system call may overwrite the value.
int lastError() {
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}

std::string errorText(int err) {
#ifdef _WIN32
    char* text = nullptr;
    // With ALLOCATE_BUFFER the function allocates the text itself and stores its address through
    // the pointer, hence the cast; LocalFree below releases it.
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    // The pointer stays null when the system has no text for the code, and the number is shown
    // instead. The text is copied before the buffer is freed.
    std::string message = text != nullptr ? text : "socket error " + std::to_string(err);
    LocalFree(text);
    // System messages end in a line break, which would split the combined error text.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    return message;
#else
    return errors::systemMessage(err);
#endif
}

errors::Error socketError(std::string_view context, int err) {
    // The number travels along as the code, so callers can test it without parsing the text.
    return errors::Error(fmt::format("{}: {}", context, errorText(err))).withCode(err);
}

bool interrupted(int err) {
#ifdef _WIN32
    return err == WSAEINTR;
#else
    return err == EINTR;
#endif
}

bool wouldBlock(int err) {
#ifdef _WIN32
    return err == WSAEWOULDBLOCK;
#else
    // POSIX allows the two names to have different values, so both are tested.
    return err == EAGAIN || err == EWOULDBLOCK;
#endif
}

bool abortedBeforeAccept(int err) {
#ifdef _WIN32
    return err == WSAECONNABORTED || err == WSAECONNRESET;
#else
    return err == ECONNABORTED;
#endif
}

bool connectPending(int err) {
#ifdef _WIN32
    // Winsock reports a started connect with the same code as a full or empty socket, so only the
    // call that failed tells the two apart.
    return err == WSAEWOULDBLOCK;
#else
    return err == EINPROGRESS;
#endif
}

void closeNative(NativeSocket fd) {
#ifdef _WIN32
    ::closesocket(fd);
#else
    ::close(fd);
#endif
}

#ifdef _WIN32
namespace {
// Winsock counts in int: a larger buffer is used in part.
int winsockLength(std::size_t size) {
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}
} // namespace
#endif

std::ptrdiff_t receiveOnce(NativeSocket fd, std::span<std::byte> buf) {
#ifdef _WIN32
    return ::recv(fd, reinterpret_cast<char*>(buf.data()), winsockLength(buf.size()), 0);
#else
    return ::recv(fd, buf.data(), buf.size(), 0);
#endif
}

std::ptrdiff_t sendOnce(NativeSocket fd, std::span<const std::byte> data) {
#ifdef _WIN32
    return ::send(fd, reinterpret_cast<const char*>(data.data()), winsockLength(data.size()), 0);
#else
    // A peer that has gone away must make a write fail, not end the process with SIGPIPE.
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
#endif
}

NativeSocket acceptOnce(NativeSocket listener) {
#ifdef _WIN32
    return ::accept(listener, nullptr, nullptr);
#else
    // accept4 sets the flag together with the accept. A separate fcntl would leave a moment in
    // which another thread's fork and exec could inherit the socket.
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

// Returns 1 when ready, 0 on timeout and a negative value on failure. The events that fired are
// not passed on, so an error or hang-up also counts as ready.
int pollOne(NativeSocket fd, short events, int timeoutMs) {
#ifdef _WIN32
    WSAPOLLFD p{fd, events, 0};
    return WSAPoll(&p, 1, timeoutMs);
#else
    pollfd p{fd, events, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready;
#endif
}

} // namespace lib::net::platform
