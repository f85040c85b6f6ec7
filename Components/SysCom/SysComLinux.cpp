// SysCom on Linux: serial ports as file descriptors configured through termios, the RS-485 mode of
// the serial driver (TIOCSRS485) and exclusive access through flock.
#include "SysCom.h"
#include "SysOsLog.h"
#include "ComponentIds.h"
#include "SettingsCalls.h"
#include "CMUtils.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr const char *kSection = "SysCom";
SysOsLog s_log{CMPID_SysCom};
// Set once at CH_INIT2 and read by SysComOpen and SysComClose. A later settings change does not
// alter it, so the lock and unlock decisions agree.
bool s_bExclusive = false;

struct BaudRow {
    RTS_UI32 baud;
    speed_t speed;
};
// On Linux the B constants are codes, not rates in bit/s, so a rate cannot simply be cast to
// speed_t. SysComSetSettings searches the table by rate and SysComGetSettings by code, which needs
// each entry to be unique in both columns.
constexpr BaudRow kBaudRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// The handle is the file descriptor itself, cast to pointer width; there is no table behind it.
// Descriptor 0 therefore becomes a null handle, which is why handles are compared with
// RTS_INVALID_HANDLE and not with null.
int Fd(RTS_HANDLE h)
{
    return static_cast<int>(reinterpret_cast<RTS_INTPTR>(h));
}

// Checks the value only, not whether the descriptor is still open. Callers must not use a handle
// after SysComClose, since the kernel hands out descriptor numbers again.
bool ValidHandle(RTS_HANDLE h)
{
    return h != RTS_INVALID_HANDLE && Fd(h) >= 0;
}

/* A setting of the port ("<key>.<port>") when present, else the general key. */
void GetPortString(RTS_I16 sPort, const char *pszKey, char *pszValue, RTS_I32 nSize, const char *pszDefault)
{
    // For port 2 and the key Linux.PhysicalLayer this gives Linux.PhysicalLayer.2.
    char key[64];
    CMUtlsnprintf(key, sizeof(key), "%s.%hd", pszKey, sPort);
    RTS_I32 len = nSize;
    if (SettgGetStringValue(kSection, key, pszValue, &len, "", 0) == ERR_OK)
        return;
    // The first call received a pointer to len and may have changed it, so the full buffer size is
    // set again before the second lookup.
    len = nSize;
    SettgGetStringValue(kSection, pszKey, pszValue, &len, pszDefault, 0);
}

// A failing ioctl is only logged and the caller goes on, so a driver without RS-485 support still
// ends up with an ordinary configured port.
void EnableRs485(int fd, RTS_UI32 polarity)
{
    struct serial_rs485 rs485;
    // Zeroing also sets both RTS delays to 0, so no extra time is added before or after sending.
    memset(&rs485, 0, sizeof(rs485));
    rs485.flags = SER_RS485_ENABLED | polarity;
    if (ioctl(fd, TIOCSRS485, &rs485) != 0)
        s_log.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysComSetSettings: activating RS485 mode failed:ioctl:%s", strerror(errno));
}

} // namespace

