// SPDX-License-Identifier: MIT
// File descriptors that close themselves.
#pragma once

#include <unistd.h>

// A file descriptor, closed with the object.
class Fd
{
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        // release() runs before reset(), so a self-move keeps its descriptor: fd_ becomes -1,
        // nothing is closed, and the same value is stored back.
        reset(other.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return fd_; }
    // Hands the descriptor to the caller, so neither reset() nor the destructor will close it.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        // Any negative value means empty, so an empty Fd closes nothing, and close() failing goes
        // unreported.
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};
