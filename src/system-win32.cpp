// SPDX-License-Identifier: MIT
// The run's system services on Windows: the line taken with a named mutex
// per port, its settings kept and put back whatever ends the run (the
// deadline, Ctrl-C, Ctrl-Break, the console closed), the deadline on a
// thread of its own, and the text's bytes taken from the UTF-16 command
// line as UTF-8.

// modbus.h brings winsock2.h, which must come before windows.h.
#include <modbus/modbus.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "system.h"

// A batch file's "if errorlevel 1" sees 255, as a POSIX shell sees -1.
const int runFailed = 255;

// The C runtime's own parse of the UTF-16 command line, the one main's
// arguments come from in the ANSI code page.
struct StartupInfo {
    int newMode;
};
extern "C" int __wgetmainargs(int *argc, wchar_t ***argv, wchar_t ***env, int doWildCard, StartupInfo *si);

// Arguments the run reads: the program, the device, the port and the text.
#define ARGS_USED 4
// A command line holds at most 32767 UTF-16 units; UTF-8 takes at most 3
// bytes for each.
#define ARG_BYTES (3 * 32768)

static char argBytes[ARG_BYTES + ARGS_USED];
static char *argUtf8[ARGS_USED + 1];

// The device name as the library is to open it.
static char deviceName[MAX_PATH];
// The mutex that holds the line, NULL while none does.
static HANDLE lineMutex;
// The line's settings as this run found them, and whether they are kept.
static DCB lineFound;
static bool lineKept;
// The device's name as the library opens it, and the handle it opened last.
static const char *lineDevice;
static HANDLE lineHandle;
// Why this run's own open of the device failed; 0 if it did not.
static DWORD openError;

// The main thread, stopped before the line is put back from another thread
// so that nothing more goes out on it.
static HANDLE mainThread;
// Guards the line's state between the main thread and the deadline's or
// a console event's thread.
static CRITICAL_SECTION lineLock;
// Set to end the deadline's wait when the line is released first.
static HANDLE deadlineDone;
static DWORD deadlineMs;
// The deadline's lines, written when it is armed.
static char noAnswerLine[80];
static char notSentLine[80];
// Set while the deadline may still end the run; cleared under lineLock by
// the release, so that a deadline that strikes at the same time lets a run
// that has finished end as it would.
static bool deadlineArmed;
// Set once the request may be on its way to the device.
static bool requestSending;

// The library opens the port with CreateFileA and keeps the handle to
// itself; the port admits no second one. The Windows link wraps that import
// (-Wl,--wrap=__imp_CreateFileA in CMakeLists.txt): the static objects, the
// library's among them, call CreateFileA through the pointer
// __wrap___imp_CreateFileA, which leads here, and __real___imp_CreateFileA
// is the import itself. The handle of each open of the device is kept, the
// last one after the library's recovery has closed and opened the port
// again.
typedef HANDLE(WINAPI *OpenFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
extern "C" OpenFileA __real___imp_CreateFileA;

static HANDLE WINAPI openFile(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE tmpl)
{
    HANDLE h = __real___imp_CreateFileA(name, access, share, security, disposition, flags, tmpl);

    if (h != INVALID_HANDLE_VALUE && lineDevice != NULL && strcmp(name, lineDevice) == 0) {
        EnterCriticalSection(&lineLock);
        lineHandle = h;
        LeaveCriticalSection(&lineLock);
    }
    return h;
}

extern "C" {
OpenFileA __wrap___imp_CreateFileA = openFile;
}

// On the library's handle; once the library has closed it, the call fails
// and its close has put the settings back already.
static void putLineBack(void)
{
    if (lineKept && lineHandle != NULL) {
        SetCommState(lineHandle, &lineFound);
    }
}

// Ends the run from another thread, with lineLock held: the main thread
// stops where it is, the line is put back, and the process ends without
// running the C runtime's exit, whose locks the stopped thread may hold.
static void endRun(const char *text, UINT status)
{
    DWORD written;

    SuspendThread(mainThread);
    if (text != NULL) {
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, (DWORD)strlen(text), &written, NULL);
    }
    putLineBack();
    TerminateProcess(GetCurrentProcess(), status);
}