extern "C" {

RTS_HANDLE SysComOpen(RTS_I16 sPort, RTS_RESULT *pResult)
{
    // Gives each error exit the same shape: store the reason when the caller wants it, and return
    // the invalid handle.
    auto fail = [&](RTS_RESULT r) {
        if (pResult != nullptr)
            *pResult = r;
        return RTS_INVALID_HANDLE;
    };
    // Port numbers start at 1; 0 and negative numbers would lead to a device number below 0
    // further down.
    if (sPort <= 0) {
        s_log.Add(LOG_DEBUG, ERR_PARAMETER, 0, "ERROR: SysComOpen: wrong serial port number: %d", sPort);
        return fail(ERR_PARAMETER);
    }
    char path[SYS_COM_DEVICE_PATH_SIZE] = {};
    char key[64];
    CMUtlsnprintf(key, sizeof(key), "%s.%hd", "Linux.Devicefile", sPort);
    RTS_I32 len = sizeof(path);
    /* A device file that does not fit is refused: cut, or replaced by the numbered default, it
       would name another device. */
    RTS_RESULT rPath = SettgGetStringValue(kSection, key, path, &len, "", 0);
    // Any other failure counts as not configured. The buffer is cleared so that leftovers of a
    // failed lookup are not taken for a path.
    if (rPath != ERR_OK && rPath != ERR_BUFFERSIZE)
        path[0] = 0;
    // Without a device file of its own the port gets prefix plus number minus one: port 3 with the
    // default prefix becomes /dev/ttyS2. A prefix too long for its buffer skips the formatting and
    // keeps ERR_BUFFERSIZE for the check below.
    if (rPath != ERR_BUFFERSIZE && path[0] == 0) {
        char prefix[SYS_COM_DEVICE_PATH_SIZE] = {};
        len = sizeof(prefix);
        rPath = SettgGetStringValue(kSection, "Linux.Devicefile", prefix, &len, "/dev/ttyS", 0);
        if (rPath != ERR_BUFFERSIZE)
            rPath = CMUtlsnprintf(path, sizeof(path), "%s%d", prefix, sPort - 1);
    }
    if (rPath == ERR_BUFFERSIZE) {
        // The message says one character less than the buffer size because the terminator takes
        // one.
        s_log.Add(LOG_ERROR, ERR_PARAMETER, 0, "ERROR: SysComOpen: the device file of port %d does not fit %d characters",
                  (int)sPort, SYS_COM_DEVICE_PATH_SIZE - 1);
        return fail(ERR_PARAMETER);
    }
    // O_NONBLOCK keeps open from waiting for a carrier signal and makes later reads return at
    // once. O_NOCTTY stops the port from becoming the controlling terminal of the process, and
    // O_CLOEXEC keeps it out of programs started with exec.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        s_log.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysComOpen: open(%s): %s", path, strerror(errno));
        return fail(ERR_FAILED);
    }
    // LOCK_NB makes a second opener fail at once instead of waiting. flock is advisory: it keeps
    // out only programs that also take the lock.
    if (s_bExclusive && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Logged before close, because close may overwrite errno.
        s_log.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysComOpen: flock:%s", strerror(errno));
        close(fd);
        return fail(ERR_FAILED);
    }
    if (pResult != nullptr)
        *pResult = ERR_OK;
    return reinterpret_cast<RTS_HANDLE>(static_cast<RTS_INTPTR>(fd));
}

// Opens the port named in pSettings, then applies both structs to it. The caller gets either a
// fully configured port or no handle at all.
RTS_HANDLE SysComOpen2(SERIAL_PORT_SETTINGS *pSettings, SERIAL_PORT_OPTIONS *pOptions, RTS_RESULT *pResult)
{
    if (pSettings == nullptr) {
        if (pResult != nullptr)
            *pResult = ERR_PARAMETER;
        return RTS_INVALID_HANDLE;
    }
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = SysComOpen(pSettings->sPort, &r);
    if (h != RTS_INVALID_HANDLE) {
        r = SysComSetSettings(h, pSettings, pOptions);
        // The port is closed again so the descriptor does not leak. r keeps the error of the
        // settings call; the result of closing is not looked at.
        if (r != ERR_OK) {
            SysComClose(h);
            h = RTS_INVALID_HANDLE;
        }
    }
    if (pResult != nullptr)
        *pResult = r;
    return h;
}

