// SPDX-License-Identifier: MIT
// The line over the network on POSIX systems: names looked up, TCP streams
// connected under the run's deadline, and the relay that carries an
// rfc2217:// line.
//
// libmodbus reads and writes the RTU frames on its descriptor itself and
// cannot double the 0xFF bytes telnet escapes. So an rfc2217:// run hands
// it one end of a socket pair, and a relay process of its own, forked once
// the server is connected, speaks telnet on the other side: it negotiates,
// learns the line's settings and sets 19200 8N2, says so on the pair, then
// carries the frames both ways. Once the run's end of the pair closes,
// whatever closed it (the run's release, a signal's or the deadline's
// handler, the kernel after SIGKILL), the relay puts the settings it found
// back and ends. The run waits for it, so that the line is back before the
// run ends. A process rather than a thread: no handler has to stop it, and
// it outlives a run that was killed.

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "system-posix.h"
#include "system.h"
#include "telnet.h"

const int systemStreamForms = 1;

// How long the relay tries to put the line back once the run is over.
#define RESTORE_MS 1000
// The pause between two tries at a server that is busy.
#define BUSY_PAUSE_MS 100

// The resolver's reason for the last name that did not resolve.
static char lookUpText[160];

#ifdef QUELT_STATIC_RESOLVER
extern "C" int __nss_configure_lookup(const char *db, const char *serviceLine);
#endif

// A static build carries its own C library, whose name service would load
// the modules the host's nsswitch.conf names: those belong to the host's C
// library, not to this one. Its built-in files and DNS need none. The
// dynamic build uses the system's resolver as it is set up.
static void setUpResolver(void)
{
#ifdef QUELT_STATIC_RESOLVER
    static int done;

    if (!done) {
        __nss_configure_lookup("hosts", "files dns");
        done = 1;
    }
#endif
}

static int lookUp(const char *host, const char *port, struct addrinfo **list)
{
    struct addrinfo hints;
    int rc;

    setUpResolver();
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    // EAI_SYSTEM leaves the cause in errno, if the resolver set it at all:
    // a value from before the lookup would name the wrong cause.
    errno = 0;
    rc = getaddrinfo(host, port, &hints, list);
    if (rc != 0) {
        snprintf(lookUpText, sizeof lookUpText, "%s",
                 rc == EAI_SYSTEM && errno != 0 ? strerror(errno) : gai_strerror(rc));
        return -1;
    }
    return 0;
}

int systemLookUp(const char *host, const char *port)
{
    struct addrinfo *list;

    if (lookUp(host, port, &list) != 0) {
        return -1;
    }
    freeaddrinfo(list);
    return 0;
}

const char *systemLookUpText(void)
{
    return lookUpText;
}

int systemStreamError(void)
{
    return errno;
}

