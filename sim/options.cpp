// SPDX-License-Identifier: MIT
// The command line: option parsing, the help text, and the one table of
// fault kinds that both of them read.

#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

struct FaultKind {
    Fault fault;
    const char *name;
    const char *help;
};

// usage() lists faults in this table's order, and faultName() and parseFault() search it from the
// top, so each Fault and each name should appear in only one row.
constexpr FaultKind kFaultKinds[] = {
    {Fault::None, "none", "behave"},
    {Fault::Silent, "silent", "no reply"},
    {Fault::Delay, "delay", "reply after --delay MS"},
    {Fault::BadCrc, "bad-crc", "last CRC byte inverted"},
    {Fault::Flip, "flip", "one data byte flipped, CRC left as it was"},
    {Fault::Exception, "exception", "exception reply with --code N"},
    {Fault::OtherSlave, "other-slave", "valid reply from slave 2"},
    {Fault::WrongFunction, "wrong-function", "valid reply with another function code"},
    {Fault::CountSmall, "count-small", "byte count 0, no data"},
    {Fault::CountLarge, "count-large", "byte count two more, with an extra register"},
    {Fault::CountFF, "count-ff", "byte count 0xFF"},
    {Fault::Truncate, "truncate", "first three bytes, then silence"},
    {Fault::Garbage, "garbage", "noise bytes ahead of the reply"},
    {Fault::Trickle, "trickle", "reply a byte at a time, --delay MS apart"},
    {Fault::HangupBefore, "hangup-before", "the line hangs up once a client has opened it"},
    {Fault::HangupDuring, "hangup-during", "the line hangs up as the request arrives"},
};

// Ends with the --fault line, because usage() puts one indented line per fault kind between this
// text and kUsageTail.
const char kUsageHead[] = "usage: quelt-sim [options] [DEVICE]\n"
                          "       quelt-sim --tcp [HOST:]PORT [options]\n"
                          "  Serves as Modbus RTU slave 1 on DEVICE (19200 8N2), or on a new\n"
                          "  pseudo-terminal whose path is printed as the first line.\n"
                          "  --tcp [HOST:]PORT  serve Modbus TCP instead, a gateway in front of\n"
                          "                     unit 1, up to 64 connections at once: HOST\n"
                          "                     127.0.0.1 by default, [::1] for IPv6, PORT 0 any\n"
                          "                     free one; the first line is then tcp://HOST:PORT.\n"
                          "                     Not with DEVICE, --link, --pace, --frame-gap or\n"
                          "                     the faults bad-crc, flip and garbage\n"
                          "  --link PATH        symbolic link to the pseudo-terminal\n"
                          "  --queue N          transmit queue capacity, 1 to 255 (255)\n"
                          "  --drain-rate B     bytes per second the instruments take (default:\n"
                          "                     the whole queue between requests; 0: never)\n"
                          "  --log FILE         append each request frame received, in hex\n"
                          "  --pace             emulate 19200-baud 8N2 wire timing\n"
                          "  --frame-gap MS     the silence that ends a frame, in milliseconds\n"
                          "                     (default: 3.5 characters, 2.005, on the\n"
                          "                     pseudo-terminal; 20 on a DEVICE)\n"
                          "  --background       serve in the background once the line is ready;\n"
                          "                     print \"DEVICE PID\" and return\n"
                          "  --output FILE      with --background: append the console lines to\n"
                          "                     FILE (default: discard them)\n"
                          "  --fault KIND       misbehave on purpose, KIND one of:\n";

const char kUsageTail[] = "  --fault-on N       apply the fault (and --accept) to request N only,\n"
                          "                     hangup-before to the Nth client to open the line\n"
                          "  --delay MS         delay for 'delay', gap per byte for 'trickle' (100)\n"
                          "  --code N           exception code for 'exception' (4)\n"
                          "  --accept N         report N bytes accepted, whatever was queued\n"
                          "  -h, --help         show this help\n";

