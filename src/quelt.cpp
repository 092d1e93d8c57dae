// SPDX-License-Identifier: MIT
// quelt: send one line of text to an instrument port behind a Modbus RTU
// slave and report how much of it the port queued.
//
// The text and a carriage return travel as a transfer block written to the
// port's write block; the port's status register is read back in the same
// Read/Write Multiple Registers request (function 23), so the status word
// describes this very write.

#include <errno.h>
#include <modbus/modbus.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quelt.h"
#include "system.h"

// Longest text accepted on the command line, in bytes.
#define TEXT_MAX 100
// Character area of the transfer block: 64 registers of two bytes.
#define BLOCK_BYTES 128
// A run that has not finished by then never will: with link-level recovery
// the library repeats a send that fails outright (a device that hung up)
// without limit.
#define RUN_DEADLINE_S 5
// Longest wait for another user of the line to let it go.
#define LINE_WAIT_S 10

// Registers of the selected instrument port: the first register of its write
// block and its status register.
uint16_t regWR;
uint16_t regRD;

// Why writing standard output first failed; 0 while it has not, or while
// the cause is not known yet.
static int outputError;

// Keeps the cause of a failure of standard output. stdio only marks the
// stream and drops the line; errno tells why until something else sets it,
// so this runs right after the step that wrote, with errno cleared before
// the step: if errno is still 0, the failure came earlier and the cause
// is left for reportOutput to find.
static void noteOutput(void)
{
    if (outputError == 0 && ferror(stdout) && errno != 0) {
        outputError = systemWriteError(errno);
    }
}

// At exit: one line on standard error when standard output failed. A
// reader that went away took what it wanted, and is no failure (as
// "quelt ... | head -1"). The exit status stays the device's verdict.
static void reportOutput(void)
{
    int cause;

    errno = 0;
    if (fflush(stdout) != 0) {
        noteOutput();
    }
    if (!ferror(stdout)) {
        return;
    }
    cause = outputError != 0 ? outputError : systemOutputCause();
    if (cause == EPIPE) {
        return;
    }
    if (cause != 0) {
        fprintf(stderr, "ERROR Standard output failed: %s\n", systemErrorText(cause));
    } else {
        fprintf(stderr, "ERROR Standard output failed\n");
    }
}

void byteSwap16(unsigned char *p)
{
    unsigned char t = p[0];
    p[0] = p[1];
    p[1] = t;
}

static int hostIsLittleEndian(void)
{
    const uint16_t one = 1;
    return *(const unsigned char *)&one == 1;
}

// Fills the 65-register transfer block from the message and returns n, the
// byte count in register 0. Register k holds message bytes 2k-2 (high half)
// and 2k-1 (low half) whatever the host's byte order; the bytes are copied,
// never converted through char, so bytes above 0x7F arrive unchanged.
int queltBlock(const char *message, uint16_t *block)
{
    unsigned char *bytes = (unsigned char *)(block + 1);
    int n = (int)strnlen(message, BLOCK_BYTES);
    int k;

    memset(bytes, 0, BLOCK_BYTES);
    memcpy(bytes, message, (size_t)n);
    if (hostIsLittleEndian()) {
        for (k = 0; k < BLOCK_BYTES / 2; k++) {
            byteSwap16(bytes + 2 * k);
        }
    }
    block[0] = (uint16_t)n;
    return n;
}

// libmodbus has no text for exception codes 0 and 9 and would print a bare
// errno number; every other code it names.
static void printTransferError(int err)
{
    int code = err - MODBUS_ENOBASE;

    if (code == 0 || code == MODBUS_EXCEPTION_NOT_DEFINED) {
        fprintf(stderr, "ERROR Transfer failed: exception code %d, not defined by Modbus\n", code);
    } else {
        fprintf(stderr, "ERROR Transfer failed: %s\n", systemErrorText(err));
    }
}