// Each address of the name in turn; a connect that hangs is ended by the
// deadline. Frames go out as they are written (TCP_NODELAY): each is one
// write, and waiting to fill a segment would only delay it. Returns the
// descriptor, -1 with errno set, -3 when the name does not resolve.
static int connectTo(const char *host, const char *port)
{
    struct addrinfo *list;
    struct addrinfo *ai;
    int err = ECONNREFUSED;
    int fd = -1;
    int one = 1;

    if (lookUp(host, port, &list) != 0) {
        return -3;
    }
    for (ai = list; ai != NULL; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            break;
        }
        err = errno;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(list);
    if (fd < 0) {
        errno = err;
        return -1;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int systemConnectStream(const char *host, const char *port)
{
    int fd = connectTo(host, port);

    if (fd >= 0) {
        posixKeepStream(fd, -1);
    }
    return fd;
}

// How long a server is given to close its side of a connection let go.
#define LET_GO_MS 500

static long long monotonicMs(void)
{
    struct timespec now;

    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

void posixLetGo(int fd)
{
    long long until = monotonicMs() + LET_GO_MS;
    struct pollfd pfd = {fd, POLLIN, 0};
    uint8_t buf[256];
    int left;

    shutdown(fd, SHUT_WR);
    while ((left = (int)(until - monotonicMs())) > 0 && poll(&pfd, 1, left) == 1 &&
           recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
}

// What is waiting now; what arrives later belongs to the exchange.
int systemDrainStream(int fd)
{
    uint8_t buf[256];
    ssize_t n;
    int total = 0;

    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        total += (int)n;
    }
    return total;
}

// ---- The rfc2217:// relay ---------------------------------------------------

// The relay's word to the run on the pair, before any of the line's data:
// its kind and, for a failure, the errno. A server that hangs up before
// the line is ready has turned the connection away: as busy when it said
// so, but its notice is lost when it hangs up with a reset, as it does
// while answers of ours wait unread.
enum { relayReady, relayBusy, relayTurnedAway, relayFailed };

// How far the relay has got with the server.
enum { relayOpening, relayLearning, relaySetting, relayCarrying };

// Bit n set for each of the COM port commands 1 to 5.
#define ALL_SETTINGS (((1u << (COM_SET_CONTROL + 1)) - 1) & ~1u)

static int sendAll(int fd, const uint8_t *bytes, size_t n)
{
    while (n > 0) {
        ssize_t k = send(fd, bytes, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        bytes += k;
        n -= (size_t)k;
    }
    return 0;
}

// The five settings, values[n] for command n; 0 asks for the one in use.
static int sendSettings(int stream, struct Telnet *t, const uint32_t *values)
{
    uint8_t out[5 * 16];
    size_t o = 0;
    uint8_t command;

    t->replied = 0;
    for (command = COM_SET_BAUDRATE; command <= COM_SET_CONTROL; command++) {
        o += telnetComPort(command, values[command], out + o);
    }
    return sendAll(stream, out, o);
}

static void report(int line, int kind, int err)
{
    uint8_t word[2] = {(uint8_t)kind, (uint8_t)err};

    sendAll(line, word, sizeof word);
}

// Bytes from the server: the answers it is owed go back at once; the line's
// data is returned in data. A server that has gone shows at the next read,
// which comes after this one's data has been taken: a busy server's notice
// comes just before it hangs up.
static ssize_t takeFromServer(int stream, struct Telnet *t, uint8_t *data, size_t room)
{
    static const int quickAck = 1;
    uint8_t in[512];
    uint8_t reply[3 * sizeof in];
    size_t dataLength;
    size_t replyLength;
    ssize_t n = recv(stream, in, room < sizeof in ? room : sizeof in, 0);

    if (n <= 0) {
        return -1;
    }
    // A server that sends its answers in pieces may hold each piece back
    // until the last is acknowledged (Nagle): an acknowledgement delayed
    // here would cost the negotiation 40 ms a step. The kernel drops out of
    // quick acknowledgements by itself, so this is said after every read.
    setsockopt(stream, IPPROTO_TCP, TCP_QUICKACK, &quickAck, sizeof quickAck);
    telnetReceive(t, in, (size_t)n, data, &dataLength, reply, &replyLength);
    sendAll(stream, reply, replyLength);
    return (ssize_t)dataLength;
}

// Whether the server has replied to each of the five commands with the
// value sent (or any, for a value it never told).
static int allReplied(const struct Telnet *t, const uint32_t *values)
{
    uint8_t command;

    for (command = COM_SET_BAUDRATE; command <= COM_SET_CONTROL; command++) {
        if (!(t->replied & (1u << command)) ||
            (values[command] != 0 && t->value[command] != values[command])) {
            return 0;
        }
    }
    return 1;
}

// The settings found go back, and the server's replies are awaited for a
// bounded time, so that the line is back before the relay ends. Replies to
// the settings quelt set may still be on their way: only the found values
// count.
static void putBack(int stream, struct Telnet *t, const uint32_t *found)
{
    long long until = monotonicMs() + RESTORE_MS;
    uint8_t data[512];

    if (sendSettings(stream, t, found) != 0) {
        return;
    }
    while (!allReplied(t, found)) {
        struct pollfd pfd = {stream, POLLIN, 0};
        int left = (int)(until - monotonicMs());
        if (left <= 0 || poll(&pfd, 1, left) <= 0 || takeFromServer(stream, t, data, sizeof data) < 0) {
            return;
        }
    }
}

// Whether what the server said before the line was ready was its notice
// that another client has the port, ahead of the close.
static int saidBusy(const char *said)
{
    return strstr(said, "in use") != NULL;
}

// The relay process: never returns.
[[noreturn]] static void relay(int stream, int line)
{
    static const uint32_t query[COM_SET_CONTROL + 1] = {0, 0, 0, 0, 0, 0};
    static const uint32_t wanted[COM_SET_CONTROL + 1] = {
        0, 19200, 8, COM_PARITY_NONE, COM_STOPSIZE_2, COM_CONTROL_NONE};
    static const int endings[] = {SIGINT, SIGHUP, SIGQUIT, SIGTERM};
    struct Telnet t;
    uint32_t found[COM_SET_CONTROL + 1];
    uint8_t buf[512];
    uint8_t escaped[2 * sizeof buf];
    char said[128] = "";
    size_t saidLength = 0;
    int stage = relayOpening;
    int changed = 0;
    size_t i;

    // A Ctrl-C reaches the whole group: the relay ends when the run's end of
    // the pair closes, and not before it has put the line back.
    for (i = 0; i < sizeof endings / sizeof endings[0]; i++) {
        signal(endings[i], SIG_IGN);
    }
    signal(SIGALRM, SIG_DFL);
    if (sendAll(stream, buf, telnetStart(&t, buf)) != 0) {
        report(line, relayFailed, errno);
        _exit(0);
    }
    for (;;) {
        struct pollfd fds[2] = {{stream, POLLIN, 0}, {line, POLLIN, 0}};
        ssize_t n;

        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents != 0) {
            n = recv(line, buf, sizeof buf, 0);
            if (n <= 0) {
                break;  // the run is over
            }
            if (sendAll(stream, escaped, telnetEscape(buf, (size_t)n, escaped)) != 0) {
                _exit(0);
            }
        }
        if (fds[0].revents == 0) {
            continue;
        }
        n = takeFromServer(stream, &t, buf, sizeof buf);
        if (n < 0) {
            // The server hung up: before the line was ready, it turned the
            // connection away.
            if (stage != relayCarrying) {
                report(line, saidBusy(said) ? relayBusy : relayTurnedAway, ECONNRESET);
            }
            _exit(0);
        }
        if (stage == relayCarrying) {
            if (sendAll(line, buf, (size_t)n) != 0) {
                break;
            }
            continue;
        }
        // Before the line is ready its data is stale, but for a notice.
        for (i = 0; i < (size_t)n && saidLength < sizeof said - 1; i++) {
            said[saidLength++] = buf[i] != '\0' ? (char)buf[i] : ' ';
        }
        said[saidLength] = '\0';
        if (t.comPortRefused) {
            report(line, relayFailed, EPROTONOSUPPORT);
            _exit(0);
        }
        // A send that fails shows as the server gone at the next read.
        if (stage == relayOpening && t.weComPort == optionOn) {
            sendSettings(stream, &t, query);
            stage = relayLearning;
        } else if (stage == relayLearning && (t.replied & ALL_SETTINGS) == ALL_SETTINGS) {
            memcpy(found, t.value, sizeof found);
            changed = 1;
            sendSettings(stream, &t, wanted);
            stage = relaySetting;
        } else if (stage == relaySetting && (t.replied & ALL_SETTINGS) == ALL_SETTINGS) {
            report(line, relayReady, 0);
            stage = relayCarrying;
        }
    }
    if (changed) {
        putBack(stream, &t, found);
    }
    posixLetGo(stream);
    _exit(0);
}

// One connection and its negotiation; -2 when the server said it is busy,
// -4 when it hung up before the line was ready without saying why.
static int tryRfc2217(const char *host, const char *port)
{
    int stream = connectTo(host, port);
    uint8_t word[2];
    int pair[2];
    ssize_t n;
    pid_t pid;
    int err;

    if (stream < 0) {
        return stream;
    }
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        err = errno;
        close(stream);
        errno = err;
        return -1;
    }
    pid = fork();
    if (pid < 0) {
        err = errno;
        close(stream);
        close(pair[0]);
        close(pair[1]);
        errno = err;
        return -1;
    }
    if (pid == 0) {
        close(pair[0]);
        relay(stream, pair[1]);
        _exit(0);
    }
    close(stream);
    close(pair[1]);
    posixKeepStream(pair[0], (int)pid);
    // The deadline bounds the negotiation.
    n = recv(pair[0], word, sizeof word, MSG_WAITALL);
    if (n == (ssize_t)sizeof word && word[0] == relayReady) {
        return pair[0];
    }
    posixEndStream();
    if (n != (ssize_t)sizeof word) {
        errno = ECONNRESET;
        return -1;
    }
    errno = word[1];
    return word[0] == relayBusy ? -2 : word[0] == relayTurnedAway ? -4 : -1;
}

int systemConnectRfc2217(const char *host, const char *port, int waitSeconds, int deadlineSeconds)
{
    long long until = monotonicMs() + waitSeconds * 1000LL;
    struct timespec pause = {0, BUSY_PAUSE_MS * 1000000L};

    int toldBusy = 0;

    // A server turns connections away while it serves another; one notice
    // of that is enough to call it busy in the end.
    for (;;) {
        int rc;

        systemArmDeadline(deadlineSeconds);
        rc = tryRfc2217(host, port);
        toldBusy |= rc == -2;
        if (rc != -2 && rc != -4) {
            return rc;
        }
        if (monotonicMs() >= until) {
            if (toldBusy) {
                return -2;
            }
            errno = ECONNRESET;
            return -1;
        }
        nanosleep(&pause, NULL);
    }
}
