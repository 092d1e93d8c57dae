// SPDX-License-Identifier: MIT
// quelt: send one line of text to an instrument port behind a Modbus RTU
// slave and report how much of it the port queued.
//
// The text and a carriage return travel as a transfer block written to the
// port's write block; the port's status register is read back in the same
// Read/Write Multiple Registers request (function 23), so the status word
// describes this very write.

#include <errno.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "quelt.h"

// Longest text accepted on the command line, in bytes.
#define TEXT_MAX 100
// Character area of the transfer block: 64 registers of two bytes.
#define BLOCK_BYTES 128
// A run that has not finished by then never will (see onAlarm).
#define RUN_DEADLINE_S 5
// Longest wait for another user of the line to let it go.
#define LINE_WAIT_S 10

// Registers of the selected instrument port: the first register of its write
// block and its status register.
uint16_t regWR;
uint16_t regRD;

// stdout is line buffered into storage of our own, so that nothing of the
// trace is lost when the deadline cuts a run short, and stdio allocates no
// buffer on the heap.
static char stdoutBuffer[BUFSIZ];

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
        outputError = errno;
    }
}

// Asks the descriptor why it failed, when no write of ours could tell (the
// library's trace failed, and its errno is long gone). A write of nothing
// is refused by a full device and by a closed or hung-up descriptor as a
// real one would be; a pipe whose reader left says so with POLLERR. A full
// file system refuses only real writes: 0, cause unknown.
static int outputCause(void)
{
    struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};

    if (write(STDOUT_FILENO, "", 0) < 0) {
        return errno;
    }
    if (poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0) {
        return EPIPE;
    }
    return 0;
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
    cause = outputError != 0 ? outputError : outputCause();
    if (cause == EPIPE) {
        return;
    }
    if (cause != 0) {
        fprintf(stderr, "ERROR Standard output failed: %s\n", strerror(cause));
    } else {
        fprintf(stderr, "ERROR Standard output failed\n");
    }
}

// A standard descriptor that is closed at start is taken by /dev/null,
// opened read-only: writing to it fails with EBADF as writing to a closed
// one does, and no later open can take its number. Else the device, opened
// next, would become standard output, and the trace would go out on the
// line.
static int coverClosedDescriptors(void)
{
    int fd;

    for (fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        // The lowest free number is fd: those below are open by now.
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDONLY) != fd) {
            return -1;
        }
    }
    return 0;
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
        fprintf(stderr, "ERROR Transfer failed: %s\n", modbus_strerror(err));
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

// Set once the run holds the line: from then on SIGALRM is the deadline.
static volatile sig_atomic_t holdingLine;

// SIGALRM first ends the wait for the line: the handler returns and the
// blocking flock fails with EINTR. Then it is the run's deadline: with
// link-level recovery the library repeats a send that fails outright (a
// device that hung up, EIO) without limit, and only this ends such a run.
// Only async-signal-safe calls here.
static void onAlarm(int sig)
{
    static const char text[] = "ERROR Transfer failed: no answer from the device within 5 s\n";
    ssize_t rc;

    (void)sig;
    if (!holdingLine) {
        return;
    }
    rc = write(STDERR_FILENO, text, sizeof text - 1);
    (void)rc;
    _exit(255);
}

static void setSignals(void)
{
    struct sigaction sa;

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onAlarm;  // bounds the wait for the line, then the run; no SA_RESTART
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);  // a reader that goes away must not cut a delivery in half
}

// Takes the line for this run alone: an exclusive flock on the device, the
// advisory lock other serial tools take too, so that no other run's set-up,
// flush or restore lands inside this exchange. Waits at most LINE_WAIT_S.
// Returns the descriptor that holds the lock (-1 when the device cannot be
// opened: the library's own open then fails and reports), or -2 when the
// line stayed busy.
static int holdLine(const char *device)
{
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int rc;

    if (fd < 0) {
        return -1;
    }
    alarm(LINE_WAIT_S);
    rc = flock(fd, LOCK_EX);
    alarm(0);
    if (rc != 0 && errno == EINTR) {
        close(fd);
        return -2;
    }
    // A device that takes no lock at all is used as it is, like one that
    // cannot be opened for it.
    return fd;
}

static void releaseLine(int fd)
{
    if (fd >= 0) {
        close(fd);
    }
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
    char *end;
    int line;
    int rc;

    if (coverClosedDescriptors() != 0) {
        fprintf(stderr, "ERROR Connection failed: %s\n", modbus_strerror(errno));
        return -1;
    }
    setvbuf(stdout, stdoutBuffer, _IOLBF, sizeof stdoutBuffer);
    atexit(reportOutput);
    setSignals();

    if (argc < 4) {
        printUsage();
        return -1;
    }
    if (strlen(argv[3]) > TEXT_MAX) {
        fprintf(stderr, "ERROR write string should be 100 characters or less\n");
        return -1;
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
        return -1;
    }

    ctx = modbus_new_rtu(argv[1], 19200, 'N', 8, 2);
    if (ctx == NULL) {
        fprintf(stderr, "Unable to allocate libmodbus context\n");
        return -1;
    }
    modbus_set_debug(ctx, 1);
    modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_LINK);
    modbus_set_slave(ctx, 1);

    line = holdLine(argv[1]);
    if (line == -2) {
        fprintf(stderr, "ERROR Connection failed: %s\n", modbus_strerror(EBUSY));
        modbus_free(ctx);
        return -1;
    }
    holdingLine = 1;
    alarm(RUN_DEADLINE_S);
    if (modbus_connect(ctx) == -1) {
        fprintf(stderr, "ERROR Connection failed: %s\n", modbus_strerror(errno));
        modbus_free(ctx);
        releaseLine(line);
        return -1;
    }
    // A frame left in the input from before this run would otherwise be
    // taken as the reply. Its trace line is the last thing it does, so errno
    // still tells why, if standard output failed.
    errno = 0;
    if (modbus_flush(ctx) != -1) {
        noteOutput();
    }

    end = stpcpy(message, argv[3]);
    end[0] = '\r';
    end[1] = '\0';
    rc = queltData(ctx, message);

    modbus_close(ctx);
    modbus_free(ctx);
    // Only now, with the line restored and closed, may the next run have it.
    releaseLine(line);
    return rc == 0 ? 0 : -1;
}