// With link-level recovery the library repeats a send that fails outright
// (a device that hung up) without limit, and only this ends such a run.
static DWORD WINAPI deadlineThread(LPVOID unused)
{
    (void)unused;
    if (WaitForSingleObject(deadlineDone, deadlineMs) == WAIT_TIMEOUT) {
        EnterCriticalSection(&lineLock);
        if (deadlineArmed) {
            endRun(requestSending ? noAnswerLine : notSentLine, 255);
        }
        LeaveCriticalSection(&lineLock);
    }
    return 0;
}

// Ctrl-C, Ctrl-Break and the console closed put the line back, then the
// run ends as Windows ends a program on Ctrl-C. A run started with Ctrl-C
// ignored is not called for it.
static BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        EnterCriticalSection(&lineLock);
        endRun(NULL, STATUS_CONTROL_C_EXIT);
    }
    return FALSE;
}

// Windows hands main its arguments in the ANSI code page, which turns
// characters outside it into '?': the same text must give the same bytes
// on every system, UTF-8.
static int takeArguments(int *argc, char ***argv)
{
    wchar_t **wargv;
    wchar_t **wenv;
    StartupInfo si = {0};
    size_t used = 0;
    int n;
    int i;

    if (__wgetmainargs(&n, &wargv, &wenv, 0, &si) < 0) {
        errno = ENOMEM;
        return -1;
    }
    if (n > ARGS_USED) {
        n = ARGS_USED;  // the rest is ignored, as on every system
    }
    for (i = 0; i < n; i++) {
        int len = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, argBytes + used,
                                      (int)(sizeof argBytes - used), NULL, NULL);
        if (len <= 0) {
            errno = E2BIG;
            return -1;
        }
        argUtf8[i] = argBytes + used;
        used += (size_t)len;
    }
    argUtf8[n] = NULL;
    *argc = n;
    *argv = argUtf8;
    return 0;
}

int systemStart(int *argc, char ***argv)
{
    // The C runtime's descriptors never take the number of a closed
    // standard stream: a write to one fails with EBADF as it should, so
    // nothing needs covering. Standard output is unbuffered, since _IOLBF
    // means full buffering here: each of the trace's writes goes out at
    // once, and nothing of it is lost when the deadline cuts a run short.
    setvbuf(stdout, NULL, _IONBF, 0);
    InitializeCriticalSection(&lineLock);
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &mainThread, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        errno = EINVAL;
        return -1;
    }
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    return takeArguments(argc, argv);
}

// "COM10" and above open only as "\\.\COM10"; the prefix serves every COM
// name, as serial tools give it. Other names pass unchanged.
const char *systemDeviceName(const char *device)
{
    size_t i;

    if (_strnicmp(device, "COM", 3) != 0 || device[3] == '\0') {
        return device;
    }
    for (i = 3; device[i] != '\0'; i++) {
        if (device[i] < '0' || device[i] > '9') {
            return device;
        }
    }
    if (snprintf(deviceName, sizeof deviceName, "\\\\.\\%s", device) >= (int)sizeof deviceName) {
        return device;
    }
    return deviceName;
}

