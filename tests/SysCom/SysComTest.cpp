// Serial ports on a socat pseudo-terminal pair (the machine's own serial ports are never opened):
// configuration round trip, bytes through the pair, refused settings, exclusive access through
// flock, the RS-485 request on a port that cannot do it, blocking mode.
#include <gtest/gtest.h>

#include "SysCom.h"
#include "CmpMemPool.h"
#include "../SysSem/SettingsFile.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Runs the serial port component on two pseudo-terminals that a socat child process joins, so
// bytes written to one port can be read from the other. SetUp starts the child and waits for its
// links. A test then calls Start, which writes the settings and brings the component up; ports can
// be opened only after that. Handles kept in open_ are closed by TearDown before the exit hook
// runs, and the child is ended last. The tests need socat on the search path.
extern char **environ;

namespace {

struct ComEnv : ::testing::Environment {
    // The memory pool is started once for the whole program, before the first test; the serial
    // component is started anew in each test by Start.
    void SetUp() override { CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0); }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new ComEnv);

// Fixture that owns the child process, the temporary directory, the settings and the opened ports
// of one test.
class ComTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/syscom_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // raw and echo=0 keep the terminal layer from changing bytes or sending them back, which
        // the byte comparisons depend on.
        std::string a = "pty,raw,echo=0,link=" + dir_ + "/a";
        std::string b = "pty,raw,echo=0,link=" + dir_ + "/b";
        // The pointers refer to the buffers of a and b, which therefore must stay unchanged until
        // the spawn returns. The null pointer ends the list.
        char *argv[] = {const_cast<char *>("socat"), const_cast<char *>(a.c_str()), const_cast<char *>(b.c_str()), nullptr};
        // Success means only that the process was started. Whether socat could create the pair
        // shows in the links awaited next.
        ASSERT_EQ(posix_spawnp(&socat_, "socat", nullptr, nullptr, argv, environ), 0);
        // Waits at most 500 times 10 ms, five seconds, and goes on as soon as both links exist.
        for (int i = 0; i < 500 && (access((dir_ + "/a").c_str(), F_OK) != 0 || access((dir_ + "/b").c_str(), F_OK) != 0); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(access((dir_ + "/b").c_str(), F_OK), 0) << "socat did not create the pair";
        /* A prefix path for the numbered default: port 3 opens <dir>/tty2. */
        ASSERT_EQ(symlink((dir_ + "/a").c_str(), (dir_ + "/tty2").c_str()), 0);
    }
    // The order matters: ports are closed while the component still runs, then it gets its exit
    // hook, then the settings go. The child is awaited before the links are removed, so it cannot
    // touch them any more, and rmdir works only on an empty directory. An unlink that fails
    // because the link is already gone does no harm.
    void TearDown() override
    {
        for (RTS_HANDLE h : open_)
            SysComClose(h);
        // Null when the test never got as far as a successful entry in Start; there is then
        // nothing to shut down.
        if (hook_ != nullptr)
            hook_(CH_EXIT2, 0, 0);
        settings_.reset();
        // The value is -1 until the spawn, and kill with -1 would signal every process this user
        // may signal.
        if (socat_ > 0) {
            kill(socat_, SIGTERM);
            waitpid(socat_, nullptr, 0);
        }
        unlink((dir_ + "/tty2").c_str());
        unlink((dir_ + "/a").c_str());
        unlink((dir_ + "/b").c_str());
        rmdir(dir_.c_str());
    }
    // The text in extra is appended to the [SysCom] section, so it consists of whole lines. An
    // ASSERT in here leaves only this helper; the test goes on and fails at its own checks.
    void Start(const std::string &extra = "")
    {
        settings_ = std::make_unique<SettingsFile>("[SysCom]\nLinux.Devicefile.1=" + dir_ + "/a\nLinux.Devicefile.2=" + dir_ +
                                                   "/b\nLinux.Devicefile=" + dir_ + "/tty\n" + extra);
        ASSERT_EQ(settings_->Result(), ERR_OK);
        COMPONENT_INIT_RECORD rec = {};
        ASSERT_EQ(SysCom__Entry(&rec), ERR_OK);
        // The pointer is copied out of the record because the record ends with this function,
        // while TearDown still needs the hook.
        hook_ = rec.pfHookFunction;
        ASSERT_EQ(hook_(CH_INIT2, 0, 0), ERR_OK);
    }
    // Opens a port with 8 data bits at 115200 baud and notes the handle for TearDown. A test that
    // closes such a handle itself has to take it out of open_.
    RTS_HANDLE Open(RTS_I16 port, RTS_UI8 parity = SYS_EVENPARITY, RTS_UI8 stop = SYS_TWOSTOPBITS, RTS_UI32 timeout = 0)
    {
        // The structure has the stop bits before the parity, the other way round from the
        // parameters of this function.
        SERIAL_PORT_SETTINGS s = {port, stop, parity, 115200, timeout, 0};
        SERIAL_PORT_OPTIONS o = {};
        o.byByteSize = 8;
        RTS_RESULT r = 99;
        RTS_HANDLE h = SysComOpen2(&s, &o, &r);
        EXPECT_EQ(r, ERR_OK);
        if (h != RTS_INVALID_HANDLE)
            open_.push_back(h);
        return h;
    }
    /* Reads until n bytes arrived or two seconds passed. */
    std::vector<RTS_UI8> ReadAll(RTS_HANDLE h, size_t n)
    {
        std::vector<RTS_UI8> got;
        // 400 rounds with a pause of 5 ms make the two seconds; a round that brought data does not
        // pause. The last read may bring more than n bytes, and these stay in the result, so a
        // comparison also notices surplus bytes.
        for (int i = 0; i < 400 && got.size() < n; i++) {
            RTS_UI8 buf[256];
            RTS_RESULT r = 99;
            RTS_UI32 k = SysComRead(h, buf, sizeof(buf), 0, &r);
            EXPECT_EQ(r, ERR_OK);
            got.insert(got.end(), buf, buf + k);
            if (k == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return got;
    }
    std::string dir_;
    pid_t socat_ = -1;
    std::vector<RTS_HANDLE> open_;
    std::unique_ptr<SettingsFile> settings_;
    PF_HOOK_FUNCTION hook_ = nullptr;
};

TEST_F(ComTest, BytesRoundTripAt115200Even2StopBits)
{
    Start();
    RTS_HANDLE a = Open(1);
    RTS_HANDLE b = Open(2);
    ASSERT_NE(a, RTS_INVALID_HANDLE);
    ASSERT_NE(b, RTS_INVALID_HANDLE);

    SERIAL_PORT_SETTINGS s;
    SERIAL_PORT_OPTIONS o;
    // Filled with 0xEE so that a member the call leaves unwritten cannot pass for a correct value.
    memset(&s, 0xEE, sizeof(s));
    memset(&o, 0xEE, sizeof(o));
    ASSERT_EQ(SysComGetSettings(a, &s, &o), ERR_OK);
    EXPECT_EQ(s.ulBaudrate, 115200u);
    /* A pseudo-terminal keeps no parity: the driver reports none, whatever was asked. */
    EXPECT_EQ(s.byParity, SYS_NOPARITY);
    EXPECT_EQ(s.byStopBits, SYS_TWOSTOPBITS);
    // The port number is not reported back: port 1 was opened, but the member reads 0.
    EXPECT_EQ(s.sPort, 0);
    EXPECT_EQ(s.ulTimeout, 0u);
    EXPECT_EQ(o.byByteSize, 8);
    EXPECT_EQ(o.byHandshake, 0);

    /* nothing there: a read returns at once with no bytes */
    RTS_UI8 buf[8];
    RTS_RESULT r = 99;
    EXPECT_EQ(SysComRead(b, buf, sizeof(buf), 0, &r), 0u);
    EXPECT_EQ(r, ERR_OK);

    std::vector<RTS_UI8> data(300);
    // The factor 7 is odd, so the low byte runs through all 256 values before it repeats, for
    // example 37 * 7 = 259 gives 3. The 300 bytes thus hold each value at least once and also
    // exceed the 256-byte buffer of ReadAll.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<RTS_UI8>(i * 7);
    EXPECT_EQ(SysComWrite(a, data.data(), static_cast<RTS_UI32>(data.size()), 0, &r), data.size());
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(ReadAll(b, data.size()), data);
    // 0x11 and 0x13 are the XON and XOFF characters, which software flow control would swallow;
    // 0x00 and 0xFF are values that terminal input processing may treat specially.
    const RTS_UI8 back[] = {0x00, 0xFF, 0x11, 0x13};
    EXPECT_EQ(SysComWrite(b, back, sizeof(back), 0, &r), sizeof(back));
    EXPECT_EQ(ReadAll(a, sizeof(back)), std::vector<RTS_UI8>(back, back + sizeof(back)));
    EXPECT_EQ(SysComPurge(a), ERR_OK);
}

// Opens with two stop bits and then asks for one at another baud rate, so the values read back
// must come from SysComSetSettings and not from the opening.
TEST_F(ComTest, SettingsRoundTripForOtherFraming)
{
    Start();
    RTS_HANDLE a = Open(1, SYS_NOPARITY, SYS_TWOSTOPBITS);
    ASSERT_NE(a, RTS_INVALID_HANDLE);
    SERIAL_PORT_SETTINGS s = {1, SYS_ONESTOPBIT, SYS_NOPARITY, 9600, 0, 0};
    SERIAL_PORT_OPTIONS o = {};
    o.byByteSize = 8; /* a pseudo-terminal keeps 8 data bits only */
    // Set for input only, so that a mix-up of the two directions would show in the checks below.
    o.byXonXoffIn = 1;
    ASSERT_EQ(SysComSetSettings(a, &s, &o), ERR_OK);
    SERIAL_PORT_SETTINGS g = {};
    SERIAL_PORT_OPTIONS go = {};
    ASSERT_EQ(SysComGetSettings(a, &g, &go), ERR_OK);
    EXPECT_EQ(g.ulBaudrate, 9600u);
    EXPECT_EQ(g.byParity, SYS_NOPARITY);
    EXPECT_EQ(g.byStopBits, SYS_ONESTOPBIT);
    EXPECT_EQ(go.byByteSize, 8);
    EXPECT_EQ(go.byXonXoffIn, 1);
    EXPECT_EQ(go.byXonXoffOut, 0);
    // The options are optional: with a null pointer the settings alone are returned.
    ASSERT_EQ(SysComGetSettings(a, &g, nullptr), ERR_OK);
}

TEST_F(ComTest, RefusedSettingsAndPorts)
{
    Start();
    RTS_HANDLE a = Open(1);
    ASSERT_NE(a, RTS_INVALID_HANDLE);
    // Each row spoils one member and keeps the others plain: the baud rate in the first two, the
    // stop bits in the next two, then the parity, then the byte size above and below the range.
    struct {
        RTS_UI32 baud;
        RTS_UI8 stop, parity, byteSize;
    } rows[] = {{14400, 1, 0, 8}, {0, 1, 0, 8}, {9600, SYS_ONE5STOPBITS, 0, 8}, {9600, 4, 0, 8}, {9600, 1, 3, 8}, {9600, 1, 0, 9}, {9600, 1, 0, 4}};
    for (const auto &r : rows) {
        SERIAL_PORT_SETTINGS s = {1, r.stop, r.parity, r.baud, 0, 0};
        SERIAL_PORT_OPTIONS o = {};
        o.byByteSize = r.byteSize;
        EXPECT_EQ(SysComSetSettings(a, &s, &o), ERR_PARAMETER) << r.baud << " " << int(r.stop) << " " << int(r.parity);
        /* a refused configuration of a new port leaves nothing open */
        RTS_RESULT res = 99;
        // Port 1 is already open here, but exclusive access is off, so the refusal comes from the
        // settings and not from a lock.
        EXPECT_EQ(SysComOpen2(&s, &o, &res), RTS_INVALID_HANDLE);
        EXPECT_EQ(res, ERR_PARAMETER);
    }
    RTS_RESULT res = 99;
    EXPECT_EQ(SysComOpen(0, &res), RTS_INVALID_HANDLE);
    EXPECT_EQ(res, ERR_PARAMETER);
    EXPECT_EQ(SysComOpen(-3, &res), RTS_INVALID_HANDLE);
    EXPECT_EQ(res, ERR_PARAMETER);
    // The number is valid but the device cannot be opened, which gives ERR_FAILED; ERR_PARAMETER
    // is kept for arguments that are wrong in themselves.
    EXPECT_EQ(SysComOpen(4, &res), RTS_INVALID_HANDLE); /* <dir>/tty3 does not exist */
    EXPECT_EQ(res, ERR_FAILED);
    EXPECT_EQ(SysComOpen2(nullptr, nullptr, &res), RTS_INVALID_HANDLE);
    EXPECT_EQ(res, ERR_PARAMETER);
    EXPECT_EQ(SysComSetTimeout(a, 100), ERR_NOTIMPLEMENTED);
}

// Port 3 has no device file of its own in the settings, so the name is the prefix <dir>/tty
// followed by 3 - 1 = 2.
TEST_F(ComTest, NumberedDefaultPathIsThePrefixAndPortMinusOne)
{
    Start();
    RTS_RESULT r = 99;
    RTS_HANDLE h = SysComOpen(3, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_OK);
    open_.push_back(h);
}

/* A device file that does not fit is refused; it never falls back to the numbered default (port 3's
   default, <dir>/tty2, exists) nor is it cut into another name. One that just fits is opened. */
TEST_F(ComTest, ADeviceFileThatDoesNotFitIsRefusedNotReplaced)
{
    const std::string tooLong = dir_ + "/" + std::string(SYS_COM_DEVICE_PATH_SIZE, 'x');
    // Directory, slash and filler together make SYS_COM_DEVICE_PATH_SIZE - 1 characters, which
    // leaves room for the terminating zero. The directory name has 18 characters, so the sum is 18
    // + 1 + (size - 2 - 18) = size - 1.
    const std::string fits = dir_ + "/" + std::string(SYS_COM_DEVICE_PATH_SIZE - 2 - dir_.size(), 'y');
    ASSERT_EQ(fits.size(), static_cast<size_t>(SYS_COM_DEVICE_PATH_SIZE - 1));
    ASSERT_EQ(symlink((dir_ + "/a").c_str(), fits.c_str()), 0);
    Start("Linux.Devicefile.3=" + tooLong + "\nLinux.Devicefile.4=" + fits + "\n");
    RTS_RESULT r = 99;
    EXPECT_EQ(SysComOpen(3, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    r = 99;
    RTS_HANDLE h = SysComOpen(4, &r);
    EXPECT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_OK);
    if (h != RTS_INVALID_HANDLE)
        open_.push_back(h);
    // Removed here because TearDown does not know this link and its rmdir needs an empty
    // directory. The open port is not affected.
    unlink(fits.c_str());
}

// An flock belongs to one opening of the file, so a second open conflicts even within the same
// process.
TEST_F(ComTest, ExclusiveAccessRefusesASecondOpen)
{
    Start("Linux.ExclusiveAccess=1\n");
    RTS_HANDLE a = Open(1);
    ASSERT_NE(a, RTS_INVALID_HANDLE);
    RTS_RESULT r = 99;
    EXPECT_EQ(SysComOpen(1, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    /* after closing, the port can be had again */
    EXPECT_EQ(SysComClose(a), ERR_OK);
    // The handle a is closed already. Left in the list it would be closed once more by TearDown,
    // and by then its number may belong to the port opened next.
    open_.clear();
    RTS_HANDLE again = SysComOpen(1, &r);
    EXPECT_NE(again, RTS_INVALID_HANDLE);
    open_.push_back(again);
}

// Without the setting, exclusive access counts as off.
TEST_F(ComTest, WithoutExclusiveAccessTwoOpensSucceed)
{
    Start();
    RTS_HANDLE a = Open(1);
    RTS_RESULT r = 99;
    RTS_HANDLE b = SysComOpen(1, &r);
    EXPECT_NE(a, RTS_INVALID_HANDLE);
    EXPECT_NE(b, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_OK);
    open_.push_back(b);
}

// Asks for RS-485 in two ways: port 1 by its settings entry at opening, port 2 by the handshake
// option on a port already open. Both calls must succeed although the pseudo-terminal cannot
// switch.
TEST_F(ComTest, Rs485OnAPseudoTerminalIsLoggedAndNotFatal)
{
    Start("Linux.PhysicalLayer.1=rs485\nLinux.rs485.RTSPin=after_send\n");
    RTS_HANDLE a = Open(1, SYS_NOPARITY);
    ASSERT_NE(a, RTS_INVALID_HANDLE);
    SERIAL_PORT_SETTINGS s = {2, SYS_ONESTOPBIT, SYS_NOPARITY, 19200, 0, 0};
    SERIAL_PORT_OPTIONS o = {};
    o.byByteSize = 8;
    o.byHandshake = SYS_COM_HANDSHAKE_RS485;
    RTS_HANDLE b = Open(2, SYS_NOPARITY);
    ASSERT_NE(b, RTS_INVALID_HANDLE);
    EXPECT_EQ(SysComSetSettings(b, &s, &o), ERR_OK);
}

TEST_F(ComTest, InfiniteTimeoutSwitchesToBlocking)
{
    Start();
    RTS_HANDLE a = Open(1, SYS_NOPARITY, SYS_ONESTOPBIT, 1000);
    ASSERT_NE(a, RTS_INVALID_HANDLE);
    // The handle is the file descriptor itself, cast to a pointer type, so its flags can be read
    // directly.
    int fd = static_cast<int>(reinterpret_cast<RTS_INTPTR>(a));
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    RTS_HANDLE b = Open(2, SYS_NOPARITY, SYS_ONESTOPBIT, SYS_COM_TIMEOUT_INFINITE);
    ASSERT_NE(b, RTS_INVALID_HANDLE);
    int fdb = static_cast<int>(reinterpret_cast<RTS_INTPTR>(b));
    EXPECT_EQ(fcntl(fdb, F_GETFL) & O_NONBLOCK, 0);
    // Writes 50 ms later from a second thread, so the read below has normally begun to wait by
    // then.
    std::thread writer([a] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const RTS_UI8 x = 0x5A;
        SysComWrite(a, &x, 1, 0, nullptr);
    });
    RTS_UI8 got = 0;
    RTS_RESULT r = 99;
    EXPECT_EQ(SysComRead(b, &got, 1, 0, &r), 1u); /* waits for the byte */
    EXPECT_EQ(got, 0x5A);
    // Must be reached on every path: destroying a thread that was not joined ends the program.
    // That is why the checks just before are EXPECT and not ASSERT. It also ends the use of a
    // before TearDown closes it.
    writer.join();
}

} // namespace
