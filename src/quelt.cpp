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
    // These lines are fixed, spacing and all: scripts parse them.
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

// ---- The port argument ------------------------------------------------------

static int isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether the n letters at text name scheme, in any case, as URL schemes are
// read.
static int isScheme(const char *text, size_t n, const char *scheme)
{
    size_t i;

    if (strlen(scheme) != n) {
        return 0;
    }
    for (i = 0; i < n; i++) {
        if ((text[i] | 0x20) != scheme[i]) {
            return 0;
        }
    }
    return 1;
}

static int refuseForm(const char *what, const char *arg, const char *after)
{
    fprintf(stderr, "ERROR Connection failed: %s '%s'%s\n", what, arg, after);
    return -1;
}

// HOST, [IPv6] or HOST:PORT, [IPv6]:PORT after the scheme; the port may be
// left out where the form has a default. A host ends at the first colon, so
// that a bare IPv6 address is refused rather than split at a guess.
static int readEndpoint(const char *arg, const char *at, const char *defaultPort, struct PortForm *form)
{
    const char *host = at;
    const char *hostEnd;
    const char *rest;
    size_t digits;
    long value;

    if (*at == '[') {
        host = at + 1;
        hostEnd = strchr(host, ']');
        if (hostEnd == NULL) {
            return refuseForm("no host in", arg, "");
        }
        rest = hostEnd + 1;
        form->bracketed = 1;
    } else {
        hostEnd = at + strcspn(at, ":");
        rest = hostEnd;
    }
    if (hostEnd == host) {
        return refuseForm("no host in", arg, "");
    }
    if ((size_t)(hostEnd - host) >= sizeof form->host) {
        fprintf(stderr, "ERROR Connection failed: cannot resolve '%.*s': name too long\n",
                (int)(hostEnd - host), host);
        return -1;
    }
    memcpy(form->host, host, (size_t)(hostEnd - host));
    form->host[hostEnd - host] = '\0';

    if (*rest == ':') {
        rest++;
    } else if (*rest != '\0') {
        return refuseForm("bad port in", arg, " (1 to 65535)");
    }
    if (*rest == '\0') {
        if (defaultPort == NULL) {
            return refuseForm("no port in", arg, "");
        }
        strcpy(form->port, defaultPort);
        return 0;
    }
    digits = strspn(rest, "0123456789");
    value = digits > 0 && digits <= 5 && rest[digits] == '\0' ? strtol(rest, NULL, 10) : 0;
    if (value < 1 || value > 65535) {
        return refuseForm("bad port in", arg, " (1 to 65535)");
    }
    snprintf(form->port, sizeof form->port, "%ld", value);
    return 0;
}

