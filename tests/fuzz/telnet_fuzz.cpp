// SPDX-License-Identifier: MIT
// The telnet parser of rfc2217:// (src/telnet.cpp), for libFuzzer: bytes
// from a server, taken whole and again in two parts split where the first
// byte says. Both must give the same data, the same answers and the same
// state; the answers must be well formed, and the buffers' bounds kept.

#include "telnet.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

struct Output {
    std::vector<uint8_t> data;
    std::vector<uint8_t> reply;
};

// Exactly the room the header promises: n bytes of data, 3 n of answers,
// so that AddressSanitizer sees any write past them.
void take(Telnet *t, const uint8_t *in, size_t n, Output *out)
{
    std::vector<uint8_t> data(n);
    std::vector<uint8_t> reply(3 * n);
    size_t dataLength = 0;
    size_t replyLength = 0;
    telnetReceive(t, in, n, data.data(), &dataLength, reply.data(), &replyLength);
    if (dataLength > n || replyLength > 3 * n) {
        __builtin_trap();
    }
    out->data.insert(out->data.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(dataLength));
    out->reply.insert(out->reply.end(), reply.begin(),
                      reply.begin() + static_cast<std::ptrdiff_t>(replyLength));
}

// Answers are IAC, a verb and an option, each a refusal or an agreement of
// BINARY or COM-PORT-OPTION.
bool wellFormed(const std::vector<uint8_t> &reply)
{
    if (reply.size() % 3 != 0) {
        return false;
    }
    for (size_t i = 0; i < reply.size(); i += 3) {
        uint8_t verb = reply[i + 1];
        uint8_t option = reply[i + 2];
        bool ours = option == TELNET_BINARY || option == TELNET_COM_PORT;
        if (reply[i] != TELNET_IAC || verb < TELNET_WILL ||
            ((verb == TELNET_WILL || verb == TELNET_DO) && !ours)) {
            return false;
        }
    }
    return true;
}

bool sameState(const Telnet &a, const Telnet &b)
{
    return a.state == b.state && a.weBinary == b.weBinary && a.theyBinary == b.theyBinary &&
           a.weComPort == b.weComPort && a.comPortRefused == b.comPortRefused && a.replied == b.replied &&
           std::memcmp(a.value, b.value, sizeof a.value) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint8_t *bytes = input + 1;
    size_t n = size - 1;
    size_t split = n == 0 ? 0 : input[0] % (n + 1);
    uint8_t opening[16];

    Telnet whole;
    Telnet parts;
    telnetStart(&whole, opening);
    telnetStart(&parts, opening);
    Output one;
    Output two;
    take(&whole, bytes, n, &one);
    take(&parts, bytes, split, &two);
    take(&parts, bytes + split, n - split, &two);
    if (one.data != two.data || one.reply != two.reply || !sameState(whole, parts) ||
        !wellFormed(one.reply)) {
        __builtin_trap();
    }

    // What quelt sends back must read as the same bytes: the data it
    // escapes, parsed as a server's would be, is the data again.
    std::vector<uint8_t> escaped(2 * one.data.size() + 1);
    size_t escapedLength = telnetEscape(one.data.data(), one.data.size(), escaped.data());
    Telnet again;
    telnetStart(&again, opening);
    Output back;
    take(&again, escaped.data(), escapedLength, &back);
    if (back.data != one.data || !back.reply.empty()) {
        __builtin_trap();
    }
    return 0;
}
