// SPDX-License-Identifier: MIT
// The line the simulator serves on, and the hang-ups faults call for.
//
// On a pseudo-terminal a hang-up (TIOCVHANGUP on the slave end we hold)
// gives every client that has it open end of file and EIO; we then reopen
// our own slave end so the line is there for the next client.
//
// hangup-before must strike a client before its request gets out: while it
// is armed for the next client, the slave's output is stopped (TCOOFF) so
// that nothing the client writes reaches us; inotify tells when the client
// opens the line, and the hang-up follows kHangupAfterOpen later, so that it
// strikes the send rather than the set-up. After each request served, and
// after each such hang-up, the hold is set again for the client after.

#include "line.h"

#include "device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

constexpr double kHangupAfterOpen = 0.2;  // seconds

bool setLine(int fd)
{
    termios tios{};
    if (tcgetattr(fd, &tios) != 0) {
        return false;
    }
    cfmakeraw(&tios);
    cfsetispeed(&tios, B19200);
    cfsetospeed(&tios, B19200);
    tios.c_cflag |= CLOCAL | CREAD | CSTOPB;
    tios.c_cc[VMIN] = 0;
    tios.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &tios) == 0;
}

struct Baud {
    speed_t code;
    const char *text;
};

constexpr Baud kBauds[] = {
    {B0, "0"},           {B50, "50"},         {B75, "75"},         {B110, "110"},         {B134, "134"},
    {B150, "150"},       {B200, "200"},       {B300, "300"},       {B600, "600"},         {B1200, "1200"},
    {B1800, "1800"},     {B2400, "2400"},     {B4800, "4800"},     {B9600, "9600"},       {B19200, "19200"},
    {B38400, "38400"},   {B57600, "57600"},   {B115200, "115200"}, {B230400, "230400"},   {B460800, "460800"},
    {B500000, "500000"}, {B576000, "576000"}, {B921600, "921600"}, {B1000000, "1000000"},
};

std::string baudText(speed_t speed)
{
    for (const Baud &b : kBauds) {
        if (b.code == speed) {
            return b.text;
        }
    }
    return "another speed than 19200";
}

}  // namespace

Line::~Line()
{
    unlink();
    if (serial_) {
        modbus_close(ctx_.get());
    }
}

bool Line::open(const std::string &device)
{
    if (device.empty()) {
        if (!openPty()) {
            return false;
        }
    } else {
        path_ = device;
        // The advisory lock quelt and other serial tools take, never waited
        // for: a device that another program holds is not ours to serve.
        lock_.reset(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (lock_ && flock(lock_.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            std::fprintf(stderr, "quelt-sim: %s is held by another program\n", path_.c_str());
            return false;
        }
        ctx_.reset(modbus_new_rtu(path_.c_str(), 19200, 'N', 8, 2));
        if (!ctx_ || modbus_connect(ctx_.get()) != 0) {
            std::fprintf(stderr, "quelt-sim: cannot open %s: %s\n", path_.c_str(), modbus_strerror(errno));
            return false;
        }
        serial_ = true;
    }
    modbus_set_slave(ctx_.get(), kSlave);
    return true;
}

bool Line::openPty()
{
    master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128];
    if (!master_ || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0 ||
        ptsname_r(master_.get(), name, sizeof name) != 0) {
        std::fprintf(stderr, "quelt-sim: cannot create a pseudo-terminal: %s\n", std::strerror(errno));
        return false;
    }
    path_ = name;
    // Holding the slave open keeps the master from reading EIO between
    // clients; raw settings are what each client's close restores.
    if (!reopenHeldSlave()) {
        return false;
    }
    ctx_.reset(modbus_new_rtu(path_.c_str(), 19200, 'N', 8, 2));
    if (!ctx_) {
        return false;
    }
    modbus_set_socket(ctx_.get(), master_.get());
    inotify_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_ || inotify_add_watch(inotify_.get(), path_.c_str(), IN_OPEN | IN_CLOSE) < 0) {
        std::fprintf(stderr, "quelt-sim: cannot watch %s: %s\n", path_.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

bool Line::reopenHeldSlave()
{
    heldSlave_.reset(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!heldSlave_ || !setLine(heldSlave_.get())) {
        std::fprintf(stderr, "quelt-sim: cannot open %s: %s\n", path_.c_str(), std::strerror(errno));
        return false;
    }
    if (holdOutput_) {
        tcflow(heldSlave_.get(), TCOOFF);
    }
    return true;
}

bool Line::link(const std::string &path)
{
    struct stat st {
    };
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        ::unlink(path.c_str());
    }
    if (symlink(path_.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "quelt-sim: cannot link %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    link_ = path;
    return true;
}

// A link that another simulator has since put at the same path is its own,
// and stays.
void Line::unlink()
{
    if (link_.empty()) {
        return;
    }
    char target[256];
    ssize_t n = readlink(link_.c_str(), target, sizeof target);
    if (n >= 0 && path_.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
        ::unlink(link_.c_str());
    }
    link_.clear();
}

std::string Line::unheard() const
{
    termios tios{};
    if (serial_ || tcgetattr(master_.get(), &tios) != 0) {
        return {};
    }
    speed_t speed = cfgetospeed(&tios);
    bool twoStopBits = (tios.c_cflag & CSTOPB) != 0;
    if (speed == B19200 && twoStopBits) {
        return {};
    }
    return "it came at " + baudText(speed) + " baud with " + (twoStopBits ? "2 stop bits" : "1 stop bit") +
           ", which a device at 19200 8N2 does not hear";
}

void Line::hangUp()
{
    ioctl(heldSlave_.get(), TIOCVHANGUP);
    reopenHeldSlave();
    takeOpens();  // our own reopen is not a client
}

// Reads the pending open and close events of the pseudo-terminal and
// returns how many clients came. A client may open the line more than once
// (quelt opens it to lock it, then through the library) and inotify merges
// repeated events, so a client is an open that follows a close.
int Line::takeOpens()
{
    alignas(inotify_event) char buf[4096];
    int clients = 0;
    ssize_t n;
    while ((n = ::read(inotify_.get(), buf, sizeof buf)) > 0) {
        for (char *p = buf; p < buf + n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(p);
            if ((event->mask & IN_OPEN) && closed_) {
                ++clients;
            }
            closed_ = (event->mask & IN_CLOSE) != 0;
            p += sizeof(inotify_event) + event->len;
        }
    }
    return clients;
}

void Line::holdForNextClient()
{
    long next = opens_ + 1;
    holdOutput_ = strikeClient_ == 0 || strikeClient_ == next;
    tcflow(heldSlave_.get(), holdOutput_ ? TCOOFF : TCOON);
}

void Line::hangUpBefore(int client)
{
    strikeClient_ = client;
    holdForNextClient();
}

void Line::requestServed()
{
    if (strikeClient_ >= 0) {
        holdForNextClient();
    }
}

void Line::watchOpens(double t)
{
    int clients = takeOpens();
    if (clients == 0) {
        return;
    }
    opens_ += clients;
    if (holdOutput_ && hangupAt_ == 0) {
        hangupAt_ = t + kHangupAfterOpen;
    }
}

int Line::msToHangup(double t) const
{
    return hangupAt_ == 0 ? -1 : std::max(0, static_cast<int>((hangupAt_ - t) * 1000) + 1);
}

void Line::hangUpHeld()
{
    holdOutput_ = false;
    hangupAt_ = 0;
    hangUp();
    holdForNextClient();
}
