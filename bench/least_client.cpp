// SPDX-License-Identifier: MIT
// The least a libmodbus client can do to deliver a line, for the benchmark
// to measure quelt against: the RTU context with quelt's settings, connect,
// the one function-23 request (the transfer block written, the port's status
// read back), close, free. No lock, no saved line settings, no signals, no
// deadline, no output of its own. Exits 0 when the device queued every byte.
//
// least-client port inst_port 'text'

#include <modbus/modbus.h>

#include <cstdint>
#include <cstring>

int main(int argc, char *argv[])
{
    if (argc != 4 || std::strlen(argv[3]) > 100) {
        return 255;
    }
    bool one = argv[2][0] == '1';
    // The transfer block: the byte count, then the text and its carriage
    // return two bytes to a register, earlier byte high.
    uint16_t block[52] = {};
    size_t n = std::strlen(argv[3]);
    unsigned char text[102] = {};
    std::memcpy(text, argv[3], n);
    text[n++] = '\r';
    block[0] = static_cast<uint16_t>(n);
    for (size_t i = 0; i < n; i += 2) {
        block[1 + i / 2] = static_cast<uint16_t>(text[i] << 8 | text[i + 1]);
    }

    modbus_t *ctx = modbus_new_rtu(argv[1], 19200, 'N', 8, 2);
    if (ctx == nullptr) {
        return 255;
    }
    modbus_set_debug(ctx, TRUE);
    modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_LINK);
    modbus_set_slave(ctx, 1);
    uint16_t status = 0;
    int rc = -1;
    if (modbus_connect(ctx) == 0) {
        rc = modbus_write_and_read_registers(ctx, one ? 1158 : 902, static_cast<int>(1 + (n + 1) / 2), block,
                                             one ? 1154 : 898, 1, &status);
        modbus_close(ctx);
    }
    modbus_free(ctx);
    return rc == 1 && (status & 0xFF) == n ? 0 : 255;
}