// One mutex per port, whatever the name's case or prefix: "com3" and
// "\\.\COM3" are one line.
static HANDLE openLineMutex(const char *device)
{
    char name[MAX_PATH + 32] = "Global\\quelt-line-";
    size_t at = strlen(name);

    if (strncmp(device, "\\\\.\\", 4) == 0) {
        device += 4;
    }
    for (; *device != '\0' && at < sizeof name - 1; device++) {
        char c = *device;
        // A backslash would name a namespace.
        name[at++] = c == '\\' ? '/' : (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
    }
    name[at] = '\0';
    return CreateMutexA(NULL, FALSE, name);
}

// Another run holds the port's mutex; another program holds the port open
// itself (the library opens it with no sharing, as others do): both are
// waited for. A mutex left by a run that died counts as free. The port is
// opened once here, to read its settings; the library opens it again.
int systemHoldLine(const char *device, int waitSeconds)
{
    ULONGLONG until = GetTickCount64() + (ULONGLONG)waitSeconds * 1000;
    HANDLE h;
    DWORD rc;

    lineMutex = openLineMutex(device);
    if (lineMutex == NULL) {
        return 0;  // used as it is, as a device that takes no lock
    }
    rc = WaitForSingleObject(lineMutex, (DWORD)waitSeconds * 1000);
    if (rc != WAIT_OBJECT_0 && rc != WAIT_ABANDONED) {
        CloseHandle(lineMutex);
        lineMutex = NULL;
        return -2;
    }
    for (;;) {
        // The import itself: this open is the run's own, not the library's.
        h = __real___imp_CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (h != INVALID_HANDLE_VALUE) {
            break;
        }
        openError = GetLastError();
        if (openError != ERROR_ACCESS_DENIED && openError != ERROR_SHARING_VIOLATION) {
            return -1;
        }
        if (GetTickCount64() >= until) {
            systemReleaseLine();
            return -2;
        }
        Sleep(100);
    }
    lineFound.DCBlength = sizeof lineFound;
    EnterCriticalSection(&lineLock);
    lineDevice = device;
    lineKept = GetCommState(h, &lineFound) != FALSE;
    // Not a serial port: the library's open fails on it, for this reason.
    openError = lineKept ? 0 : GetLastError();
    LeaveCriticalSection(&lineLock);
    CloseHandle(h);
    return 0;
}

void systemArmDeadline(int seconds)
{
    HANDLE thread;

    deadlineMs = (DWORD)seconds * 1000;
    snprintf(noAnswerLine, sizeof noAnswerLine,
             "ERROR Transfer failed: no answer from the device within %d s\r\n", seconds);
    snprintf(notSentLine, sizeof notSentLine,
             "ERROR Transfer failed: nothing sent to the device within %d s\r\n", seconds);
    deadlineDone = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (deadlineDone == NULL) {
        return;
    }
    deadlineArmed = true;
    thread = CreateThread(NULL, 0, deadlineThread, NULL, 0, NULL);
    if (thread != NULL) {
        CloseHandle(thread);
    }
}

void systemSending(void)
{
    EnterCriticalSection(&lineLock);
    requestSending = true;
    LeaveCriticalSection(&lineLock);
}

// The library's close has put back the settings it found; its set-up
// changes nothing until its last step, so a run whose set-up failed left
// them as they were. The deadline ends here: what is left cannot hang on
// the device. Only then may the next run have the line.
void systemReleaseLine(void)
{
    EnterCriticalSection(&lineLock);
    if (deadlineDone != NULL) {
        SetEvent(deadlineDone);
    }
    deadlineArmed = false;
    lineKept = false;
    LeaveCriticalSection(&lineLock);
    if (lineMutex != NULL) {
        ReleaseMutex(lineMutex);
        CloseHandle(lineMutex);
        lineMutex = NULL;
    }
}

// The library's open sets no errno on Windows: the reason is the system's,
// from this run's own open of the port or else the library's.
int systemConnectError(void)
{
    switch (openError != 0 ? openError : GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EBUSY;
    default:
        // Opened, but the serial port calls failed on it.
        return ENOTTY;
    }
}

// The C runtime here has no text for ETIMEDOUT and words others its own
// way: quelt's lines read as on Linux.
const char *systemErrorText(int err)
{
    static const struct {
        int err;
        const char *text;
    } texts[] = {
        {ENOENT, "No such file or directory"}, {EIO, "Input/output error"},
        {EBADF, "Bad file descriptor"},        {ENOMEM, "Cannot allocate memory"},
        {EACCES, "Permission denied"},         {EBUSY, "Device or resource busy"},
        {EINVAL, "Invalid argument"},          {ENOTTY, "Inappropriate ioctl for device"},
        {ENOSPC, "No space left on device"},   {EPIPE, "Broken pipe"},
        {E2BIG, "Argument list too long"},     {ETIMEDOUT, "Connection timed out"},
        {ECONNREFUSED, "Connection refused"},  {ECONNRESET, "Connection reset by peer"},
        {EHOSTUNREACH, "No route to host"},    {ENETUNREACH, "Network is unreachable"},
    };
    size_t i;

    for (i = 0; i < sizeof texts / sizeof texts[0]; i++) {
        if (texts[i].err == err) {
            return texts[i].text;
        }
    }
    return modbus_strerror(err);
}

static int isPipeGone(DWORD error)
{
    return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
}

// The C runtime reports a reader that went away as EINVAL; the system's
// own code tells it apart.
int systemWriteError(int err)
{
    if ((err == EINVAL || err == EPIPE) && isPipeGone((DWORD)_doserrno)) {
        return EPIPE;
    }
    return err;
}

// A write of nothing is refused by a pipe whose reader left and by a
// closed stream, as a real one would be.
int systemOutputCause(void)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written;

    if (out == NULL || out == INVALID_HANDLE_VALUE) {
        return EBADF;
    }
    if (WriteFile(out, "", 0, &written, NULL)) {
        return 0;
    }
    if (isPipeGone(GetLastError())) {
        return EPIPE;
    }
    return GetLastError() == ERROR_INVALID_HANDLE ? EBADF : 0;
}

