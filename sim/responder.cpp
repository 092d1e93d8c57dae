// SPDX-License-Identifier: MIT
// The device's answer to one request frame.
//
// libmodbus builds the reply (modbus_reply) on a context of its own that
// is never connected: its socket is a pipe, so that the reply can be
// damaged or paced before it goes out. Its response timeout is a
// microsecond, since modbus_reply waits that long before the exception
// replies to bad counts and unknown functions (a flush meant for the line);
// a device answers those at once.

#include "responder.h"

#include "faults.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

bool Responder::open(const Device &model)
{
    map_.reset(modbus_mapping_new(0, 0, kRegisters, 0));
    ctx_.reset(modbus_new_rtu("/dev/null", 19200, 'N', 8, 2));
    tcp_.reset(modbus_new_tcp_pi("127.0.0.1", "502"));  // never connected
    int fds[2];
    int pair[2];
    if (!map_ || !ctx_ || !tcp_ || pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    pipeRead_.reset(fds[0]);
    pipeWrite_.reset(fds[1]);
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
        return false;
    }
    tcpRead_.reset(pair[0]);
    tcpWrite_.reset(pair[1]);
    modbus_set_socket(ctx_.get(), pipeWrite_.get());
    modbus_set_response_timeout(ctx_.get(), 0, 1);
    modbus_set_socket(tcp_.get(), tcpWrite_.get());
    modbus_set_response_timeout(tcp_.get(), 0, 1);
    device_ = model;
    device_.registers = map_->tab_registers;
    return true;
}

std::vector<uint8_t> Responder::read(const Fd &from, size_t most)
{
    std::vector<uint8_t> reply(most);
    ssize_t n = ::read(from.get(), reply.data(), reply.size());
    reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return reply;
}

std::vector<uint8_t> Responder::capture(const uint8_t *q, int len)
{
    modbus_reply(ctx_.get(), q, len, map_.get());
    return read(pipeRead_, MODBUS_RTU_MAX_ADU_LENGTH);
}

// A broadcast is applied and never answered (libmodbus sends nothing for
// one); function 23 reads, so a broadcast of it is not applied either.
Answer Responder::respond(const uint8_t *q, int len, Fault fault, int code, bool armed, double t)
{
    Answer a;
    if (q[0] == MODBUS_BROADCAST_ADDRESS && q[1] == MODBUS_FC_WRITE_AND_READ_REGISTERS) {
        return a;
    }
    a.transfer = applyTransfer(device_, q, len, armed, t);
    a.reply = capture(q, len);
    damage(fault, code, a.reply, q);
    return a;
}

// A broadcast on the line behind a gateway is answered by nobody, whatever
// libmodbus's TCP backend would answer to unit 0.
Answer Responder::respondTcp(const uint8_t *adu, int len, const std::vector<uint8_t> &rtu, Fault fault,
                             int code, bool armed, double t)
{
    Answer a;
    if (rtu[0] == MODBUS_BROADCAST_ADDRESS && rtu[1] == MODBUS_FC_WRITE_AND_READ_REGISTERS) {
        return a;
    }
    a.transfer = applyTransfer(device_, rtu.data(), static_cast<int>(rtu.size()), armed, t);
    modbus_reply(tcp_.get(), adu, len, map_.get());
    a.reply = read(tcpRead_, MODBUS_TCP_MAX_ADU_LENGTH);
    if (rtu[0] == MODBUS_BROADCAST_ADDRESS) {
        a.reply.clear();
    }
    damageTcp(fault, code, a.reply, rtu.data());
    return a;
}

std::vector<uint8_t> Responder::exceptionTcp(const uint8_t *adu, int code)
{
    modbus_reply_exception(tcp_.get(), adu, static_cast<unsigned>(code));
    return read(tcpRead_, MODBUS_TCP_MAX_ADU_LENGTH);
}
