// SPDX-License-Identifier: MIT
// Frames off the line.
//
// libmodbus ends a frame by its length alone: bytes beyond it begin the
// next frame, and the byte timeout ends one that stops short. A device ends
// a frame by the silence after it, and discards a frame in error until the
// line falls silent; so after each frame the line must stay silent for the
// frame gap before the frame counts, and after a frame in error what
// follows is dropped until it does.
//
// What the simulator says of a frame must not depend on the libmodbus under
// it. Up to 3.1.6 libmodbus drops a frame for another slave before it checks
// the CRC; from 3.1.7 on it checks the CRC first. A device checks the CRC of
// every frame it hears, so the receiver checks that of a frame for another
// slave itself. And a frame whose bytes run on past the end that libmodbus's
// lengths give is one frame in error to a device, whatever the CRC of the
// part libmodbus cut off says.

#include "receiver.h"

#include "faults.h"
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

// The libmodbus loaded (not the one built against) drops a frame for
// another slave unchecked: before 3.1.7.
bool dropsUnchecked()
{
    unsigned v = libmodbus_version_major * 10000 + libmodbus_version_minor * 100 + libmodbus_version_micro;
    return v < 30107;
}

// The length of the request whose header q holds, CRC included, as
// libmodbus 3.1.6 reads a request (RTU): four bytes after the function code
// up to function 6 (0 included), five and the data they count for 15 and
// 16, six for 22, nine and the data they count for 23, none for the rest.
size_t requestLength(const uint8_t *q)
{
    int fc = q[1];
    size_t meta = fc <= 6 ? 4 : fc == 15 || fc == 16 ? 5 : fc == 22 ? 6 : fc == 23 ? 9 : 0;
    size_t data = fc == 15 || fc == 16 ? q[6] : fc == 23 ? q[10] : 0;
    return 2 + meta + data + 2;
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
    if (len == 0) {
        f.slave = q[0];
        f.fc = q[1];
        forgetReply();
        size_t n = requestLength(q);
        if (dropsUnchecked() && n <= MODBUS_RTU_MAX_ADU_LENGTH && !sealed(q, n)) {
            len = -1;
            err = EMBBADCRC;
        }
    }
    if (len < 0) {
        f.why = err == EMBBADCRC && !silentFor(gap_) ? "its bytes ran on past its end without a pause"
                                                     : reason(err, gap_);
        if (err != ETIMEDOUT) {
            drain();  // a timeout has seen the silence already
        }
        return f;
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
