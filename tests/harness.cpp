// SPDX-License-Identifier: MIT
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <regex.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// The process's own environment; spawn copies its entries into each child's, leaving out any name
// that extraEnv sets again.
extern char **environ;

// The build's paths come in here alone: they differ from tree to tree, and
// so the other tests' objects stay the same in every clone (ccache).
const char *const kQueltBin = QUELT_BIN;
const char *const kQueltSimBin = QUELT_SIM_BIN;
const char *const kSer2netBin = SER2NET_BIN;

namespace
{

using Clock = std::chrono::steady_clock;

// Seconds since t, as a double. Every deadline below is measured this way on the steady clock, so
// a change of the wall clock does not move it.
double since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Every program starts as from a terminal: the signals that end a run at
// their default action and none blocked, whatever ctest or gtest set.
pid_t spawn(const std::vector<std::string> &argv, int outFd, int errFd,
            const std::vector<std::string> &extraEnv = {})
{
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&defaults, sig);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // An inherited entry is dropped when an extraEnv entry starts with its name and '='. The
    // extraEnv entries then go at the end, so "LANG=C" replaces the inherited LANG rather than
    // adding a second one. The pointers refer into environ and into extraEnv's strings, which
    // outlive posix_spawn.
    std::vector<char *> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string name(*e, std::strcspn(*e, "="));
        if (std::none_of(extraEnv.begin(), extraEnv.end(), [&](const std::string &x) {
                return x.compare(0, name.size() + 1, name + "=") == 0;
            })) {
            env.push_back(*e);
        }
    }
    for (const auto &e : extraEnv) {
        env.push_back(const_cast<char *>(e.c_str()));
    }
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a child never reads the test's terminal; outFd and errFd
    // become descriptors 1 and 2.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    std::vector<char *> args;
    for (const auto &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn takes args[0] as a path with no PATH search. It returns an error number instead
    // of setting errno, hence strerror(rc).
    int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    return pid;
}

// Follows the shell's convention: a death by signal gives 128 plus its number, so SIGKILL (9)
// gives 137; otherwise the exit status.
int decode(int wstatus, bool *signaled)
{
    *signaled = WIFSIGNALED(wstatus);
    return *signaled ? 128 + WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
}

}  // namespace

// Fills a pipe to the last byte, so that the next write to it blocks; or,
// with room, a pipe of one page to room bytes short of it, into which one
// write of up to room bytes still goes whole.
static void fillPipe(int fd, size_t room)
{
    static const char chunk[4096] = {};
    int flags = fcntl(fd, F_GETFL);
    // The pipe is shrunk to one page and 4096 - room bytes are written, leaving exactly room free.
    // With room 100, 3996 bytes go in and the next write of up to 100 bytes fits whole. The throw
    // covers a kernel that will not set exactly 4096.
    if (room > 0) {
        if (fcntl(fd, F_SETPIPE_SZ, static_cast<int>(sizeof chunk)) != static_cast<int>(sizeof chunk) ||
            write(fd, chunk, sizeof chunk - room) != static_cast<ssize_t>(sizeof chunk - room)) {
            throw std::runtime_error("cannot fill the pipe");
        }
        return;
    }
    // O_NONBLOCK lets the loop stop at EAGAIN instead of blocking once the pipe is full. The flag
    // belongs to the open file that the child will share through dup2, so it is restored
    // afterwards.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // Whole pages, then single bytes into what room is left.
    for (size_t n : {sizeof chunk, size_t{1}}) {
        while (write(fd, chunk, n) > 0) {
        }
    }
    fcntl(fd, F_SETFL, flags);
}

Started startProgram(const std::vector<std::string> &argv, StdOut stdOut,
                     const std::vector<std::string> &extraEnv, size_t room)
{
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    Started p;
    // For Full, the read end stays open but unread in p.unread, so the child's writes block
    // instead of failing. For ReaderGone it is closed, so the child's writes fail with EPIPE. In
    // every mode but Read, p.out ends up -1 and only standard error is read.
    if (stdOut == StdOut::Full) {
        fillPipe(out[1], room);
        p.unread = out[0];
    }
    if (stdOut != StdOut::Read) {
        if (stdOut == StdOut::ReaderGone) {
            close(out[0]);
        }
        out[0] = -1;
    }
    p.startedAt = Clock::now();
    p.pid = spawn(argv, out[1], err[1], extraEnv);
    // The parent's write ends must close, or read would never see end of file after the child and
    // its descendants are done with the pipes.
    close(out[1]);
    close(err[1]);
    p.out = out[0];
    p.err = err[0];
    return p;
}

