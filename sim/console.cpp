// SPDX-License-Identifier: MIT
// What the simulator tells, on standard output and in the frame log.

#include "console.h"

#include <modbus/modbus.h>
#include <time.h>

// Reads the wall clock and formats the local time of day as HH:MM:SS.mmm. The milliseconds are the
// nanoseconds divided by a million and truncated, so 987654321 ns prints as 987 and can never
// reach 1000. Every console line starts with this stamp.
std::string stamp()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                  ts.tv_nsec / 1000000);
    return text;
}

std::string escaped(const uint8_t *bytes, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) {
        uint8_t c = bytes[i];
        char hex[8];
        // Quotes and backslashes are escaped so that the text can sit between the double quotes of
        // printRequest's port line. Bytes outside printable ASCII, 0x7F included, become \xHH, so
        // 0x1B prints as \x1B.
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

void printRequest(long request, const uint8_t *q, int len, const Transfer &t, Fault fault)
{
    std::string what;
    char part[96];
    int fc = q[1];
    // Functions 3 and 4 carry the address at offset 2 and the count at offset 4. The length of 8
    // covers the slave, the function, those four bytes and the CRC.
    if ((fc == MODBUS_FC_READ_HOLDING_REGISTERS || fc == MODBUS_FC_READ_INPUT_REGISTERS) && len >= 8) {
        std::snprintf(part, sizeof part, " read %u+%u", word(q + 2), word(q + 4));
        what = part;
    } else if (fc == MODBUS_FC_WRITE_SINGLE_REGISTER && len >= 8) {
        std::snprintf(part, sizeof part, " write %u=0x%04X", word(q + 2), word(q + 4));
        what = part;
    } else if (fc == MODBUS_FC_WRITE_MULTIPLE_REGISTERS && len >= 9) {
        std::snprintf(part, sizeof part, " write %u+%u", word(q + 2), word(q + 4));
        what = part;
    } else if (fc == MODBUS_FC_WRITE_AND_READ_REGISTERS && len >= 13) {
        std::snprintf(part, sizeof part, " write %u+%u read %u+%u", word(q + 6), word(q + 8), word(q + 2),
                      word(q + 4));
        what = part;
    }
    // port stays -1 unless applyTransfer matched a write block. reported can differ from accepted
    // when --accept forces the count.
    if (t.port >= 0) {
        std::snprintf(part, sizeof part, ": port %d accepted %d free %d", t.port, t.reported, t.free);
        what += part;
    }
    if (q[0] == MODBUS_BROADCAST_ADDRESS) {
        what += fc == MODBUS_FC_WRITE_AND_READ_REGISTERS
                    ? " [broadcast: not applied, function 23 reads; no reply]"
                    : " [broadcast: no reply]";
    }
    if (fault != Fault::None) {
        what += std::string(" [fault ") + faultName(fault) + "]";
    }
    // One stamp serves both lines, so a request and its text show the same time.
    std::string when = stamp();
    std::printf("%s #%ld slave %d fc %d%s\n", when.c_str(), request, q[0], fc, what.c_str());
    // The text is read straight out of the request frame through t.text, limited to the bytes the
    // port accepted.
    if (t.accepted > 0) {
        std::printf("%s port %d <- \"%s\"\n", when.c_str(), t.port, escaped(t.text, t.accepted).c_str());
    }
}

void printRejected(const std::string &why)
{
    std::printf("%s frame rejected: %s\n", stamp().c_str(), why.c_str());
}

void printOtherSlave(int slave, int fc)
{
    std::printf("%s frame for slave %d fc %d ignored\n", stamp().c_str(), slave, fc);
}

void printNoSuchUnit(int slave, int fc)
{
    std::printf("%s frame for slave %d fc %d: no such unit, answered exception %d (gateway target)\n",
                stamp().c_str(), slave, fc, MODBUS_EXCEPTION_GATEWAY_TARGET);
}

void printDelayedReply(int delayMs)
{
    std::printf("%s [fault delay] reply sent after %d ms\n", stamp().c_str(), delayMs);
}

void printHangupBefore()
{
    std::printf("%s [fault hangup-before] line hung up after open\n", stamp().c_str());
}

void printConnectionClosedBefore()
{
    std::printf("%s [fault hangup-before] connection closed once accepted\n", stamp().c_str());
}

void printConnectionRefused(const std::string &peer, int most)
{
    std::printf("%s connection from %s closed at once: all %d connections in use\n", stamp().c_str(),
                peer.c_str(), most);
}

void printSummary(const Counts &counts, const Device &device)
{
    std::printf(
        "%s served %ld requests (%ld faulted, %ld frames rejected, %ld for other slaves); port 0 queued "
        "%ld bytes, port 1 queued %ld bytes\n",
        stamp().c_str(), counts.requests, counts.faulted, counts.rejected, counts.otherSlaves,
        device.ports[0].queuedTotal, device.ports[1].queuedTotal);
    // Flushed so that the summary is written at once even when standard output is a file or pipe
    // and fully buffered.
    std::fflush(stdout);
}

void logFrame(FILE *log, const uint8_t *q, int len)
{
    if (log == nullptr) {
        return;
    }
    for (int i = 0; i < len; ++i) {
        // The first byte has no leading space, so a frame logs as "01 17 03 86 ...".
        std::fprintf(log, i == 0 ? "%02X" : " %02X", q[i]);
    }
    std::fputc('\n', log);
    // Flushed after each frame so that the log holds every frame up to the last one read.
    std::fflush(log);
}
