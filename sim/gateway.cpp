// SPDX-License-Identifier: MIT
// Serving Modbus TCP.
//
// libmodbus's modbus_receive() reads a frame by the lengths its function
// code gives, and waits for the bytes it lacks: on a client's own socket,
// one that stops mid-frame would hold every other client up. So each
// connection reads into a frame buffer of its own as bytes come, as far as
// the MBAP header's length reaches, and only a whole frame goes to
// libmodbus, through a socket pair of our own (the feed) on which nothing
// is ever missing but what the frame itself lacks. A frame whose function
// code's lengths disagree with its MBAP length is rejected.
//
// Connections are accepted with accept4() rather than libmodbus's
// modbus_tcp_pi_accept(), which up to 3.1.6 closes the listening socket
// when an accept fails (a client gone before it was accepted).

#include "gateway.h"

#include "console.h"
#include "device.h"
#include "faults.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef QUELT_STATIC_RESOLVER
extern "C" int __nss_configure_lookup(const char *db, const char *serviceLine);
#endif

namespace
{

// A static build carries its own C library, whose name service would load
// the modules the host's nsswitch.conf names, built for the host's C
// library; its built-in files and DNS need none.
void keepResolverBuiltIn()
{
#ifdef QUELT_STATIC_RESOLVER
    __nss_configure_lookup("hosts", "files dns");
#endif
}

constexpr size_t kMbap = 6;  // transaction id, protocol id, length; the unit id follows
constexpr int kMaxLength = MODBUS_TCP_MAX_ADU_LENGTH - static_cast<int>(kMbap);

// ADDRESS:PORT, an IPv6 address in brackets; empty if it has none.
std::string endpoint(const sockaddr_storage &addr, socklen_t len)
{
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&addr), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "";
    }
    return addr.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                      : std::string(host) + ":" + port;
}

std::string shown(const std::string &host, const std::string &port)
{
    return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

bool Gateway::listen(const std::string &host, const std::string &port)
{
    keepResolverBuiltIn();
    // libmodbus says "Connection refused" of a name it cannot resolve.
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        std::fprintf(stderr, "quelt-sim: cannot resolve '%s': %s\n", host.c_str(), gai_strerror(rc));
        return false;
    }
    freeaddrinfo(found);

    ctx_.reset(modbus_new_tcp_pi(host.c_str(), port.c_str()));
    int s = ctx_ ? modbus_tcp_pi_listen(ctx_.get(), kMaxConnections) : -1;
    if (s < 0) {
        std::fprintf(stderr, "quelt-sim: cannot listen on %s: %s\n", shown(host, port).c_str(),
                     modbus_strerror(errno));
        return false;
    }
    listen_.reset(s);
    int pair[2];
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        std::fprintf(stderr, "quelt-sim: out of resources\n");
        return false;
    }
    feed_.reset(pair[0]);
    feedOut_.reset(pair[1]);
    modbus_set_socket(ctx_.get(), feedOut_.get());
    // A frame is there whole or not at all: a millisecond is plenty to
    // learn that libmodbus wants more than it holds.
    modbus_set_byte_timeout(ctx_.get(), 0, 1000);
    url_ = "tcp://" + endpoint(addr, len);
    return true;
}

void Gateway::watch(std::vector<pollfd> &fds)
{
    fds.push_back({listen_.get(), POLLIN, 0});
    watched_.clear();
    for (int i = 0; i < kMaxConnections; ++i) {
        if (conns_[i].fd) {
            fds.push_back({conns_[i].fd.get(), POLLIN | POLLRDHUP, 0});
            watched_.push_back(i);
        }
    }
}

std::vector<Incoming> Gateway::takeIn(const std::vector<pollfd> &fds, size_t first)
{
    std::vector<Incoming> out;
    for (size_t k = 0; k < watched_.size() && first + 1 + k < fds.size(); ++k) {
        if (fds[first + 1 + k].revents != 0) {
            read(watched_[k], out);
        }
    }
    if (fds[first].revents & POLLIN) {
        accept(out);
    }
    return out;
}