RTS_RESULT SysComSetSettings(RTS_HANDLE hCom, SERIAL_PORT_SETTINGS *pSettings, SERIAL_PORT_OPTIONS *pOptions)
{
    if (!ValidHandle(hCom) || pSettings == nullptr)
        return ERR_PARAMETER;
    const int fd = Fd(hCom);
    struct termios tio;
    // Starts from the port's current attributes, so flags not touched below keep their values.
    if (tcgetattr(fd, &tio) != 0) {
        s_log.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysComSetSettings: tcgetattr:%s", strerror(errno));
        return ERR_FAILED;
    }
    const BaudRow *row = nullptr;
    for (const BaudRow &b : kBaudRates)
        if (b.baud == pSettings->ulBaudrate)
            row = &b;
    // Only exact matches count: 115200 finds B115200, while 100000 finds nothing and is refused.
    if (row == nullptr) {
        s_log.Add(LOG_DEBUG, ERR_PARAMETER, 0, "ERROR: SysComSetSettings: invalid baudrate %d", static_cast<int>(pSettings->ulBaudrate));
        return ERR_PARAMETER;
    }
    // This and the following steps change only the local copy. The port itself keeps its old line
    // settings until tcsetattr, so an early return leaves them alone.
    if (cfsetispeed(&tio, row->speed) != 0) {
        s_log.Add(LOG_DEBUG, ERR_PARAMETER, 0, "ERROR: SysComSetSettings: cfsetispeed:%s", strerror(errno));
        return ERR_PARAMETER;
    }
    if (cfsetospeed(&tio, row->speed) != 0) {
        s_log.Add(LOG_DEBUG, ERR_PARAMETER, 0, "ERROR: SysComSetSettings: cfsetospeed:%s", strerror(errno));
        return ERR_PARAMETER;
    }
    // Raw mode switches off echo, line editing and character translation, so binary data passes
    // unchanged. It also selects 8 data bits and clears parity and IXON, so it has to run before
    // the choices below or it would undo them.
    cfmakeraw(&tio);
    switch (pSettings->byStopBits) {
    case SYS_ONESTOPBIT:
        tio.c_cflag &= ~CSTOPB;
        break;
    case SYS_TWOSTOPBITS:
        tio.c_cflag |= CSTOPB;
        break;
    case SYS_ONE5STOPBITS:
        s_log.Add(LOG_DEBUG, ERR_PARAMETER, 0, "ERROR: SysComSetSettings: invalid stopbits 1.5");
        return ERR_PARAMETER;
    default:
        s_log.Add(LOG_DEBUG, ERR_PARAMETER, 0, "ERROR: SysComSetSettings: invalid stopbits %d", pSettings->byStopBits);
        return ERR_PARAMETER;
    }
    switch (pSettings->byParity) {
    case SYS_NOPARITY:
        // PARODD may stay set here; SysComGetSettings tests PARENB first and so still reports no
        // parity.
        tio.c_cflag &= ~PARENB;
        break;
    case SYS_ODDPARITY:
        tio.c_cflag |= PARENB | PARODD;
        break;
    case SYS_EVENPARITY:
        tio.c_cflag |= PARENB;
        tio.c_cflag &= ~PARODD;
        break;
    default:
        s_log.Add(LOG_DEBUG, ERR_PARAMETER, 0, "ERROR: SysComSetSettings: invalid parity %d", pSettings->byParity);
        return ERR_PARAMETER;
    }
    char text[16] = {};
    GetPortString(pSettings->sPort, "Linux.rs485.RTSPin", text, sizeof(text), "on_send");
    // Only the exact text after_send selects that polarity; any other value means RTS is active
    // while sending.
    RTS_UI32 polarity = strcmp(text, "after_send") == 0 ? SER_RS485_RTS_AFTER_SEND : SER_RS485_RTS_ON_SEND;
    char layer[16] = {};
    GetPortString(pSettings->sPort, "Linux.PhysicalLayer", layer, sizeof(layer), "rs232");
    // Unlike the termios fields, the RS-485 mode goes to the driver immediately and does not wait
    // for tcsetattr.
    if (strcmp(layer, "rs485") == 0)
        EnableRs485(fd, polarity);
    if (pOptions != nullptr) {
        static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
        // The range check protects the table index below: sizes 5 to 8 map to entries 0 to 3, so 7
        // picks entry 2, CS7.
        if (pOptions->byByteSize < 5 || pOptions->byByteSize > 8) {
            s_log.Add(LOG_DEBUG, ERR_PARAMETER, 0, "ERROR: SysComSetSettings: invalid byte size %d", pOptions->byByteSize);
            return ERR_PARAMETER;
        }
        tio.c_cflag = (tio.c_cflag & ~CSIZE) | kSizes[pOptions->byByteSize - 5];
        if (pOptions->byXonXoffOut != 0)
            tio.c_iflag |= IXON;
        else
            tio.c_iflag &= ~IXON;
        if (pOptions->byXonXoffIn != 0)
            tio.c_iflag |= IXOFF;
        else
            tio.c_iflag &= ~IXOFF;
        // cfmakeraw does not touch this flag, so it is cleared first; otherwise flow control from
        // an earlier configuration would stay on. RTS/CTS wins over RS-485 because both need the
        // RTS line.
        tio.c_cflag &= ~CRTSCTS;
        if (pOptions->byHandshake == SYS_COM_HANDSHAKE_RTSCTS || pOptions->byRtsCts != 0)
            tio.c_cflag |= CRTSCTS;
        else if (pOptions->byHandshake == SYS_COM_HANDSHAKE_RS485)
            EnableRs485(fd, polarity);
    }
    // TCSAFLUSH waits until pending output is sent and discards input not yet read, so no byte
    // received under the old settings reaches the reader after the change.
    if (tcsetattr(fd, TCSAFLUSH, &tio) != 0) {
        s_log.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysComSetSettings: tcsetattr:%s", strerror(errno));
        return ERR_FAILED;
    }
    // Clearing O_NONBLOCK makes reads and writes on this port wait. The flags are read first so
    // that the others survive. A failure is only logged and the call still returns ERR_OK.
    if (pSettings->ulTimeout == SYS_COM_TIMEOUT_INFINITE) {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            s_log.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysComSetSettings: fcntl:%s", strerror(errno));
    }
    return ERR_OK;
}

