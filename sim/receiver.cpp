// SPDX-License-Identifier: MIT
// Frames off the line.
//
// libmodbus ends a frame by its length alone: bytes beyond it begin the
// next frame, and the byte timeout ends one that stops short. A device ends
// a frame by the silence after it, and discards a frame in error until the
// line falls silent; so after each frame the line must stay silent for the
// frame gap before the frame counts, and after a frame in error what
// follows is dropped until it does.

#include "receiver.h"

#include "wire.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace
{

constexpr double kLongestDrain = 1.0;  // seconds; the line is served again after

timespec span(double seconds)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    return ts;
}

bool lineFailed(int err)
{
    return err == EIO || err == EBADF || err == ENXIO || err == ECONNRESET;
}

std::string reason(int err, double gap)
{
    char text[96];
    if (err == ETIMEDOUT) {
        std::snprintf(text, sizeof text, "cut short, the line fell silent for %.1f ms before its end",
                      gap * 1e3);
        return text;
    }
    if (err == EMBBADCRC) {
        return "bad CRC";
    }
    if (err == EMBBADDATA) {
        return "longer than the 256 bytes of a Modbus RTU frame";
    }
    return modbus_strerror(err);
}

}  // namespace

bool Receiver::open(modbus_t *ctx, double gap)
{
    ctx_ = ctx;
    gap_ = gap;
    empty_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    long us = std::lround(gap * 1e6);
    return empty_ && modbus_set_byte_timeout(ctx, static_cast<uint32_t>(us / 1000000),
                                             static_cast<uint32_t>(us % 1000000)) == 0;
}

Frame Receiver::receive(uint8_t *q)
{
    Frame f;
    int len = modbus_receive(ctx_, q);
    int err = errno;
    if (len < 0 && lineFailed(err)) {
        f.heard = Heard::LineLost;
        return f;
    }
    if (len < 0) {
        f.why = reason(err, gap_);
        if (err != ETIMEDOUT) {
            drain();  // a timeout has seen the silence already
        }
        return f;
    }
    if (len == 0) {
        f.slave = q[0];
        f.fc = q[1];
        forgetReply();
    }
    if (!silentFor(gap_)) {
        f.why = "its bytes ran on past its end without a pause";
        drain();
        return f;
    }
    f.heard = len == 0 ? Heard::OtherSlave : Heard::Request;
    f.len = len;
    return f;
}

bool Receiver::silentFor(double seconds) const
{
    pollfd pfd{modbus_get_socket(ctx_), POLLIN, 0};
    timespec ts = span(seconds);
    int rc;
    while ((rc = ppoll(&pfd, 1, &ts, nullptr)) < 0 && errno == EINTR) {
    }
    return !(rc > 0 && (pfd.revents & POLLIN));
}

void Receiver::drain() const
{
    std::array<uint8_t, 256> junk;
    double until = now() + kLongestDrain;
    while (!silentFor(gap_) && now() < until) {
        if (::read(modbus_get_socket(ctx_), junk.data(), junk.size()) <= 0) {
            return;
        }
    }
}

// Having ignored a request for another slave, libmodbus takes the next
// frame for that slave's reply and drops it; on a line where that slave
// never answers, the next frame is a request for us. A device hears every
// frame on its own, so the reply it waits for is taken from a source that
// has none, leaving the line alone.
void Receiver::forgetReply()
{
    std::array<uint8_t, MODBUS_RTU_MAX_ADU_LENGTH> none;
    int line = modbus_get_socket(ctx_);
    modbus_set_socket(ctx_, empty_.get());
    modbus_receive(ctx_, none.data());
    modbus_set_socket(ctx_, line);
}