void Gateway::accept(std::vector<Incoming> &out)
{
    for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        Fd fd(
            accept4(listen_.get(), reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            return;  // none waiting, or one gone before it was accepted
        }
        int slot = 0;
        while (slot < kMaxConnections && conns_[slot].fd) {
            ++slot;
        }
        if (slot == kMaxConnections) {
            printConnectionRefused(endpoint(peer, len), kMaxConnections);
            continue;
        }
        // Replies go out as planned, a byte at a time for trickle.
        int on = 1;
        setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        conns_[slot].fd = std::move(fd);
        conns_[slot].have = 0;
        Incoming opened;
        opened.kind = Incoming::Kind::Opened;
        opened.conn = slot;
        opened.client = ++accepted_;
        out.push_back(std::move(opened));
    }
}

// Reads as far as the frame's end, never further: the next frame stays in
// the socket until this one is served.
void Gateway::read(int conn, std::vector<Incoming> &out)
{
    Connection &c = conns_[conn];
    for (;;) {
        size_t need = c.have < kMbap ? kMbap : kMbap + word(c.frame.data() + 4);
        ssize_t n = recv(c.fd.get(), c.frame.data() + c.have, need - c.have, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        if (n <= 0) {
            if (c.have > 0) {
                Incoming cut;
                cut.kind = Incoming::Kind::Rejected;
                cut.conn = conn;
                cut.why = "cut short, the connection ended after " + std::to_string(c.have) + " of its " +
                          (c.have < kMbap ? std::string("header's ") + std::to_string(kMbap) + " bytes"
                                          : std::to_string(need) + " bytes");
                out.push_back(std::move(cut));
            }
            hangUp(conn);
            return;
        }
        c.have += static_cast<size_t>(n);
        if (c.have == kMbap) {
            int length = word(c.frame.data() + 4);
            if (length < 2 || length > kMaxLength) {
                Incoming bad;
                bad.kind = Incoming::Kind::Rejected;
                bad.conn = conn;
                bad.why = "its MBAP length " + std::to_string(length) + " is outside 2 to " +
                          std::to_string(kMaxLength) + "; the connection is closed";
                out.push_back(std::move(bad));
                hangUp(conn);
                return;
            }
        } else if (c.have == need) {
            out.push_back(receive(conn));
            c.have = 0;
            return;
        }
    }
}

Incoming Gateway::receive(int conn)
{
    Connection &c = conns_[conn];
    Incoming in;
    in.kind = Incoming::Kind::Rejected;
    in.conn = conn;
    if (word(c.frame.data() + 2) != 0) {
        in.why = "protocol id " + std::to_string(word(c.frame.data() + 2)) + ", not Modbus's 0";
        return in;
    }
    std::array<uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> q{};
    int len = -1;
    int err = EIO;
    if (::write(feed_.get(), c.frame.data(), c.have) == static_cast<ssize_t>(c.have)) {
        len = modbus_receive(ctx_.get(), q.data());
        err = errno;
    }
    // What libmodbus left of the frame, if it took less.
    std::array<uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> rest;
    while (::read(feedOut_.get(), rest.data(), rest.size()) > 0) {
    }
    size_t length = c.have - kMbap;
    if (len < 0) {
        in.why = err == ETIMEDOUT ? "its function needs more than its MBAP length " + std::to_string(length)
                                  : modbus_strerror(err);
        return in;
    }
    if (static_cast<size_t>(len) != c.have) {
        in.why = "its function needs less than its MBAP length " + std::to_string(length);
        return in;
    }
    in.kind = Incoming::Kind::Request;
    in.adu.assign(q.begin(), q.begin() + len);
    in.rtu.assign(q.begin() + kMbap, q.begin() + len);
    in.rtu.insert(in.rtu.end(), {0, 0});
    reseal(in.rtu);
    return in;
}

void Gateway::reply(int conn, const std::vector<uint8_t> &bytes, const std::vector<Chunk> &plan)
{
    if (conns_[conn].fd) {
        send(conns_[conn].fd.get(), bytes, plan);
    }
}

void Gateway::hangUp(int conn)
{
    conns_[conn].fd.reset();
    conns_[conn].have = 0;
}

int Gateway::connections() const
{
    int open = 0;
    for (const Connection &c : conns_) {
        open += c.fd ? 1 : 0;
    }
    return open;
}