// A port form begins with a scheme, a letter then letters or digits as in
// a URL, and "://"; anything else names a device, handed to the library as
// it is.
int queltPortForm(const char *arg, struct PortForm *form)
{
    static const struct {
        const char *scheme;
        int kind;
        const char *defaultPort;  // NULL: the port must be given
    } forms[] = {
        {"tcp", portTcp, "502"},
        {"socket", portSocket, NULL},
        {"rfc2217", portRfc2217, NULL},
    };
    size_t n = 0;
    size_t i;

    memset(form, 0, sizeof *form);
    while (isLetter(arg[n]) || (n > 0 && arg[n] >= '0' && arg[n] <= '9')) {
        n++;
    }
    if (n == 0 || strncmp(arg + n, "://", 3) != 0) {
        form->kind = portDevice;
        return 0;
    }
    for (i = 0; i < sizeof forms / sizeof forms[0]; i++) {
        if (isScheme(arg, n, forms[i].scheme)) {
            form->kind = forms[i].kind;
            return readEndpoint(arg, arg + n + 3, forms[i].defaultPort, form);
        }
    }
    fprintf(stderr,
            "ERROR Connection failed: unknown port form '%.*s://' (tcp://, socket:// or rfc2217://)\n",
            (int)n, arg);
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

// The library's trace, and the run's set-up the same way for every port.
static void setUp(modbus_t *ctx, modbus_error_recovery_mode recovery)
{
    modbus_set_debug(ctx, 1);
    modbus_set_error_recovery(ctx, recovery);
    modbus_set_slave(ctx, 1);
}

static void printConnectError(int err)
{
    fprintf(stderr, "ERROR Connection failed: %s\n", systemErrorText(err));
}

static void printLookUpError(const struct PortForm *form)
{
    const char *open = form->bracketed ? "[" : "";
    const char *close = form->bracketed ? "]" : "";

    fprintf(stderr, "ERROR Connection failed: cannot resolve '%s%s%s': %s\n", open, form->host, close,
            systemLookUpText());
}

// A frame left in the input from before this run would otherwise be taken
// as the reply. Its trace line is the last thing it does, so errno still
// tells why, if standard output failed.
static void flushInput(modbus_t *ctx)
{
    errno = 0;
    if (modbus_flush(ctx) != -1) {
        noteOutput();
    }
}

// A device: the library opens it and sets the line. No other run's set-up,
// flush or restore may land inside this exchange: the line is this run's
// alone until it is put back.
static modbus_t *openDevice(const char *device)
{
    modbus_t *ctx = modbus_new_rtu(systemDeviceName(device), 19200, 'N', 8, 2);

    if (ctx == NULL) {
        fprintf(stderr, "Unable to allocate libmodbus context\n");
        return NULL;
    }
    setUp(ctx, MODBUS_ERROR_RECOVERY_LINK);
    if (systemHoldLine(systemDeviceName(device), LINE_WAIT_S) == -2) {
        printConnectError(EBUSY);
        modbus_free(ctx);
        return NULL;
    }
    systemArmDeadline(RUN_DEADLINE_S);
    if (modbus_connect(ctx) == -1) {
        printConnectError(systemConnectError());
        modbus_free(ctx);
        systemReleaseLine();
        return NULL;
    }
    flushInput(ctx);
    return ctx;
}

// tcp://: Modbus TCP through the library's own backend. No turn is taken:
// the transaction id ties each reply to its request, whoever else talks to
// the gateway. The name is looked up here first, as the library would only
// say that the connection was refused.
static modbus_t *openTcp(const struct PortForm *form)
{
    modbus_t *ctx;
    uint32_t sec;
    uint32_t usec;

    systemArmDeadline(RUN_DEADLINE_S);
    if (systemLookUp(form->host, form->port) != 0) {
        printLookUpError(form);
        systemReleaseLine();
        return NULL;
    }
    ctx = modbus_new_tcp_pi(form->host, form->port);
    if (ctx == NULL) {
        fprintf(stderr, "Unable to allocate libmodbus context\n");
        systemReleaseLine();
        return NULL;
    }
    setUp(ctx, MODBUS_ERROR_RECOVERY_LINK);
    // The library bounds its connect by the reply timeout, half a second,
    // which a gateway across a slow link may need for the handshake alone:
    // the run's deadline bounds it instead, as on every port.
    modbus_get_response_timeout(ctx, &sec, &usec);
    modbus_set_response_timeout(ctx, 2 * RUN_DEADLINE_S, 0);
    if (modbus_connect(ctx) == -1) {
        printConnectError(systemStreamError());
        modbus_free(ctx);
        systemReleaseLine();
        return NULL;
    }
    modbus_set_response_timeout(ctx, sec, usec);
    flushInput(ctx);
    return ctx;
}

// socket:// and rfc2217://: RTU frames on a TCP connection of the run's
// own. The library's RTU context works on whatever descriptor it is handed
// and is never asked to open the argument, so no device name shows; for
// rfc2217:// the descriptor leads to a relay that speaks telnet for it.
// Link recovery stays off: on a broken connection it would close the
// descriptor and open the argument as a file, and a request that may have
// reached the device must not go out twice.
static modbus_t *openStream(const char *arg, const struct PortForm *form)
{
    modbus_t *ctx;
    int fd;

    if (!systemStreamForms) {
        fprintf(stderr,
                "ERROR Connection failed: socket:// and rfc2217:// are not available on Windows; use the "
                "device server's COM port driver and name its COM port\n");
        return NULL;
    }
    ctx = modbus_new_rtu(arg, 19200, 'N', 8, 2);
    if (ctx == NULL) {
        fprintf(stderr, "Unable to allocate libmodbus context\n");
        return NULL;
    }
    setUp(ctx, MODBUS_ERROR_RECOVERY_NONE);
    // Runs on this host to one endpoint take turns, as on one device.
    if (systemHoldEndpoint(form->host, form->port, LINE_WAIT_S) == -2) {
        printConnectError(EBUSY);
        modbus_free(ctx);
        return NULL;
    }
    // Armed before the trace's first line, which a standard output that
    // nobody reads would hold up.
    systemArmDeadline(RUN_DEADLINE_S);
    errno = 0;
    printf("Connecting to %s\n", arg);
    noteOutput();
    if (form->kind == portSocket) {
        fd = systemConnectStream(form->host, form->port);
    } else {
        fd = systemConnectRfc2217(form->host, form->port, LINE_WAIT_S, RUN_DEADLINE_S);
    }
    if (fd < 0) {
        if (fd == -3) {
            printLookUpError(form);
        } else {
            printConnectError(fd == -2 ? EBUSY : errno);
        }
        modbus_free(ctx);
        systemReleaseLine();
        return NULL;
    }
    modbus_set_socket(ctx, fd);
    // The library's flush is tcflush, which a socket refuses.
    systemDrainStream(fd);
    return ctx;
}

// The run's stream is its own, closed by systemReleaseLine (an rfc2217://
// line put back first): the library's RTU close would set line settings on
// a socket.
static void closePort(modbus_t *ctx, int kind)
{
    if (kind == portSocket || kind == portRfc2217) {
        modbus_set_socket(ctx, -1);
    } else {
        modbus_close(ctx);
    }
    modbus_free(ctx);
}

int main(int argc, char *argv[])
{
    char message[128];
    struct PortForm form;
    modbus_t *ctx;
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
    if (queltPortForm(argv[1], &form) != 0) {
        return runFailed;
    }

    switch (form.kind) {
    case portTcp:
        ctx = openTcp(&form);
        break;
    case portSocket:
    case portRfc2217:
        ctx = openStream(argv[1], &form);
        break;
    default:
        ctx = openDevice(argv[1]);
        break;
    }
    if (ctx == NULL) {
        return runFailed;
    }

    snprintf(message, sizeof message, "%s\r", argv[3]);
    systemSending();
    rc = queltData(ctx, message);

    closePort(ctx, form.kind);
    // Only now, with the line restored and closed, may the next run have it.
    systemReleaseLine();
    return rc == 0 ? 0 : runFailed;
}
