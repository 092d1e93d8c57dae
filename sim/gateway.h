// SPDX-License-Identifier: MIT
// Serving Modbus TCP (--tcp), as a gateway in front of the device: a
// listening socket, up to kMaxConnections connections at once, and each
// connection's bytes framed into requests by their MBAP header, so that no
// client, however slow or gone, holds the others up. A whole frame is taken
// in by libmodbus's TCP backend and handed on in its RTU form too (unit id,
// PDU, CRC), what the device behind a gateway receives. The loop serves the
// requests one at a time onto the one device.
#pragma once

#include "fd.h"
#include "wire.h"

#include <modbus/modbus.h>
#include <poll.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Connections served at once; a further one is accepted and closed.
constexpr int kMaxConnections = 64;

// What came in on a connection.
struct Incoming {
    enum class Kind {
        Opened,    // a new connection
        Request,   // a whole frame
        Rejected,  // no frame: why says why
    };
    Kind kind = Kind::Request;
    int conn = -1;             // the connection it came on
    long client = 0;           // Opened: connections accepted so far, this one included
    std::vector<uint8_t> adu;  // Request: the frame as libmodbus's TCP backend received it
    std::vector<uint8_t> rtu;  // Request: its RTU form
    std::string why;           // Rejected
};

class Gateway
{
  public:
    // Listens on host and port (port "0": any free one); says why not on
    // failure.
    bool listen(const std::string &host, const std::string &port);
    // tcp://ADDRESS:PORT, as listened on; an IPv6 address in brackets.
    const std::string &url() const { return url_; }

    // Appends what to poll: the listening socket, then each connection.
    void watch(std::vector<pollfd> &fds);
    // Takes in what poll() reported on what watch() appended, from
    // fds[first] on: new connections, bytes, ends.
    std::vector<Incoming> takeIn(const std::vector<pollfd> &fds, size_t first);
    // Sends a reply on the connection, as planned.
    void reply(int conn, const std::vector<uint8_t> &bytes, const std::vector<Chunk> &plan);
    // Closes the connection.
    void hangUp(int conn);
    // Connections open now.
    int connections() const;

  private:
    struct ModbusFree {
        void operator()(modbus_t *ctx) const { modbus_free(ctx); }
    };
    struct Connection {
        Fd fd;
        std::array<uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> frame{};
        size_t have = 0;  // bytes of the frame read so far
    };

    void accept(std::vector<Incoming> &out);
    void read(int conn, std::vector<Incoming> &out);
    Incoming receive(int conn);

    std::unique_ptr<modbus_t, ModbusFree> ctx_;  // takes in whole frames from the feed
    Fd listen_;
    Fd feed_;  // where a whole frame goes for ctx_ to take in
    Fd feedOut_;
    std::array<Connection, kMaxConnections> conns_;
    std::vector<int> watched_;  // the connection of each pollfd after the listener's
    long accepted_ = 0;
    std::string url_;
};
