// SPDX-License-Identifier: MIT
// The run's system services on POSIX systems: the line taken with flock,
// its settings kept and put back whatever ends the run, the deadline on
// SIGALRM. A line over the network (network-posix.cpp) is a stream of the
// run's own, and an rfc2217:// line a relay process that puts the settings
// back once the stream closes.

#include <errno.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "system-posix.h"
#include "system.h"

const int runFailed = -1;

// stdout is line buffered into storage of our own, so that nothing of the
// trace is lost when the deadline cuts a run short, and stdio allocates no
// buffer on the heap.
static char stdoutBuffer[BUFSIZ];

// The descriptor that holds the line's lock, -1 while none does.
static int lineFd = -1;
// The line's settings as this run found them.
static struct termios lineFound;
// Set once lineFound holds them: from then on they are put back, whatever
// ends the run.
static volatile sig_atomic_t lineKept;
// The stream that is the run's line, -1 while none is; and the relay that
// serves it, -1 while none does.
static volatile sig_atomic_t streamFd = -1;
static volatile sig_atomic_t relayPid = -1;
// Set once the deadline is armed: from then on SIGALRM ends the run.
static volatile sig_atomic_t deadlineArmed;
// The deadline's lines, written when it is armed: the handler may only
// write them out.
static char noAnswerLine[80];
static char notSentLine[80];
// Set once the request may be on its way to the device.
static volatile sig_atomic_t requestSending;

// The signals that end a run from outside: Ctrl-C, the terminal closed,
// Ctrl-\, a service manager or timeout stopping it.
static const int endingSignals[] = {SIGINT, SIGHUP, SIGQUIT, SIGTERM};

// A relay puts its line back once the stream closes, and is waited for (it
// bounds that itself), so that the line is back before the run ends. Only
// async-signal-safe calls: close, waitpid, and posixLetGo's.
static void endStream(void)
{
    int pid = relayPid;

    if (streamFd >= 0) {
        if (pid > 0) {
            close(streamFd);
        } else {
            posixLetGo(streamFd);
        }
        streamFd = -1;
    }
    if (pid > 0) {
        relayPid = -1;
        while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
        }
    }
}

// tcsetattr is async-signal-safe; TCSANOW, since output held back by flow
// control would make a drain wait for ever.
static void putLineBack(void)
{
    if (lineKept) {
        tcsetattr(lineFd, TCSANOW, &lineFound);
    }
    endStream();
}

// The ending signals and the deadline that would end the stream too are
// held off while it is ended here.
static void blockEndings(sigset_t *old)
{
    sigset_t ending;
    size_t i;

    sigemptyset(&ending);
    for (i = 0; i < sizeof endingSignals / sizeof endingSignals[0]; i++) {
        sigaddset(&ending, endingSignals[i]);
    }
    sigaddset(&ending, SIGALRM);
    sigprocmask(SIG_BLOCK, &ending, old);
}

void posixKeepStream(int fd, int pid)
{
    streamFd = fd;
    relayPid = pid;
}

void posixEndStream(void)
{
    sigset_t old;

    blockEndings(&old);
    endStream();
    sigprocmask(SIG_SETMASK, &old, NULL);
}

// SIGALRM first ends the wait for the line: the handler returns and the
// blocking flock fails with EINTR. Then it is the run's deadline: with
// link-level recovery the library repeats a send that fails outright (a
// device that hung up, EIO) without limit, and only this ends such a run.
// _exit, since exit's flush would block again on a standard output that
// nobody reads.
static void onAlarm(int sig)
{
    const char *line;
    ssize_t rc;

    (void)sig;
    if (!deadlineArmed) {
        return;
    }
    line = requestSending ? noAnswerLine : notSentLine;
    rc = write(STDERR_FILENO, line, strlen(line));
    (void)rc;
    putLineBack();
    _exit(255);
}

// The line is put back, then the run dies of the same signal, so that the
// shell sees it interrupted (130 for SIGINT). The signal is blocked in
// here: raised again, it strikes on return, at its default action. The
// lock goes with the process.
static void onEnd(int sig)
{
    putLineBack();
    signal(sig, SIG_DFL);
    raise(sig);
}