// Takes the whole text as one base-10 number in [lo, hi], or leaves out unchanged. errno is
// cleared first so that a strtol overflow (ERANGE) can be told apart. "12x" fails because end
// stops at 'x', and "" fails because end == text.
bool parseInt(const char *text, long lo, long hi, int &out)
{
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

// A decimal number in (0, hi].
bool parsePositive(const char *text, double hi, double &out)
{
    char *end = nullptr;
    double v = std::strtod(text, &end);
    // strtod also accepts "inf" and "nan", and !isfinite rejects both. This matters for nan, which
    // every comparison lets through. With hi 60000, "60000" passes, and "0" and "-1" fail.
    if (end == text || *end != '\0' || !std::isfinite(v) || v <= 0 || v > hi) {
        return false;
    }
    out = v;
    return true;
}

// [HOST:]PORT, HOST an IPv6 address in brackets; PORT 0 to 65535.
bool parseEndpoint(const std::string &text, Options &opt)
{
    // A bare PORT keeps whatever host opt already holds.
    std::string host = opt.tcpHost;
    std::string port = text;
    // "[::1]:502" gives close 4, host "::1" and port "502". close == 1 is "[]:" with an empty
    // host.
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find("]:");
        if (close == std::string::npos || close == 1) {
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (size_t colon = text.find(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // An IPv6 address without brackets: where its port begins is a guess.
        if (host.empty() || port.find(':') != std::string::npos) {
            return false;
        }
    }
    int number = 0;
    // strtol would accept a sign or leading spaces, as in "+502" or " 502", so anything but digits
    // is rejected first.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
        !parseInt(port.c_str(), 0, 65535, number)) {
        return false;
    }
    opt.tcp = true;
    opt.tcpHost = host;
    // Written back from the number, so "0502" is stored as "502".
    opt.tcpPort = std::to_string(number);
    return true;
}

// What only a serial line gives meaning to; empty when nothing is asked
// for that --tcp cannot serve.
std::string lineOnly(const Options &opt)
{
    // Only the first conflict found, in this order, is returned, so a command line with several
    // conflicts reports just one.
    if (!opt.device.empty()) {
        return "a DEVICE";
    }
    if (!opt.link.empty()) {
        return "--link";
    }
    if (opt.pace) {
        return "--pace";
    }
    // parsePositive() admits only values above 0, so a --frame-gap that was accepted always counts
    // here.
    if (opt.frameGapMs > 0) {
        return "--frame-gap";
    }
    // No CRC, no noise on the line: a stream of TCP has neither.
    if (opt.fault == Fault::BadCrc || opt.fault == Fault::Flip || opt.fault == Fault::Garbage) {
        return std::string("the fault ") + faultName(opt.fault);
    }
    return "";
}

// Exact, case-sensitive match on the table's names, and out is left unchanged when none matches.
bool parseFault(const char *text, Fault &out)
{
    for (const auto &kind : kFaultKinds) {
        if (std::strcmp(kind.name, text) == 0) {
            out = kind.fault;
            return true;
        }
    }
    return false;
}

}  // namespace

const char *faultName(Fault fault)
{
    for (const auto &kind : kFaultKinds) {
        if (kind.fault == fault) {
            return kind.name;
        }
    }
    // A Fault value with no row in kFaultKinds.
    return "?";
}

std::string usage()
{
    std::string text = kUsageHead;
    for (const auto &kind : kFaultKinds) {
        char line[128];
        // Pads each name to 17 columns so the help texts line up. snprintf cuts off any line
        // longer than the 127 characters the buffer holds.
        std::snprintf(line, sizeof line, "    %-17s%s\n", kind.name, kind.help);
        text += line;
    }
    return text + kUsageTail;
}

bool parseOptions(int argc, char **argv, Options &opt)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Advances i so the loop skips the value it returns, and gives null when the option is the
        // last argument.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        bool ok = true;
        if (arg == "--pace") {
            opt.pace = true;
            continue;
        }
        if (arg == "--background") {
            opt.background = true;
            continue;
        }
        // Exits at once with status 0, and arguments after it are never checked.
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage().c_str(), stdout);
            std::exit(0);
        }
        // Anything not starting with "--", such as "-x" or "-", is taken as the DEVICE. A second
        // one, or an empty argument, fails.
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            if (!opt.device.empty() || arg.empty()) {
                return false;
            }
            opt.device = arg;
            continue;
        }
        // Every option left takes a value, so an unknown "--foo" takes up the next argument before
        // it is rejected.
        v = value();
        if (v == nullptr) {
            return false;
        }
        if (arg == "--link") {
            opt.link = v;
        } else if (arg == "--log") {
            opt.log = v;
        } else if (arg == "--output") {
            opt.output = v;
        } else if (arg == "--queue") {
            // The queue capacity is 1 to 255, so it fits a byte.
            ok = parseInt(v, 1, 255, opt.queue);
        } else if (arg == "--drain-rate") {
            char *end = nullptr;
            // Any finite value from 0 up passes, fractions included. The field is assigned before
            // the check, so a rejected value stays in opt.
            opt.drainRate = std::strtod(v, &end);
            ok = end != v && *end == '\0' && opt.drainRate >= 0 && std::isfinite(opt.drainRate);
        } else if (arg == "--frame-gap") {
            ok = parsePositive(v, 60000, opt.frameGapMs);
        } else if (arg == "--fault") {
            ok = parseFault(v, opt.fault);
        } else if (arg == "--fault-on") {
            // Request numbers count from 1.
            ok = parseInt(v, 1, 1000000, opt.faultOn);
        } else if (arg == "--delay") {
            ok = parseInt(v, 0, 60000, opt.delayMs);
        } else if (arg == "--code") {
            // An exception code is 0 to 255, one byte on the wire, as is the --accept count below.
            ok = parseInt(v, 0, 255, opt.code);
        } else if (arg == "--accept") {
            ok = parseInt(v, 0, 255, opt.accept);
        } else if (arg == "--tcp") {
            ok = parseEndpoint(v, opt);
        } else {
            ok = false;
        }
        if (!ok) {
            // v is not null here, since a missing value returned above.
            std::fprintf(stderr, "quelt-sim: bad option %s %s\n", arg.c_str(), v);
            return false;
        }
    }
    // These checks run after every argument is read, so the order of options on the command line
    // does not matter to them.
    if (!opt.output.empty() && !opt.background) {
        std::fputs("quelt-sim: --output goes with --background\n", stderr);
        return false;
    }
    // lineOnly() has no side effects, so calling it a second time for the message gives the same
    // answer.
    if (opt.tcp && !lineOnly(opt).empty()) {
        std::fprintf(stderr, "quelt-sim: %s means something on a serial line only, not with --tcp\n",
                     lineOnly(opt).c_str());
        return false;
    }
    return true;
}
