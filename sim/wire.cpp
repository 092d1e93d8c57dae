// SPDX-License-Identifier: MIT
// When a reply goes out, and the writer that sends it then.

#include "wire.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace
{

// Byte i at first + i * gap.
std::vector<Chunk> bytewise(size_t n, double first, double gap)
{
    std::vector<Chunk> plan;
    for (size_t i = 0; i < n; ++i) {
        plan.push_back({first + static_cast<double>(i) * gap, i, 1});
    }
    return plan;
}

void sleepUntil(double t)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t);
    ts.tv_nsec = static_cast<long>((t - static_cast<double>(ts.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void writeAll(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

std::vector<Chunk> schedule(size_t n, const Timing &timing, double t, double requestEnd)
{
    double delay = timing.delayMs / 1000.0;
    if (timing.fault == Fault::Delay) {
        return {{t + delay, 0, n}};
    }
    if (timing.fault == Fault::Trickle) {
        return bytewise(n, t, delay);
    }
    if (timing.pace) {
        // The request is complete on the wire after its last character and
        // the 3.5-character silence that ends it; each reply character is
        // handed over when it would have fully arrived.
        double start = std::max(t, requestEnd + 3.5 * kCharSeconds);
        return bytewise(n, start + kCharSeconds, kCharSeconds);
    }
    return {{t, 0, n}};
}

void send(int fd, const std::vector<uint8_t> &reply, const std::vector<Chunk> &plan)
{
    for (const Chunk &c : plan) {
        sleepUntil(c.at);
        if (c.size > 0) {
            writeAll(fd, reply.data() + c.offset, c.size);
        }
    }
}

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}