// ---- The line over the network ----------------------------------------------
//
// tcp:// alone: the library's TCP backend serves it. socket:// and
// rfc2217:// would need a relay of the library's descriptor, which a
// Windows socket is not; a device server's COM port driver gives them a
// COM port instead.

const int systemStreamForms = 0;

// The library awaits its connect on the write set alone, but Winsock puts
// a connect that failed in the except set: a server down would hold the
// run to the deadline and read as a device never asked. The Windows link
// wraps the import (-Wl,--wrap=__imp_select, as CreateFileA above): such a
// wait watches the except set too and reports a failed socket as writable,
// and the library's SO_ERROR check then says the connection was refused,
// as on Linux.
typedef int(WSAAPI *Select)(int, fd_set *, fd_set *, fd_set *, const TIMEVAL *);
extern "C" Select __real___imp_select;

static int WSAAPI selectFailedToo(int n, fd_set *readable, fd_set *writable, fd_set *failed,
                                  const TIMEVAL *timeout)
{
    fd_set failing;
    int rc;

    if (readable != NULL || writable == NULL || failed != NULL) {
        return __real___imp_select(n, readable, writable, failed, timeout);
    }
    failing = *writable;
    rc = __real___imp_select(n, NULL, writable, &failing, timeout);
    for (u_int i = 0; rc > 0 && i < failing.fd_count; i++) {
        if (!FD_ISSET(failing.fd_array[i], writable)) {
            FD_SET(failing.fd_array[i], writable);
        }
    }
    return rc;
}

extern "C" {
Select __wrap___imp_select = selectFailedToo;
}

static char lookUpText[160];

// Winsock's own texts are in the system's language; these read as on Linux.
static const char *lookUpReason(int rc)
{
    switch (rc) {
    case WSAHOST_NOT_FOUND:
        return "Name or service not known";
    case WSATRY_AGAIN:
        return "Temporary failure in name resolution";
    case WSANO_RECOVERY:
        return "Non-recoverable failure in name resolution";
    case WSANO_DATA:
        return "No address associated with hostname";
    default:
        return "Name resolution failed";
    }
}

// The library starts Winsock itself only when it connects.
int systemLookUp(const char *host, const char *port)
{
    static bool started;
    struct addrinfo hints;
    struct addrinfo *list;
    WSADATA wsa;
    int rc;

    if (!started) {
        started = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    }
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    rc = getaddrinfo(host, port, &hints, &list);
    if (rc != 0) {
        snprintf(lookUpText, sizeof lookUpText, "%s", lookUpReason(rc));
        return -1;
    }
    freeaddrinfo(list);
    return 0;
}

const char *systemLookUpText(void)
{
    return lookUpText;
}

// The library's connect leaves Winsock's reason, not errno.
int systemStreamError(void)
{
    switch (WSAGetLastError()) {
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAETIMEDOUT:
        return ETIMEDOUT;
    case WSAEHOSTUNREACH:
        return EHOSTUNREACH;
    case WSAENETUNREACH:
        return ENETUNREACH;
    case WSAECONNRESET:
        return ECONNRESET;
    default:
        return errno != 0 ? errno : ECONNREFUSED;
    }
}

int systemHoldEndpoint(const char *host, const char *port, int waitSeconds)
{
    (void)host;
    (void)port;
    (void)waitSeconds;
    return 0;
}

int systemConnectStream(const char *host, const char *port)
{
    (void)host;
    (void)port;
    errno = ENOSYS;
    return -1;
}

int systemConnectRfc2217(const char *host, const char *port, int waitSeconds, int deadlineSeconds)
{
    (void)host;
    (void)port;
    (void)waitSeconds;
    (void)deadlineSeconds;
    errno = ENOSYS;
    return -1;
}

int systemDrainStream(int fd)
{
    (void)fd;
    return 0;
}
