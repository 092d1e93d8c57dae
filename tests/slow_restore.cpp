// SPDX-License-Identifier: MIT
// Preloaded into quelt by line_test: each setting of the line after a
// process's first (its set-up of the line), so each one that puts the line
// back, takes half a second; and each is marked in the file that
// QUELT_MARKS names, as "PID begin" and "PID end" lines written at once, so
// that the test sees what a run did to the line while another waited for it.
// A setting is a call of tcsetattr, or of ioctl with TCSETS or TCSETS2 (or
// their W and F forms): libmodbus 3.2.0 sets the line up with ioctl alone,
// 3.1.x with tcsetattr. glibc's own tcsetattr calls the kernel directly, not
// through this ioctl, so no setting is counted twice.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace
{

void mark(const char *what)
{
    const char *path = getenv("QUELT_MARKS");
    if (path == nullptr) {
        return;
    }
    char line[64];
    int n = snprintf(line, sizeof line, "%d %s\n", static_cast<int>(getpid()), what);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (write(fd, line, static_cast<size_t>(n)) != n) {
            perror("slow_restore");
        }
        close(fd);
    }
}

int calls = 0;

// Marks a setting of the line, slowed down after the first.
void begin()
{
    mark("begin");
    if (calls++ > 0) {
        timespec half{0, 500000000};
        nanosleep(&half, nullptr);
    }
}

// TCSETS, TCSETSW, TCSETSF (0x5402-0x5404) and TCSETS2, TCSETSW2, TCSETSF2
// ('T' 0x2B-0x2D) in Linux's generic ioctl numbers (x86, ARM, s390x), whose
// type and number are the low 16 bits.
bool setsTheLine(unsigned long request)
{
    unsigned type = (request >> 8) & 0xFF;
    unsigned nr = request & 0xFF;
    return type == 'T' && ((nr >= 0x02 && nr <= 0x04) || (nr >= 0x2B && nr <= 0x2D));
}

}  // namespace

extern "C" int tcsetattr(int fd, int action, const struct termios *t)
{
    using Real = int (*)(int, int, const struct termios *);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
    begin();
    int rc = real(fd, action, t);
    mark("end");
    return rc;
}

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    using Real = int (*)(int, unsigned long, ...);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ioctl"));
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (!setsTheLine(request)) {
        return real(fd, request, arg);
    }
    begin();
    int rc = real(fd, request, arg);
    mark("end");
    return rc;
}