// Gathers standard output into p.seen until text appears, against one deadline for all polls. It
// is false on timeout, end of file or error. What was seen stays in p.seen, and finishProgram
// starts r.out with it.
bool waitForOutput(Started &p, const std::string &text, double seconds)
{
    auto start = Clock::now();
    while (p.seen.find(text) == std::string::npos) {
        pollfd pfd{p.out, POLLIN, 0};
        int left = static_cast<int>((seconds - since(start)) * 1000);
        if (left <= 0 || poll(&pfd, 1, left) <= 0) {
            return false;
        }
        char buf[4096];
        ssize_t n = read(p.out, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        p.seen.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Reads both pipes until both reach end of file, then reaps the child with a blocking waitpid. p
// is reset afterwards, its descriptors closed, including the unread end of a Full pipe.
RunResult finishProgram(Started &p, double limitSeconds)
{
    RunResult r;
    r.out = p.seen;
    pollfd fds[2] = {{p.out, POLLIN, 0}, {p.err, POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    // With standard output unread, fds[0].fd is -1, which poll ignores, so only the stderr pipe is
    // counted.
    int open = p.out >= 0 ? 2 : 1;
    while (open > 0) {
        // The limit counts from startedAt, not from this call, so time already spent in
        // waitForOutput is included. Past it the child gets SIGKILL and r.killed is set.
        int left = static_cast<int>((limitSeconds - since(p.startedAt)) * 1000);
        if (left <= 0) {
            r.killed = true;
            kill(p.pid, SIGKILL);
            break;
        }
        // EINTR just polls again; any other poll failure leaves the loop.
        if (poll(fds, 2, left) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && fds[i].revents != 0) {
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<size_t>(n));
                } else {
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    int wstatus = 0;
    waitpid(p.pid, &wstatus, 0);
    r.seconds = since(p.startedAt);
    r.status = decode(wstatus, &r.signaled);
    for (int fd : {p.out, p.unread}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    close(p.err);
    p = Started{};
    return r;
}

RunResult runProgram(const std::vector<std::string> &argv, double limitSeconds)
{
    Started p = startProgram(argv);
    return finishProgram(p, limitSeconds);
}

// The quelt binary's path followed by the caller's arguments.
static std::vector<std::string> queltArgv(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{kQueltBin};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

RunResult runQuelt(const std::vector<std::string> &args, double limitSeconds)
{
    return runProgram(queltArgv(args), limitSeconds);
}

Started startQuelt(const std::vector<std::string> &args, StdOut stdOut,
                   const std::vector<std::string> &extraEnv, size_t room)
{
    return startProgram(queltArgv(args), stdOut, extraEnv, room);
}

// Each simulator gets its own temporary directory for the frames log, passed as --log ahead of the
// caller's options. Its standard error is the test's own.
SimProcess::SimProcess(const std::vector<std::string> &options)
{
    char tmpl[] = "/tmp/quelt-sim-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    dir_ = tmpl;
    log_ = dir_ + "/frames.log";
    std::vector<std::string> argv{kQueltSimBin, "--log", log_};
    argv.insert(argv.end(), options.begin(), options.end());

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    pid_ = spawn(argv, out[1], 2);
    close(out[1]);
    out_ = out[0];

    // The first line is the device, printed once the simulator serves.
    auto start = Clock::now();
    char c = 0;
    while (since(start) < 10) {
        pollfd pfd{out_, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) {
            continue;
        }
        // One byte at a time, so nothing after the first newline is taken from the pipe. The rest
        // stays there for takeOutput.
        if (read(out_, &c, 1) != 1) {
            break;
        }
        if (c == '\n') {
            return;
        }
        device_ += c;
    }
    // Only end of file or the ten-second limit reaches here. The destructor does not run after a
    // throw from the constructor, so the simulator is stopped here.
    stop();
    throw std::runtime_error("quelt-sim did not get ready");
}

// An address with a colon is an IPv6 literal and is bracketed, so "::1" gives "[::1]:0". Port 0
// lets the simulator pick a free one.
std::vector<std::string> SimProcess::tcp(const std::vector<std::string> &options, const std::string &host)
{
    std::vector<std::string> all{"--tcp",
                                 (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":0"};
    all.insert(all.end(), options.begin(), options.end());
    return all;
}

// stop does nothing if the simulator was already stopped. rmdir succeeds only once the log is
// removed and the directory is empty.
SimProcess::~SimProcess()
{
    stop();
    std::remove(log_.c_str());
    rmdir(dir_.c_str());
}

// Reads the log afresh on each call, one string per line without its newline, so it shows what the
// simulator has written so far.
std::vector<std::string> SimProcess::frames() const
{
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// One read of up to 4096 bytes after waiting up to ms. It is false on timeout, end of file or
// error. seen_ is shared by waitFor, nextLine and stop.
bool SimProcess::takeOutput(int ms)
{
    pollfd pfd{out_, POLLIN, 0};
    if (poll(&pfd, 1, ms) <= 0) {
        return false;
    }
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
        return false;
    }
    seen_.append(buf, static_cast<size_t>(n));
    return true;
}

// Searches all of seen_ from its start, so text seen before this call matches at once. A spent
// deadline is clamped to 0, so a last poll still happens.
bool SimProcess::waitFor(const std::string &text, double seconds)
{
    auto start = Clock::now();
    while (seen_.find(text) == std::string::npos) {
        if (!takeOutput(std::max(0, static_cast<int>((seconds - since(start)) * 1000)))) {
            return false;
        }
    }
    return true;
}

// lineStart_ marks the first byte of seen_ not yet returned as a line. The line comes back without
// its newline, and "" on timeout, which looks the same as an empty line.
std::string SimProcess::nextLine(double seconds)
{
    auto start = Clock::now();
    size_t end;
    while ((end = seen_.find('\n', lineStart_)) == std::string::npos) {
        if (!takeOutput(std::max(0, static_cast<int>((seconds - since(start)) * 1000)))) {
            return "";
        }
    }
    std::string line = seen_.substr(lineStart_, end - lineStart_);
    lineStart_ = end + 1;
    return line;
}

// After SIGTERM it reads standard output until end of file, which waits for the simulator to close
// it. output gets everything, including what was already in seen_. It returns -1 once stopped, so
// a second call does nothing.
int SimProcess::stop(std::string *output)
{
    if (pid_ < 0) {
        return -1;
    }
    kill(pid_, SIGTERM);
    std::string text = seen_;
    char buf[4096];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(out_);
    int wstatus = 0;
    waitpid(pid_, &wstatus, 0);
    pid_ = -1;
    if (output != nullptr) {
        *output = text;
    }
    bool signaled = false;
    return decode(wstatus, &signaled);
}

// The Modbus RTU CRC-16: initial value 0xFFFF, reflected polynomial 0xA001. It is appended low
// byte first, as the RTU frame carries it.
Bytes withCrc(Bytes frame)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t b : frame) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
        }
    }
    frame.push_back(crc & 0xFF);
    frame.push_back(crc >> 8);
    return frame;
}

// The number after "field:" in /proc/PID/status. std::stol skips the leading blanks and stops at a
// unit, so "VmRSS:   1234 kB" gives 1234. It is -1 when the field or the process is not there.
long procStatus(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// Drops the first 13 characters of each line longer than 13; shorter lines stay whole. Every line
// ends in a newline afterwards, including a last one that had none.
std::string unstamped(const std::string &text)
{
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        out += (line.size() > 13 ? line.substr(13) : line) + "\n";
    }
    return out;
}

// Drops the two trailing bytes, the CRC that withCrc appends.
Bytes withoutCrc(Bytes frame)
{
    frame.resize(frame.size() - 2);
    return frame;
}

// The six-byte MBAP header, big-endian: transaction id, protocol id, then a length that counts the
// unit id and the PDU. Five bytes of unit and PDU give length 00 05.
Bytes mbap(uint16_t tid, const Bytes &unitAndPdu, uint16_t protocol)
{
    size_t n = unitAndPdu.size();
    Bytes f{uint8_t(tid >> 8), uint8_t(tid),    uint8_t(protocol >> 8),
            uint8_t(protocol), uint8_t(n >> 8), uint8_t(n)};
    f.insert(f.end(), unitAndPdu.begin(), unitAndPdu.end());
    return f;
}

// Uppercase two-digit bytes with sep only between them; b holds two digits and the terminating
// NUL.
std::string hex(const Bytes &bytes, const char *sep)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        s += (i ? sep : "");
        s += b;
    }
    return s;
}

// {0x01, 0x17} gives "[01][17]", and traceReceived gives "<01><17>".
std::string traceSent(const Bytes &frame)
{
    return "[" + hex(frame, "][") + "]";
}
std::string traceReceived(const Bytes &frame)
{
    return "<" + hex(frame, "><") + ">";
}

// Function 23 reads one register at rd and writes count registers at wr. The first register
// written holds the length n; the message follows two bytes per register, zero-padded. For "ab\r",
// n is 3 and count is 3, with byte count 6 and data 00 03, 'a' 'b', '\r' 00. Port 0 writes at 902
// and reads at 898; any other port writes at 1158 and reads at 1154.
Bytes transferRequest(int port, const std::string &message)
{
    int n = static_cast<int>(message.size());
    int count = (n + 1) / 2 + 1;
    int wr = port == 0 ? 902 : 1158;
    int rd = wr - 4;
    Bytes f{1,           23, uint8_t(rd >> 8), uint8_t(rd),        0, 1,         uint8_t(wr >> 8),
            uint8_t(wr), 0,  uint8_t(count),   uint8_t(2 * count), 0, uint8_t(n)};
    for (int i = 0; i < 2 * (count - 1); ++i) {
        f.push_back(i < n ? static_cast<uint8_t>(message[i]) : 0);
    }
    return withCrc(f);
}

// The device's reply to that request: unit 1, function 23, byte count 2 and the one status
// register read.
Bytes statusReply(uint16_t status)
{
    return withCrc({1, 23, 2, uint8_t(status >> 8), uint8_t(status)});
}

// The low byte of the status is the count accepted and the high byte the free queue. With 0xF003
// and n 15, accepted is 3 and free is 240. Because 3 differs from 15, the failure lines follow,
// saying 15 requested and 3 queued.
std::string statusLines(uint16_t status, int n)
{
    char text[256];
    int accepted = status & 0xFF;
    int len = std::snprintf(text, sizeof text,
                            "REG RD_ADDR      = 0x%04X\nTX_WRITE_ACCEPT = %d\nTX_QUEUE_FREE   = %d\n", status,
                            accepted, status >> 8);
    if (accepted != n) {
        std::snprintf(text + len, sizeof text - static_cast<size_t>(len),
                      "Error: queltData(...) failed.\nrequested write of  %d\nsuccessfully queued %d\n", n,
                      accepted);
    }
    return text;
}

bool hasStatusLines(const std::string &out)
{
    return out.find("REG RD_ADDR") != std::string::npos;
}

namespace
{

// Splits text at each newline, without the newlines; a trailing newline adds no empty line.
std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Whether the whole line matches the POSIX extended regular expression.
bool matchesWhole(const std::string &line, const std::string &pattern)
{
    regex_t re;
    // The ^( )$ wrapping keeps an alternation in pattern from matching only part of the line.
    // REG_NOSUB is enough because only match or no match is needed.
    if (regcomp(&re, ("^(" + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        throw std::invalid_argument("bad regular expression: " + pattern);
    }
    bool match = regexec(&re, line.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return match;
}

}  // namespace

// Puts a backslash before each extended-regex special character, so "a.b" becomes a\.b and matches
// only itself.
std::string literal(const std::string &text)
{
    static const std::string special = "\\^$.|?*+()[]{}";
    std::string s;
    for (char c : text) {
        if (special.find(c) != std::string::npos) {
            s += '\\';
        }
        s += c;
    }
    return s;
}

// text must end exactly with own, and what precedes must end at a line boundary. No line before
// own may equal a line of own. libraryLines must match whole lines in order, with other lines
// allowed between them. An empty own passes the first check.
testing::AssertionResult libraryThenOwn(const std::string &text, const std::vector<std::string> &libraryLines,
                                        const std::string &own)
{
    if (text.size() < own.size() || text.compare(text.size() - own.size(), own.size(), own) != 0) {
        return testing::AssertionFailure() << "does not end with quelt's own lines\n"
                                           << own << "in\n"
                                           << text;
    }
    std::string library = text.substr(0, text.size() - own.size());
    if (!library.empty() && library.back() != '\n') {
        return testing::AssertionFailure() << "the library's lines before quelt's own end in mid-line in\n"
                                           << text;
    }
    std::vector<std::string> ownLines = linesOf(own);
    size_t next = 0;
    for (const std::string &line : linesOf(library)) {
        // A line of quelt's own before the library's lines end means the two outputs are
        // interleaved in the wrong order.
        if (std::find(ownLines.begin(), ownLines.end(), line) != ownLines.end()) {
            return testing::AssertionFailure() << "quelt's own line \"" << line << "\" comes early in\n"
                                               << text;
        }
        if (next < libraryLines.size() && matchesWhole(line, libraryLines[next])) {
            ++next;
        }
    }
    if (next < libraryLines.size()) {
        return testing::AssertionFailure() << "no library line matching\n"
                                           << libraryLines[next] << "\n(after " << next << " found) in\n"
                                           << text;
    }
    return testing::AssertionSuccess();
}

// The line libraryThenOwn expects when the device is opened at 19200 bauds, no parity, 8 data bits
// and 2 stop bits, escaped for matching.
std::string openingLine(const std::string &device)
{
    return literal("Opening " + device + " at 19200 bauds (N, 8, 2)");
}

// The serial counterpart of the TCP trace: opening, flush, the request as sent and, unless reply
// is empty, the reply as received.
std::vector<std::string> exchangeTrace(const std::string &device, const Bytes &request, const Bytes &reply)
{
    std::vector<std::string> lines{openingLine(device), literal("Bytes flushed (0)"),
                                   literal(traceSent(request))};
    if (!reply.empty()) {
        lines.push_back(literal(traceReceived(reply)));
    }
    return lines;
}

Holder::Holder(const std::string &device)
    : fd_(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
{
}

// An exclusive flock taken without waiting. It is false when the device did not open or another
// holder has the lock.
bool Holder::take()
{
    return fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

// Closing the descriptor releases the lock; a second call finds fd_ at -1 and does nothing.
void Holder::letGo()
{
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = -1;
}

Pty::Pty()
{
    int slave = -1;
    char name[128];
    if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty");
    }
    // Only the master is kept; tests open the slave by its path when they need it.
    close(slave);
    path_ = name;
}

Pty::~Pty()
{
    close(master_);
}

TempDir::TempDir()
{
    char tmpl[] = "/tmp/quelt-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // The path comes from mkdtemp's template, so the single quotes around it in the shell command
    // are never broken.
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "cannot remove %s\n", path_.c_str());
    }
}

Cable::Cable() : a_(dir_.path() + "/a"), b_(dir_.path() + "/b")
{
    // exec replaces the shell with socat, so pid_ is socat's own and cut's SIGTERM reaches it.
    std::string cmd = "exec socat pty,raw,echo=0,link=" + a_ + " pty,raw,echo=0,link=" + b_;
    pid_ = fork();
    if (pid_ == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // Ready once both links exist.
    for (int i = 0; i < 500 && !(access(a_.c_str(), F_OK) == 0 && access(b_.c_str(), F_OK) == 0); ++i) {
        // Waits at most 500 × 10 ms, five seconds, and goes on silently if the links never appear.
        usleep(10000);
    }
}

void Cable::cut()
{
    // A second cut finds pid_ at -1 and does nothing.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

bool setClientLine(int fd, speed_t speed, bool twoStopBits)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return false;
    }
    cfmakeraw(&t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    // CLOCAL ignores the modem control lines and CREAD turns the receiver on. CSTOPB is set or
    // cleared explicitly, whatever was there before.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag = twoStopBits ? t.c_cflag | CSTOPB : t.c_cflag & ~CSTOPB;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Every flag word, both speeds and each control character in hex, joined by colons, so two
// readings of a line compare as strings.
std::string lineSettings(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return std::string("no settings: ") + std::strerror(errno);
    }
    char text[64];
    std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x", t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag,
                  static_cast<unsigned>(cfgetispeed(&t)), static_cast<unsigned>(cfgetospeed(&t)));
    std::string s = text;
    for (cc_t c : t.c_cc) {
        std::snprintf(text, sizeof text, ":%x", c);
        s += text;
    }
    return s;
}

bool setTerminalLine(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return false;
    }
    // An interactive terminal's settings, unlike the raw ones above. Input is canonical with echo
    // and signals, CR becomes NL on input and NL becomes CR NL on output, and ^C, ^\, DEL, ^U and
    // ^D are the control characters.
    t.c_iflag = BRKINT | ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    t.c_cc[VINTR] = 003;
    t.c_cc[VQUIT] = 034;
    t.c_cc[VERASE] = 0177;
    t.c_cc[VKILL] = 025;
    t.c_cc[VEOF] = 004;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

void RawLine::open(const std::string &device)
{
    fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // A line whose settings cannot be made is closed, so fd_ is -1.
    if (fd_ >= 0 && !setClientLine(fd_)) {
        close();
    }
}

void RawLine::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
}

void RawLine::send(const Bytes &b)
{
    // ASSERT_EQ inside a void function returns from send alone; the test goes on after recording
    // the failure.
    ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

// At least n bytes from fd, or what came before it fell quiet for quietMs:
// with beyond, each read takes all that is there (a line's extra bytes are
// part of what it sent), else no more than is still asked for (the rest
// stays for the next).
static Bytes gather(int fd, size_t n, int quietMs, bool beyond)
{
    Bytes got;
    while (got.size() < n) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, quietMs) <= 0) {
            break;
        }
        uint8_t buf[300];
        // Without beyond, with n 10 and 4 bytes already gathered, at most 6 more are read.
        ssize_t k = read(fd, buf, beyond ? sizeof buf : std::min(sizeof buf, n - got.size()));
        if (k <= 0) {
            break;
        }
        got.insert(got.end(), buf, buf + k);
    }
    return got;
}

Bytes RawLine::receive(size_t n, int quietMs)
{
    return gather(fd_, n, quietMs, true);
}

HostPort hostPort(const std::string &url)
{
    const std::string scheme = "tcp://";
    if (url.compare(0, scheme.size(), scheme) != 0 || url.rfind(':') <= scheme.size()) {
        throw std::invalid_argument("not tcp://HOST:PORT: " + url);
    }
    size_t colon = url.rfind(':');
    std::string host = url.substr(scheme.size(), colon - scheme.size());
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return {host, url.substr(colon + 1)};
}

// Binding ::1 with port 0 succeeds only where the machine has that address; nothing listens on it.
bool hasIpv6Loopback()
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

TcpLine::TcpLine(const std::string &url)
{
    HostPort at = hostPort(url);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Numeric host and port only, with no name lookup. The first address found is the one
    // connected.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (getaddrinfo(at.host.c_str(), at.port.c_str(), &hints, &found) != 0) {
        return;
    }
    fd_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && connect(fd_, found->ai_addr, found->ai_addrlen) != 0) {
        close();
    }
    freeaddrinfo(found);
}

