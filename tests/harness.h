// SPDX-License-Identifier: MIT
// Runs the real binaries for the end-to-end tests: quelt-sim on a
// pseudo-terminal of its own, quelt against it, with every byte of output
// captured and every run bounded; and what the tests share to build and
// check frames and output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The line of the manual, and most tests'. Inline, so that it is set up
// before the tables of cases built from it.
inline const std::string kHowdy = "Howdy, modbus!";

// The programs under test and ser2net, where this build made or found them.
extern const char *const kQueltBin;
extern const char *const kQueltSimBin;
extern const char *const kSer2netBin;

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    bool signaled = false;
    bool killed = false;  // still running at the harness's limit
    std::string out;
    std::string err;
    double seconds = 0;
};

// A program started and not yet waited for; its output collects in pipes.
struct Started {
    pid_t pid = -1;
    int out = -1;  // -1: standard output went to a pipe nobody reads
    int err = -1;
    int unread = -1;  // the reader of a full standard output, never read
    std::chrono::steady_clock::time_point startedAt;
    std::string seen;  // standard output taken in by waitForOutput
};

// What a started program's standard output is.
enum class StdOut {
    Read,        // a pipe the test reads
    ReaderGone,  // a pipe whose reader has already gone away
    Full,        // a full pipe whose reader never reads (a paused terminal, a pager)
};

// Starts argv[0] with the given arguments and the signals that end a run
// at their default action; extraEnv (NAME=value) replaces those names'
// values in its environment. A full standard output may leave room for
// its first room bytes, written at once, before it holds up the next write.
Started startProgram(const std::vector<std::string> &argv, StdOut stdOut = StdOut::Read,
                     const std::vector<std::string> &extraEnv = {}, size_t room = 0);
// Reads its standard output as it comes until it holds text; false if it
// did not within the time.
bool waitForOutput(Started &p, const std::string &text, double seconds = 10);
// Collects its output until it ends; kills it limitSeconds after its start.
RunResult finishProgram(Started &p, double limitSeconds = 20);
// Both at once.
RunResult runProgram(const std::vector<std::string> &argv, double limitSeconds = 20);

// quelt with the given arguments.
RunResult runQuelt(const std::vector<std::string> &args, double limitSeconds = 20);
Started startQuelt(const std::vector<std::string> &args, StdOut stdOut = StdOut::Read,
                   const std::vector<std::string> &extraEnv = {}, size_t room = 0);

class SimProcess
{
  public:
    // Starts quelt-sim with these options and a log of its own, and waits
    // for the device line it prints once it is ready: with --tcp, the
    // tcp://HOST:PORT it listens on.
    explicit SimProcess(const std::vector<std::string> &options = {});
    // quelt-sim --tcp on a free port of the loopback address (127.0.0.1 or
    // [::1]), with these options besides.
    static std::vector<std::string> tcp(const std::vector<std::string> &options = {},
                                        const std::string &host = "127.0.0.1");
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    const std::string &device() const { return device_; }
    pid_t pid() const { return pid_; }
    // The request frames the simulator received, one per line, in hex.
    std::vector<std::string> frames() const;
    // Waits until the simulator's output (after the device line) holds
    // text; false if it did not within the time.
    bool waitFor(const std::string &text, double seconds = 10);
    // Takes in what the simulator has printed so far, so that a long run
    // never fills the pipe and stalls it.
    void drain() { waitFor(std::string(1, '\0'), 0); }
    // The next whole line of its output that this has not returned yet,
    // without the newline; empty if none came within the time.
    std::string nextLine(double seconds = 10);
    // Sends SIGTERM; returns the exit status and all its output after the
    // device line.
    int stop(std::string *output = nullptr);

  private:
    // Appends what the simulator prints within ms; false if nothing came.
    bool takeOutput(int ms);

    std::string seen_;
    size_t lineStart_ = 0;  // where the next line for nextLine() begins
    pid_t pid_ = -1;
    int out_ = -1;
    std::string device_;
    std::string log_;
    std::string dir_;
};

