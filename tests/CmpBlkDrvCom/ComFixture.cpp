// The running system of the serial driver tests, the socat pair and the peer's end of it.
#include "ComFixture.h"
#include "CmpSettings.h"
#include "SysCom.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

// Runs the serial driver inside the test against the far end of a pseudo-terminal pair, and builds
// the frames the peer sends. Start makes the pair, writes the settings file, starts the manager
// and then calls the driver's init hooks. After that the test calls the driver's steps itself, so
// the waiting helpers run Pump between their polls. The members socat_, peer_ and started_ record
// what has to be released, which lets TearDown clean up after a start that broke off half-way.
extern char **environ;

namespace comtest {

namespace {

// Zero can stand for "no escape" because none of the replacement codes is zero. A '#' goes out as
// "#_", and the flow control bytes 0x11 and 0x13 go out as "#1" and "#2", so neither of them
// appears raw on the line.
void Escape(RTS_UI8 b, Bytes &out)
{
    const RTS_UI8 esc = b == '#' ? '_' : b == 0x11 ? '1' : b == 0x13 ? '2' : 0;
    if (esc != 0)
        out.push_back('#');
    out.push_back(esc != 0 ? esc : b);
}

// Works bit by bit with the high bit first. The casts cut off what the shift in int pushes above
// bit 15. Empty input gives the start value 0x1D0F.
RTS_UI16 Crc(const Bytes &b)
{
    /* CRC-16/CCITT, start 0x1D0F: the driver's CRC16 as a peer computes it. */
    RTS_UI16 crc = 0x1D0F;
    for (RTS_UI8 c : b) {
        crc ^= static_cast<RTS_UI16>(c << 8);
        for (int i = 0; i < 8; i++)
            crc = static_cast<RTS_UI16>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

} // namespace

// Only the content is escaped. The two markers keep their bare '#', so a receiver can tell them
// from data: the single content byte '#' between '<' and '>' becomes "#<#_#>".
Bytes Frame(char start, char end, const Bytes &content)
{
    Bytes out = {'#', static_cast<RTS_UI8>(start)};
    for (RTS_UI8 c : content)
        Escape(c, out);
    out.push_back('#');
    out.push_back(static_cast<RTS_UI8>(end));
    return out;
}

// The checksum covers the datagram before escaping and goes in high byte first. Its two bytes are
// then escaped with the rest, since they may be '#' too.
Bytes DataFrame(const Bytes &datagram)
{
    Bytes c = datagram;
    RTS_UI16 crc = Crc(datagram);
    c.push_back(static_cast<RTS_UI8>(crc >> 8));
    c.push_back(static_cast<RTS_UI8>(crc & 0xFF));
    return Frame('<', '>', c);
}

// Here the checksum also covers the leading 1 and the code, not just the data.
Bytes HalfDuplexFrame(RTS_UI8 code, const Bytes &data)
{
    Bytes c;
    c.reserve(data.size() + 4);
    c.push_back(1);
    c.push_back(code);
    for (RTS_UI8 b : data)
        c.push_back(b);
    RTS_UI16 crc = Crc(c);
    c.push_back(static_cast<RTS_UI8>(crc >> 8));
    c.push_back(static_cast<RTS_UI8>(crc & 0xFF));
    return Frame('T', 't', c);
}

void ComTest::SetUp()
{
    rtstest::StartFakeClock();
    tmp_ = std::make_unique<TempDir>("comtest");
    // The trailing slash is cut because the paths below append "/gw", "/peer" and "/Gateway.cfg".
    dir = tmp_->Path("");
    if (!dir.empty() && dir.back() == '/')
        dir.pop_back();
}

// The driver stops while its terminal still exists. The directory goes last because it holds the
// links and the settings file.
void ComTest::TearDown()
{
    Stop();
    StopSocat();
    rtstest::StopFakeClock();
    tmp_.reset();
}

void ComTest::StartSocat()
{
    std::string a = "pty,raw,echo=0,link=" + dir + "/gw";
    std::string b = "pty,raw,echo=0,link=" + dir + "/peer";
    char *argv[] = {const_cast<char *>("socat"), const_cast<char *>(a.c_str()), const_cast<char *>(b.c_str()), nullptr};
    ASSERT_EQ(posix_spawnp(&socat_, "socat", nullptr, nullptr, argv, environ), 0);
    // The links appear some time after the spawn, so this waits up to 500 times 10 ms, five
    // seconds, for both.
    for (int i = 0; i < 500 && (access((dir + "/gw").c_str(), F_OK) != 0 || access((dir + "/peer").c_str(), F_OK) != 0); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(access((dir + "/peer").c_str(), F_OK), 0) << "socat did not create the pair";
    // Non-blocking, so that a read without data returns at once and the helpers can pump the
    // driver in between.
    peer_ = open((dir + "/peer").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(peer_, 0);
}

void ComTest::StopSocat()
{
    if (peer_ >= 0)
        close(peer_);
    peer_ = -1;
    if (socat_ > 0) {
        kill(socat_, SIGTERM);
        // Collects the ended child, which would otherwise stay as a zombie.
        waitpid(socat_, nullptr, 0);
    }
    socat_ = -1;
}

void ComTest::Start(const std::string &comSettings)
{
    StartSocat();
    std::ofstream(dir + "/Gateway.cfg") << "[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.MaxEntries=5000\nLogger.0.Filter=0x7FFFFFFF\n"
                                       << "\n[SysCom]\nLinux.Devicefile.1=" << dir << "/gw\n"
                                       << "\n[CmpBlkDrvCom]\n" << comSettings << "\n";
    static const std::vector<STATIC_COMPONENT_ROW> table = rtstest::RouterRuntimeTable(
        {{"SysCom", SysCom__Entry, 1}, {"SysTask", SysTask__Entry, 1}}, {});
    // Taken with socat already running. TearDown calls Stop before StopSocat, so the pair is
    // present at both ends of the comparison.
    start_.Take();
    // Set before the manager starts, so Stop still cleans up when one of the assertions below
    // fails.
    started_ = true;
    ASSERT_EQ(ERR_OK, CMInit3((dir + "/Gateway.cfg").c_str(), table.data(), 0));
    /* The driver outside the manager's table: its hooks run here, its steps in the test. */
    ASSERT_EQ(ERR_OK, CmpBlkDrvCom__HookFunction(CH_INIT, 0, 0));
    ASSERT_EQ(ERR_OK, CmpBlkDrvCom__HookFunction(CH_INIT2, 0, 0));
    ASSERT_EQ(ERR_OK, CmpBlkDrvCom__HookFunction(CH_INIT3, 0, 0));
}

void ComTest::Stop()
{
    if (!started_)
        return;
    // Cleared first, so the Stop from TearDown does nothing after a test has already stopped the
    // system.
    started_ = false;
    CmpBlkDrvCom__HookFunction(CH_EXIT_COMM, 0, 0);
    CmpBlkDrvCom__HookFunction(CH_EXIT3, 0, 0);
    CMExit();
    start_.ExpectEverythingBack();
}

void ComTest::PeerWrite(const Bytes &b)
{
    // A non-blocking write may take only part of the bytes or none, so the rest is tried again
    // after 1 ms, up to 1000 rounds.
    size_t done = 0;
    for (int i = 0; i < 1000 && done < b.size(); i++) {
        ssize_t n = write(peer_, b.data() + done, b.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(done, b.size());
}

void ComTest::Pump(int rounds, RTS_UI32 stepMs)
{
    for (int i = 0; i < rounds; i++) {
        ComReceiveStep();
        ComPortMachine();
        ComSendStep();
        CmpRouter__HookFunction(CH_COMM_CYCLE, 0, 0);
        AdvanceMs(stepMs);
        // Real time, unlike the step above: socat is a separate process and needs it to carry the
        // bytes across.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
}

bool ComTest::PumpUntil(const std::function<bool()> &pred, RTS_UI32 stepMs)
{
    // Waiting also moves the fake clock: all 4000 rounds with stepMs 1 are four seconds for the
    // driver, enough to set off its shorter time-outs.
    for (int i = 0; i < 4000; i++) {
        if (pred())
            return true;
        Pump(1, stepMs);
    }
    return pred();
}

Bytes ComTest::PeerRead(size_t n, RTS_UI32 stepMs)
{
    Bytes got;
    for (int i = 0; i < 4000 && got.size() < n; i++) {
        RTS_UI8 buf[1100];
        // Never asks for more than is still missing, so later bytes stay in the terminal for the
        // next read.
        ssize_t k = read(peer_, buf, std::min(sizeof(buf), n - got.size()));
        if (k > 0) {
            got.insert(got.end(), buf, buf + k);
            continue;
        }
        Pump(1, stepMs);
    }
    return got;
}

bool ComTest::PeerSees(const Bytes &frame, RTS_UI32 stepMs)
{
    Bytes got;
    for (int i = 0; i < 4000; i++) {
        RTS_UI8 b;
        // Reads single bytes and compares the tail after each one, so whatever follows the frame
        // stays unread.
        ssize_t k = read(peer_, &b, 1);
        if (k == 1) {
            got.push_back(b);
            if (got.size() >= frame.size() && std::equal(frame.begin(), frame.end(), got.end() - static_cast<long>(frame.size())))
                return true;
            continue;
        }
        Pump(1, stepMs);
    }
    ADD_FAILURE() << "peer read " << ToHex(got);
    return false;
}

Bytes ComTest::ReadPeerAll()
{
    // Gives bytes already on their way time to arrive. The driver is not pumped here, so it sends
    // nothing new.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Bytes got;
    RTS_UI8 buf[1100];
    for (ssize_t n; (n = read(peer_, buf, sizeof(buf))) > 0;)
        got.insert(got.end(), buf, buf + n);
    return got;
}

void ComTest::AdvanceMs(RTS_UI32 ms) { rtstest::AdvanceFakeMs(ms); }

bool ComTest::Logged(const std::string &text) const { return rtstest::LogHas(text); }

std::string ComTest::SettingsText() const
{
    std::ifstream f(dir + "/Gateway.cfg");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace comtest