RTS_RESULT SysComGetSettings(RTS_HANDLE hCom, SERIAL_PORT_SETTINGS *pSettings, SERIAL_PORT_OPTIONS *pOptions)
{
    if (!ValidHandle(hCom) || pSettings == nullptr)
        return ERR_PARAMETER;
    struct termios tio;
    if (tcgetattr(Fd(hCom), &tio) != 0) {
        s_log.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysComGetSettings: tcgetattr:%s", strerror(errno));
        return ERR_FAILED;
    }
    // Done only after tcgetattr succeeded, so a failed call leaves the caller's structs unchanged.
    // Fields that termios cannot supply, such as sPort, ulTimeout and byHandshake, come back as 0.
    memset(pSettings, 0, sizeof(*pSettings));
    if (pOptions != nullptr)
        memset(pOptions, 0, sizeof(*pOptions));
    speed_t in = cfgetispeed(&tio);
    speed_t out = cfgetospeed(&tio);
    // Differing speeds are only worth a log line; the output speed is the one reported.
    if (in != out)
        s_log.Add(LOG_DEBUG, ERR_OK, 0, "WARNING: SysComGetSettings: input speed %u differs from output speed %u",
                  static_cast<unsigned>(in), static_cast<unsigned>(out));
    bool mapped = false;
    for (const BaudRow &b : kBaudRates)
        if (b.speed == out) {
            pSettings->ulBaudrate = b.baud;
            mapped = true;
        }
    // An unknown speed is not an error for the caller: ulBaudrate stays 0, the other fields are
    // filled and the result is ERR_OK.
    if (!mapped)
        s_log.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysComGetSettings: unknown speed %u", static_cast<unsigned>(out));
    pSettings->byStopBits = (tio.c_cflag & CSTOPB) ? SYS_TWOSTOPBITS : SYS_ONESTOPBIT;
    if ((tio.c_cflag & PARENB) == 0)
        pSettings->byParity = SYS_NOPARITY;
    else
        pSettings->byParity = (tio.c_cflag & PARODD) ? SYS_ODDPARITY : SYS_EVENPARITY;
    if (pOptions != nullptr) {
        // CSIZE is a two-bit field, so the default branch stands for CS8, the one value left.
        switch (tio.c_cflag & CSIZE) {
        case CS5: pOptions->byByteSize = 5; break;
        case CS6: pOptions->byByteSize = 6; break;
        case CS7: pOptions->byByteSize = 7; break;
        default: pOptions->byByteSize = 8; break;
        }
        pOptions->byXonXoffOut = (tio.c_iflag & IXON) ? 1 : 0;
        pOptions->byXonXoffIn = (tio.c_iflag & IXOFF) ? 1 : 0;
        pOptions->byRtsCts = (tio.c_cflag & CRTSCTS) ? 1 : 0;
    }
    return ERR_OK;
}