// Built with AddressSanitizer (GCC says so with __SANITIZE_ADDRESS__, clang
// with __has_feature), as the simulator under test then is.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A field of /proc/PID/status in kB (VmRSS, VmHWM); -1 if there is none.
long procStatus(pid_t pid, const std::string &field);

// The simulator's console lines without their timestamps.
std::string unstamped(const std::string &text);

// Modbus CRC of bytes, as RTU appends it: low byte first.
Bytes withCrc(Bytes frame);
// An RTU frame without its CRC: unit id and PDU.
Bytes withoutCrc(Bytes frame);
// A Modbus TCP frame: the MBAP header (transaction id tid, protocol id, the
// length of what follows), then unit id and PDU.
Bytes mbap(uint16_t tid, const Bytes &unitAndPdu, uint16_t protocol = 0);
std::string hex(const Bytes &bytes, const char *sep = " ");
// libmodbus's debug trace of a sent frame: [01][17]...
std::string traceSent(const Bytes &frame);
std::string traceReceived(const Bytes &frame);

// The function-23 request quelt must send for the message (text plus CR).
Bytes transferRequest(int port, const std::string &message);
// Slave 1's reply carrying the status word.
Bytes statusReply(uint16_t status);
// quelt's verdict on a status word for an n-byte message: the three status
// lines, and the three shortfall lines when fewer than n bytes were queued.
std::string statusLines(uint16_t status, int n);
// Whether quelt's standard output holds status lines at all.
bool hasStatusLines(const std::string &out);

// ---- The library's lines and quelt's own ------------------------------------
//
// Around quelt's own lines stand libmodbus's: its debug trace on standard
// output, its diagnostics on standard error. Their wording is the library's
// and changes between its versions: lines come and go (3.2 reports termios
// settings it cannot save or restore), values are printed differently (from
// 3.1.8 on, CRCs byte-swapped). So of the library's lines only what all its
// versions share is checked: whole lines given as POSIX extended regular
// expressions, in their order, with other library lines let through between.
// quelt's own lines come last and are compared exactly.

// A regular expression that matches text literally.
std::string literal(const std::string &text);

// text is whole lines of the library's, among them lines matching
// libraryLines in that order, then own exactly; no line of own comes earlier.
testing::AssertionResult libraryThenOwn(const std::string &text, const std::vector<std::string> &libraryLines,
                                        const std::string &own);

// The trace line of the library opening device with quelt's line settings.
std::string openingLine(const std::string &device);
// The trace lines that show what quelt did in one exchange on device: the
// opening, flushing stale input, the request it sent and, unless empty, the
// reply it took. The frames are the bytes on the wire, exactly.
std::vector<std::string> exchangeTrace(const std::string &device, const Bytes &request,
                                       const Bytes &reply = {});

// A pseudo-terminal with nobody at the far end but the test: the master
// side, closed with the object, and the path a client opens.
class Pty
{
  public:
    Pty();
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    int master() const { return master_; }
    const std::string &path() const { return path_; }

  private:
    int master_ = -1;
    std::string path_;
};

// A temporary directory removed with the object.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Two pseudo-terminals joined by socat, standing in for a serial cable: the
// simulator serves on one end as on a real port, a client uses the other.
class Cable
{
  public:
    Cable();
    ~Cable() { cut(); }
    Cable(const Cable &) = delete;
    Cable &operator=(const Cable &) = delete;
    // Pulls the cable: both ends go away.
    void cut();
    const std::string &a() const { return a_; }
    const std::string &b() const { return b_; }

  private:
    TempDir dir_;
    std::string a_;
    std::string b_;
    pid_t pid_ = -1;
};

// Another program holding a serial device: opened and locked with an
// exclusive flock, the advisory lock serial tools take (pyserial's exclusive
// mode, picocom, quelt).
class Holder
{
  public:
    explicit Holder(const std::string &device);
    ~Holder() { letGo(); }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    // Takes the lock without waiting; false when somebody else has it.
    bool take();
    void letGo();

  private:
    int fd_ = -1;
};