void TcpLine::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
}

void TcpLine::send(const Bytes &b)
{
    // MSG_NOSIGNAL turns a peer that has gone into a failed send instead of SIGPIPE.
    ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

Bytes TcpLine::receive(size_t n, int quietMs)
{
    // Without beyond, bytes past n stay in the socket for the next receive.
    return gather(fd_, n, quietMs, false);
}

// True only if within ms the socket reads end of file or an error. A byte that arrives instead
// counts as not ended, and it is consumed.
bool TcpLine::endedWithin(int ms)
{
    pollfd pfd{fd_, POLLIN, 0};
    uint8_t b;
    return poll(&pfd, 1, ms) == 1 && recv(fd_, &b, 1, 0) <= 0;
}

EchoCable::EchoCable(const std::string &simDevice)
{
    keep_ = ::open(client_.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    sim_ = ::open(simDevice.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The simulator's end is set as a device's client sets it. The client's
    // end is raw too: quelt restores what it found there, and a tty that
    // echoes would send what is left of the reply back down the cable.
    if (keep_ < 0 || sim_ < 0 || !setClientLine(sim_) || !setClientLine(keep_) ||
        pipe2(stop_, O_CLOEXEC) != 0) {
        throw std::runtime_error("echo cable: cannot open " + simDevice + ": " + std::strerror(errno));
    }
    // The relay starts only once every descriptor it polls has opened.
    thread_ = std::thread(&EchoCable::relay, this);
}

EchoCable::~EchoCable()
{
    // One byte on the stop pipe wakes the relay's poll. The thread is joined before the
    // descriptors it uses are closed.
    if (write(stop_[1], "", 1) != 1) {
        std::fprintf(stderr, "echo cable: cannot stop the relay\n");
    }
    thread_.join();
    for (int fd : {keep_, sim_, stop_[0], stop_[1]}) {
        close(fd);
    }
}

void EchoCable::relay()
{
    const int client = client_.master();
    // Bytes from the client are echoed back to it and passed on to the simulator, and the
    // simulator's bytes go to the client. The relay ends on the stop byte, a poll error, a short
    // write or the simulator's hangup.
    pollfd fds[3] = {{client, POLLIN, 0}, {sim_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (poll(fds, 3, -1) >= 0 && fds[2].revents == 0) {
        uint8_t buf[512];
        if (fds[0].revents & POLLIN) {
            ssize_t n = read(client, buf, sizeof buf);
            if (n > 0 && (write(client, buf, static_cast<size_t>(n)) != n ||
                          write(sim_, buf, static_cast<size_t>(n)) != n)) {
                break;
            }
        }
        if (fds[1].revents & POLLIN) {
            ssize_t n = read(sim_, buf, sizeof buf);
            if (n > 0 && write(client, buf, static_cast<size_t>(n)) != n) {
                break;
            }
        }
        if ((fds[1].revents & (POLLHUP | POLLERR)) != 0) {
            break;  // the simulator has gone
        }
    }
}

// Binds port 0 to learn a free port, then closes it. The port is free at return but not reserved,
// so another program can take it before ser2net binds.
int freeLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

// Tries to connect every 10 ms until one succeeds or the time is up.
bool waitForListener(int port, double seconds)
{
    auto start = Clock::now();
    while (since(start) < seconds) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool up = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        close(fd);
        if (up) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

Ser2net::Ser2net(const std::string &device, Accepter accepter, const std::string &settings,
                 int maxConnections)
    : accepter_(accepter)
{
    // A port another program took between the pick and ser2net's bind
    // shows as ser2net not listening: another pick, a few times.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = freeLoopbackPort();
        std::string config = dir_.path() + "/ser2net.yaml";
        std::ofstream out(config);
        // accepter, connector and the optional max-connections are written fresh on each attempt,
        // with the newly picked port.
        out << "connection: &line\n"
            << "  accepter: " << (accepter == Accepter::Raw ? "tcp" : "telnet(rfc2217),tcp") << ",127.0.0.1,"
            << port_ << "\n"
            << "  connector: serialdev," << device << "," << settings << ",local\n";
        if (maxConnections > 0) {
            out << "  options:\n    max-connections: " << maxConnections << "\n";
        }
        out.close();
        // In the foreground, with a pid file and no UUCP lock of its own,
        // so that runs beside it leave nothing behind; its own lines go to
        // a log.
        int log =
            open((dir_.path() + "/ser2net.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // The log descriptor becomes the child's standard output and error; the parent's copy is
        // closed right after.
        pid_ = spawn({kSer2netBin, "-n", "-u", "-c", config, "-P", dir_.path() + "/ser2net.pid"}, log, log);
        close(log);
        if (!waitForListener(port_, 5)) {
            // stop sets pid_ back to -1, so the loop picks another port.
            stop();
        }
    }
    if (pid_ < 0) {
        throw std::runtime_error("ser2net did not start (see its log)");
    }
}

std::string Ser2net::url() const
{
    return std::string(accepter_ == Accepter::Raw ? "socket" : "rfc2217") +
           "://127.0.0.1:" + std::to_string(port_);
}

void Ser2net::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}