static void setSignals(void)
{
    struct sigaction sa;
    struct sigaction old;
    size_t i;

    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    // Another ending signal must wait until this one has put the line back.
    for (i = 0; i < sizeof endingSignals / sizeof endingSignals[0]; i++) {
        sigaddset(&sa.sa_mask, endingSignals[i]);
    }
    sa.sa_handler = onAlarm;  // no SA_RESTART: it ends the wait for the line
    sigaction(SIGALRM, &sa, NULL);

    sa.sa_handler = onEnd;
    for (i = 0; i < sizeof endingSignals / sizeof endingSignals[0]; i++) {
        // One ignored at the start stays so, as the shell (a background
        // job's SIGINT) or nohup meant.
        if (sigaction(endingSignals[i], NULL, &old) == 0 && old.sa_handler != SIG_IGN) {
            sigaction(endingSignals[i], &sa, NULL);
        }
    }
    signal(SIGPIPE, SIG_IGN);  // a reader that goes away must not cut a delivery in half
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

int systemStart(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;  // the bytes arrive as they are to be sent
    if (coverClosedDescriptors() != 0) {
        return -1;
    }
    setvbuf(stdout, stdoutBuffer, _IOLBF, sizeof stdoutBuffer);
    setSignals();
    return 0;
}

const char *systemDeviceName(const char *device)
{
    return device;
}

// The lock is waited for under SIGALRM, which ends the wait.
static int takeTurn(int fd, int waitSeconds)
{
    int rc;

    alarm((unsigned)waitSeconds);
    rc = flock(fd, LOCK_EX);
    alarm(0);
    if (rc != 0 && errno == EINTR) {
        close(fd);
        return -2;
    }
    // A device that takes no lock at all is used as it is, like one that
    // cannot be opened for it.
    lineFd = fd;
    return 0;
}

// An exclusive flock on the device, the advisory lock other serial tools
// take too, so that no other run's set-up, flush or restore lands inside
// this exchange. The descriptor opens without waiting for carrier
// (O_NONBLOCK), which a UART set -clocal would otherwise wait for before
// the deadline is armed.
int systemHoldLine(const char *device, int waitSeconds)
{
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);

    if (fd < 0) {
        return -1;
    }
    if (takeTurn(fd, waitSeconds) != 0) {
        return -2;
    }
    if (tcgetattr(fd, &lineFound) == 0) {
        lineKept = 1;
    }
    return 0;
}

// One lock file per endpoint as the user named it, in the system's lock
// folder as serial tools keep theirs, else in /tmp. The host is written
// with what a file name takes; O_NOFOLLOW, since /tmp is everybody's. A
// lock file another user made may be open to read only, which flock takes
// as well.
int systemHoldEndpoint(const char *host, const char *port, int waitSeconds)
{
    const char *dir = access("/run/lock", W_OK) == 0 ? "/run/lock" : "/tmp";
    char path[320];
    size_t at;
    int fd;

    at = (size_t)snprintf(path, sizeof path, "%s/quelt-", dir);
    for (; *host != '\0' && at < sizeof path - 16; host++) {
        char c = *host;
        int plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '%';
        path[at++] = plain ? c : '_';
    }
    snprintf(path + at, sizeof path - at, "_%s.lock", port);
    fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        return 0;
    }
    // Another user's run must be able to open it too, whatever the umask.
    fchmod(fd, 0666);
    return takeTurn(fd, waitSeconds) == 0 ? 0 : -2;
}

void systemArmDeadline(int seconds)
{
    // Armed again for each try at a busy server: the lines stay as they are.
    if (!deadlineArmed) {
        snprintf(noAnswerLine, sizeof noAnswerLine,
                 "ERROR Transfer failed: no answer from the device within %d s\n", seconds);
        snprintf(notSentLine, sizeof notSentLine,
                 "ERROR Transfer failed: nothing sent to the device within %d s\n", seconds);
    }
    deadlineArmed = 1;
    alarm((unsigned)seconds);
}

void systemSending(void)
{
    requestSending = 1;
}

// The library's close has put back the settings it found; they are put
// back here too for a run whose set-up failed halfway. Only then, with the
// line restored, may the next run have it. No signal may strike between.
void systemReleaseLine(void)
{
    sigset_t old;

    blockEndings(&old);
    // The exchange is over: what is left cannot hang on the device.
    alarm(0);
    deadlineArmed = 0;
    putLineBack();
    lineKept = 0;
    if (lineFd >= 0) {
        close(lineFd);
        lineFd = -1;
    }
    sigprocmask(SIG_SETMASK, &old, NULL);
}

int systemConnectError(void)
{
    return errno;
}

const char *systemErrorText(int err)
{
    return modbus_strerror(err);
}

int systemWriteError(int err)
{
    return err;
}

// A write of nothing is refused by a full device and by a closed or
// hung-up descriptor as a real one would be; a pipe whose reader left says
// so with POLLERR. A full file system refuses only real writes: 0, cause
// unknown.
int systemOutputCause(void)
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