// The timeout argument is unnamed and unused. Whether the call waits depends only on the
// descriptor's mode, chosen through ulTimeout in SysComSetSettings.
RTS_UI32 SysComRead(RTS_HANDLE hCom, RTS_UI8 *pbyBuffer, RTS_UI32 ulSize, RTS_UI32, RTS_RESULT *pResult)
{
    RTS_RESULT r = ERR_OK;
    RTS_UI32 got = 0;
    if (!ValidHandle(hCom) || pbyBuffer == nullptr) {
        r = ERR_PARAMETER;
    } else {
        ssize_t n = read(Fd(hCom), pbyBuffer, ulSize);
        if (n >= 0) {
            // No data yet (EAGAIN) and an interrupted call (EINTR) both end as 0 bytes with
            // ERR_OK, so a polling caller need not treat an idle line as a fault.
            got = static_cast<RTS_UI32>(n);
        } else if (errno != EAGAIN && errno != EINTR) {
            s_log.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysComRead: read:%s", strerror(errno));
            r = ERR_FAILED;
        }
    }
    if (pResult != nullptr)
        *pResult = r;
    return got;
}

RTS_UI32 SysComWrite(RTS_HANDLE hCom, const RTS_UI8 *pbyBuffer, RTS_UI32 ulSize, RTS_UI32, RTS_RESULT *pResult)
{
    RTS_RESULT r = ERR_OK;
    RTS_UI32 put = 0;
    if (!ValidHandle(hCom) || pbyBuffer == nullptr) {
        r = ERR_PARAMETER;
    } else {
        ssize_t n = write(Fd(hCom), pbyBuffer, ulSize);
        if (n >= 0) {
            // A full output buffer gives ERR_PENDING and 0 bytes, so the caller can send the same
            // data again. A partly accepted block gives ERR_OK with a smaller count, and the
            // caller must send the rest itself.
            put = static_cast<RTS_UI32>(n);
        } else if (errno == EAGAIN || errno == EINTR) {
            r = ERR_PENDING;
        } else {
            s_log.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysComWrite: write:%s", strerror(errno));
            r = ERR_FAILED;
        }
    }
    if (pResult != nullptr)
        *pResult = r;
    return put;
}

RTS_RESULT SysComPurge(RTS_HANDLE hCom)
{
    if (!ValidHandle(hCom))
        return ERR_PARAMETER;
    // TCIOFLUSH drops both directions: bytes received but not read, and bytes written but not yet
    // sent.
    if (tcflush(Fd(hCom), TCIOFLUSH) != 0) {
        s_log.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysComPurge: tcflush:%s", strerror(errno));
        return ERR_FAILED;
    }
    return ERR_OK;
}

RTS_RESULT SysComClose(RTS_HANDLE hCom)
{
    if (!ValidHandle(hCom))
        return ERR_PARAMETER;
    const int fd = Fd(hCom);
    // A failed unlock is only logged; the descriptor must be closed in any case, or it would leak.
    if (s_bExclusive && flock(fd, LOCK_UN) != 0)
        s_log.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysComClose: flock:%s", strerror(errno));
    if (close(fd) != 0) {
        s_log.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysComClose: close:%s", strerror(errno));
        return ERR_FAILED;
    }
    return ERR_OK;
}

// Always refuses. Blocking behaviour is chosen through SERIAL_PORT_SETTINGS.ulTimeout instead.
RTS_RESULT SysComSetTimeout(RTS_HANDLE, RTS_UI32)
{
    return ERR_NOTIMPLEMENTED;
}

RTS_RESULT SysComOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT2: {
        s_log.Refresh();
        // Starts at 0, so exclusive access stays off unless the lookup delivers another value. Any
        // non-zero value turns it on.
        RTS_I32 v = 0;
        SettgGetIntValue(kSection, "Linux.ExclusiveAccess", &v, 0, 0);
        s_bExclusive = v != 0;
        break;
    }
    case CH_SETTINGS_CHANGED:
        if (ulParam1 == 1)
            s_log.Refresh();
        break;
    default:
        break;
    }
    return ERR_OK;
}

} // extern "C"