// Sets a serial line as a Modbus client sets its end: raw bytes at speed,
// 8 data bits, no parity, two stop bits or one.
bool setClientLine(int fd, speed_t speed = B19200, bool twoStopBits = true);

// A line's settings, every flag, speed and control character, as one
// string to compare (as stty -g prints them).
std::string lineSettings(int fd);
// Sets a line as a terminal finds it, cooked at 38400 baud (line editing,
// Ctrl-C, echo): unlike anything a Modbus client sets, so that settings
// left behind show.
bool setTerminalLine(int fd);

// A client on a serial line that sends and reads raw bytes, for frames quelt
// never sends. It sets its end as a device's client does, 19200 8N2, unless
// told otherwise.
class RawLine
{
  public:
    explicit RawLine(const std::string &device) { open(device); }
    ~RawLine() { close(); }
    RawLine(const RawLine &) = delete;
    RawLine &operator=(const RawLine &) = delete;

    void open(const std::string &device);
    void close();
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool setLine(speed_t speed, bool twoStopBits) { return setClientLine(fd_, speed, twoStopBits); }
    void send(const Bytes &b);
    // Reads until n bytes came or the line stayed quiet for quietMs.
    Bytes receive(size_t n, int quietMs);

  private:
    int fd_ = -1;
};

// The host and the port of tcp://HOST:PORT, an IPv6 host without its
// brackets.
struct HostPort {
    std::string host;
    std::string port;
};
HostPort hostPort(const std::string &url);
// Whether this machine has an IPv6 loopback address to listen on.
bool hasIpv6Loopback();

// A Modbus TCP client that sends and reads raw bytes, for frames no client
// library sends.
class TcpLine
{
  public:
    explicit TcpLine(const std::string &url);
    ~TcpLine() { close(); }
    TcpLine(const TcpLine &) = delete;
    TcpLine &operator=(const TcpLine &) = delete;

    bool ok() const { return fd_ >= 0; }
    void close();
    void send(const Bytes &b);
    // Reads until n bytes came or the connection stayed quiet for quietMs.
    Bytes receive(size_t n, int quietMs);
    // Whether the server ends the connection within ms, nothing read first.
    bool endedWithin(int ms);

  private:
    int fd_ = -1;
};

// A serial adapter that echoes: two-wire RS-485 adapters whose receiver stays
// on hear their own request and hand it back before the device's reply. A
// relay between a client's pseudo-terminal and the simulator's line: what the
// client writes goes straight back to it and on to the simulator, what the
// simulator writes goes to the client.
class EchoCable
{
  public:
    explicit EchoCable(const std::string &simDevice);
    ~EchoCable();
    EchoCable(const EchoCable &) = delete;
    EchoCable &operator=(const EchoCable &) = delete;
    // The client's end.
    const std::string &path() const { return client_.path(); }

  private:
    void relay();

    Pty client_;
    int keep_ = -1;  // the client's end, held open so that it never hangs up between runs
    int sim_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// A free TCP port on loopback, as the system picks one; another program may
// take it before the caller does, which the caller's start then shows.
int freeLoopbackPort();

// Waits until something accepts connections on 127.0.0.1:port; false if
// nothing did within the time.
bool waitForListener(int port, double seconds = 10);

// ser2net in front of a device: one accepter on a free loopback port,
// raw TCP (socket://) or telnet with RFC 2217 (rfc2217://), the device at
// its default settings (as ser2net writes them: 19200n82) whenever a
// connection opens it; maxConnections 0 leaves ser2net's own limit.
class Ser2net
{
  public:
    enum class Accepter { Raw, Rfc2217 };
    Ser2net(const std::string &device, Accepter accepter, const std::string &settings = "19200n82",
            int maxConnections = 0);
    ~Ser2net() { stop(); }
    Ser2net(const Ser2net &) = delete;
    Ser2net &operator=(const Ser2net &) = delete;

    int port() const { return port_; }
    // The port argument that reaches the device through it.
    std::string url() const;
    // Stops it: its connections close.
    void stop();

  private:
    TempDir dir_;
    Accepter accepter_;
    int port_ = -1;
    pid_t pid_ = -1;
};