int queltData(modbus_t *ctx, const char *message)
{
    uint16_t block[1 + BLOCK_BYTES / 2];
    uint16_t status = 0;
    int n = queltBlock(message, block);
    int count = ((n + 1) >> 1) + 1;
    int accepted;

    // Anything but one register read means no status word arrived: print
    // none rather than a word the device never sent.
    if (modbus_write_and_read_registers(ctx, regWR, count, block, regRD, 1, &status) != 1) {
        printTransferError(errno);
        return -1;
    }

    accepted = status & 0xFF;
    errno = 0;
    printf("REG RD_ADDR      = 0x%04X\n", status);
    printf("TX_WRITE_ACCEPT = %d\n", accepted);
    printf("TX_QUEUE_FREE   = %d\n", status >> 8);
    if (accepted == n) {
        noteOutput();
        return 0;
    }
    printf("Error: queltData(...) failed.\n");
    printf("requested write of  %hu\n", (unsigned short)n);
    printf("successfully queued %d\n", accepted);
    noteOutput();
    return -1;
}

static void printUsage(void)
{
    errno = 0;
    printf("QUELT compiled with libmodbus version %s on %s at %s\n\n", LIBMODBUS_VERSION_STRING, __DATE__,
           __TIME__);
    printf("Usage: quelt port inst_port 'string to write'\n");
    printf("Example:\n");
    printf("./quelt com1 0 'Howdy, modbus!'\n");
    noteOutput();
}

int main(int argc, char *argv[])
{
    char message[128];
    modbus_t *ctx;
    int line;
    int rc;

    if (systemStart(&argc, &argv) != 0) {
        fprintf(stderr, "ERROR Connection failed: %s\n", systemErrorText(errno));
        return runFailed;
    }
    atexit(reportOutput);

    if (argc < 4) {
        printUsage();
        return runFailed;
    }
    if (strlen(argv[3]) > TEXT_MAX) {
        fprintf(stderr, "ERROR write string should be 100 characters or less\n");
        return runFailed;
    }
    switch (argv[2][0]) {
    case '0':
        regWR = 902;
        regRD = 898;
        break;
    case '1':
        regWR = 1158;
        regRD = 1154;
        break;
    default:
        errno = 0;
        printf("ERROR: bad instrument port input, must be 0 or 1.\n");
        noteOutput();
        return runFailed;
    }

    ctx = modbus_new_rtu(systemDeviceName(argv[1]), 19200, 'N', 8, 2);
    if (ctx == NULL) {
        fprintf(stderr, "Unable to allocate libmodbus context\n");
        return runFailed;
    }
    modbus_set_debug(ctx, 1);
    modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_LINK);
    modbus_set_slave(ctx, 1);

    // No other run's set-up, flush or restore may land inside this
    // exchange: the line is this run's alone until it is put back.
    line = systemHoldLine(systemDeviceName(argv[1]), LINE_WAIT_S);
    if (line == -2) {
        fprintf(stderr, "ERROR Connection failed: %s\n", systemErrorText(EBUSY));
        modbus_free(ctx);
        return runFailed;
    }
    systemArmDeadline(RUN_DEADLINE_S);
    if (modbus_connect(ctx) == -1) {
        fprintf(stderr, "ERROR Connection failed: %s\n", systemErrorText(systemConnectError()));
        modbus_free(ctx);
        systemReleaseLine();
        return runFailed;
    }
    // A frame left in the input from before this run would otherwise be
    // taken as the reply. Its trace line is the last thing it does, so errno
    // still tells why, if standard output failed.
    errno = 0;
    if (modbus_flush(ctx) != -1) {
        noteOutput();
    }

    snprintf(message, sizeof message, "%s\r", argv[3]);
    systemSending();
    rc = queltData(ctx, message);

    modbus_close(ctx);
    modbus_free(ctx);
    // Only now, with the line restored and closed, may the next run have it.
    systemReleaseLine();
    return rc == 0 ? 0 : runFailed;
}
