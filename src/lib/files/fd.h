// An owning file descriptor: closed when it goes out of scope, movable, never copied.
#pragma once

#include <utility>

namespace lib::files {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives up ownership: the caller closes the descriptor.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held (its close error is lost) and takes FD.
    void reset(int fd = -1) noexcept;
    // Closes now; false with errno set when the close failed, which may mean written data was lost.
    [[nodiscard]] bool close() noexcept;

private:
    int fd_ = -1;
};

} // namespace lib::files
