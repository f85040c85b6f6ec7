// Commands of the SocketCAN driver: opening sockets, bit rates, sending (direct or through a send
// thread), the receive thread, stopping a net and restarting a bus.
#include "SocketCanInternal.h"
#include "ComponentIds.h"
#include "CmpLog.h"
#include "LogClasses.h"
#include "SysProcess.h"
#include "SysTask.h"
#include "ComponentFrame.h"
#include "SysTime.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace socketcan {

Settings g_set;
Interface g_if[SOCKETCAN_MAX_INTERFACES];
// Interface index of each net, -1 for none. Twelve values are listed; with a larger CL2_MAX_NETS
// the remaining entries would start at 0, which names the first interface, until
// Socket_CanMiniDriver_Setup resets them all.
RTS_I32 g_netToIf[CL2_MAX_NETS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
// Set by CMD_Send after a failed direct send and consumed by the communication cycle hook.
std::atomic<bool> g_retry[CL2_MAX_NETS];
// Ends the loops of the receive thread and of all send threads. UnregisterAll sets it, CMD_Init
// clears it.
std::atomic<bool> g_stop{false};
PF_IEC_TASK_GET_CURRENT g_pfIecTaskGetCurrent = nullptr;
PF_IEC_TASK_DISABLE_WATCHDOG g_pfIecTaskDisableWatchdog = nullptr;

namespace {

constexpr int kAfCan = 29;
constexpr int kSockRaw = 3;
constexpr int kCanRaw = 1;
constexpr int kSolCanRaw = 101;
constexpr int kOptErrFilter = 2;
constexpr int kOptLoopback = 3;
constexpr int kOptRecvOwn = 4;
constexpr int kOptRxqOvfl = 40; /* SO_RXQ_OVFL of level SOL_SOCKET */
constexpr RTS_UI32 kTaskPriority = 31;
// Longer than the 200 ms the receive thread may wait in select before it looks at its exit flags.
constexpr RTS_I32 kRxExitTimeoutMs = 1000;
// The pauses between the 31 tries of one message add up to 30 x 200 µs = 6 ms, so they use little
// of this time.
constexpr RTS_I32 kTxExitTimeoutMs = 2000;

RTS_HANDLE g_hRx = nullptr; /* the receive task, none while no net runs */
std::atomic<bool> g_rxExit{false};
std::mutex g_rxLock; /* start and stop of the receive thread */

// Turns a net number into an index into g_if. A number out of range gives -1, like a net without
// an interface.
RTS_I32 IfOfNet(RTS_UI8 byNet) { return byNet < CL2_MAX_NETS ? g_netToIf[byNet] : -1; }

// Splits at spaces, treating several in a row as one. There is no quoting, so a word cannot
// contain a space: "sh  a.sh " gives "sh" and "a.sh".
std::vector<std::string> Words(const std::string &s)
{
    std::vector<std::string> w;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ')
            i++;
        const size_t j = s.find(' ', i);
        // After trailing spaces i stands at the end of the text, and no empty word may be added.
        if (i < s.size())
            w.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
        i = j == std::string::npos ? s.size() : j;
    }
    return w;
}

// Builds the text for log lines only. Programs are started from the separate words.
std::string Joined(const std::vector<std::string> &w)
{
    std::string s;
    for (const std::string &x : w)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

/* Runs a program with its words; the exit status, or -1 (result set) when it could not be run. */
RTS_I32 Run(const std::vector<std::string> &words, RTS_RESULT &r)
{
    // Holds pointers into the strings of words, which therefore must stay unchanged until the call
    // returns.
    std::vector<const char *> argv;
    for (const std::string &w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    // Set to failure beforehand, so a call that leaves r untouched is not taken for a success.
    r = ERR_FAILED;
    const RTS_I32 status = SysProcessExecuteArgv(argv.data(), &r);
    return r == ERR_OK ? status : -1;
}

// Number of passes the receive thread has begun. WaitRxPass uses it to know when an old descriptor
// is out of use.
std::atomic<RTS_UI64> g_rxPasses{0};

/* Waits until the receive thread has begun and ended a pass after the call (at most a second). */
void WaitRxPass()
{
    const RTS_UI64 start = g_rxPasses.load();
    // The count rises at the start of a pass, so two steps are needed. If it reads 7, pass 7 may
    // still use the old descriptor; 8 means that a pass without it has begun, and 9 that this pass
    // has ended too.
    for (int k = 0; k < 1000 && g_rxPasses.load() < start + 2; k++) {
        {
            // Without a receive thread the count would stand still, so there is nothing to wait
            // for. The lock is released before the sleep so that starting and stopping the thread
            // are not held up.
            std::lock_guard<std::mutex> g(g_rxLock);
            if (g_hRx == nullptr)
                return;
        }
        usleep(1000);
    }
}

/* Takes the socket out of the receive thread's set and closes it once the thread no longer reads it. */
void CloseFd(RTS_I32 i)
{
    // exchange hands the descriptor to one caller only, so it cannot be closed twice.
    const int fd = g_if[i].fd.exchange(-1);
    if (fd < 0)
        return;
    WaitRxPass();
    Calls().pfClose(fd);
}

bool AnyOpen()
{
    for (const Interface &x : g_if)
        if (x.fd.load() >= 0)
            return true;
    return false;
}

// A single thread serves all interfaces. Each pass collects the open sockets anew, waits for data
// and hands each frame read to OnReceived, so sockets opened or removed by the commands take
// effect with the next pass.
RTS_RESULT RxThread(TASK_BODY_PARAM *pParam)
{
    SysTaskEnter(pParam->hTask);
    Log(LOG_DEBUG, "RxThread: can RxThread running");
    while (!g_stop.load() && !g_rxExit.load() && !pParam->bExit) {
        // Must come before the descriptors are loaded. WaitRxPass relies on a pass counted after
        // its start not seeing a socket that was removed before.
        g_rxPasses++;
        fd_set set;
        FD_ZERO(&set);
        int maxFd = -1;
        for (const Interface &x : g_if) {
            const int fd = x.fd.load();
            // FD_SET is undefined for descriptors from FD_SETSIZE upwards.
            if (fd >= 0 && fd < FD_SETSIZE) {
                FD_SET(fd, &set);
                maxFd = fd > maxFd ? fd : maxFd;
            }
        }
        // No socket is open, for instance between the opening of two nets, so the thread sleeps 20
        // ms and looks again.
        if (maxFd < 0) {
            usleep(20000);
            continue;
        }
        // Set anew in each pass, because select on Linux changes the value. The limit also bounds
        // how long a new socket or an exit request goes unnoticed.
        struct timeval tv = {0, 200000};
        if (Calls().pfSelect(maxFd + 1, &set, &tv) <= 0)
            continue;
        for (RTS_I32 i = 0; i < SOCKETCAN_MAX_INTERFACES; i++) {
            Interface &x = g_if[i];
            // Loaded again, because the interface may have been disposed of while select waited. A
            // removed socket reads as -1 and is skipped.
            const int fd = x.fd.load();
            if (fd < 0 || fd >= FD_SETSIZE || !FD_ISSET(fd, &set) || x.pStatus == nullptr)
                continue;
            // One byte more than a frame, so a longer message shows up as a size above
            // CANFRAME_SIZE instead of looking like a complete frame.
            RTS_UI8 raw[CANFRAME_SIZE + 1];
            // The kernel reports a running total, so only the growth since the last read is added.
            // Starting from the stored value means that a read without a counter adds nothing. The
            // unsigned difference survives a wrap: from 4294967294 to 1 it is 3.
            unsigned int drops = x.ulKernelDrops;
            const ssize_t n = Calls().pfRead(fd, raw, sizeof(raw), &drops);
            if (drops != x.ulKernelDrops) {
                /* Frames the kernel could not queue for a full receive buffer are lost frames. */
                CL2StatusAdd(x.pStatus->ulLostCounter, static_cast<RTS_UI32>(drops - x.ulKernelDrops));
                x.ulKernelDrops = drops;
            }
            if (n < 0) {
                Log(LOG_DEBUG, "ERROR: RxThread: read(can%d):%s", i, strerror(errno));
                continue;
            }
            OnReceived(i, raw, static_cast<size_t>(n));
        }
    }
    Log(LOG_DEBUG, "RxThread: Can RxThread says bye ...");
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return ERR_OK;
}

/* One asynchronous write: up to 31 writes 200 µs apart while the socket reports ENOBUFS. */
bool WriteWithRetries(Interface &x, const RTS_UI8 (&f)[CANFRAME_SIZE], int &err)
{
    for (int k = 0; k < kMaxAsyncWrites; k++) {
        // Loaded for each try, so that removing the socket ends the retries instead of writing to
        // an old descriptor.
        const int fd = x.fd.load();
        if (fd < 0) {
            err = EBADF;
            return false;
        }
        if (k > 0)
            usleep(200);
        if (Calls().pfWrite(fd, f, sizeof(f)) == static_cast<ssize_t>(sizeof(f)))
            return true;
        err = errno;
        // Only a full transmit queue is worth waiting for. Any other error ends the attempt at
        // once.
        if (err != ENOBUFS)
            return false;
    }
    return false;
}

// Send thread of one interface, used when AsyncSend is set. It takes the message that CMD_Send put
// into pSlot, writes it and reports the outcome to the layer. A sent message goes back with the
// acknowledgement; a failed one is freed and acknowledged with null.
RTS_RESULT TxThread(TASK_BODY_PARAM *pParam)
{
    SysTaskEnter(pParam->hTask);
    // The parameter carries the interface index itself, not a pointer to it.
    Interface &x = g_if[reinterpret_cast<RTS_UINTPTR>(pParam->pParam)];
    for (;;) {
        CL2Message *m = nullptr;
        {
            std::unique_lock<std::mutex> g(x.txLock);
            // The condition is checked under txLock before and after each wait, so neither a
            // message stored early nor a spurious wakeup causes trouble.
            x.txWake.wait(g, [&] { return x.bTxExit || g_stop.load() || pParam->bExit || x.pSlot != nullptr; });
            // Exit comes before a waiting message: it is not sent any more but freed after the
            // loop.
            if (x.bTxExit || g_stop.load() || pParam->bExit)
                break;
            m = x.pSlot;
            // Emptied before the write, so CMD_Send can already accept the next message while this
            // one is being sent.
            x.pSlot = nullptr;
        }
        RTS_UI8 f[CANFRAME_SIZE];
        ToFrame(m, f);
        int err = 0;
        if (WriteWithRetries(x, f, err)) {
            m->ulTimeStamp = TimeStamp();
            CL2StatusAdd(x.pStatus->ulTxCounter, 1);
            CL2_MsgSendAcknIRQ(x.byNet, m);
            continue;
        }
        // When the value returned exceeds 127, the error counter restarts at 0 and the alarm
        // counter rises by one, so a lasting fault raises the alarm again and again.
        if (CL2StatusAdd(x.pStatus->ulTxErrCounter, 1) > 127) {
            CL2StatusSet(x.pStatus->ulTxErrCounter, 0);
            CL2StatusAdd(x.pStatus->sBusAlarm, 1);
        }
        CL2_MsgFree(x.byNet, m);
        CL2_MsgSendAcknIRQ(x.byNet, nullptr);
        Log(LOG_DEBUG, "ERROR: TxThread: dropped message: %s", strerror(err));
    }
    /* A message still in the slot goes back to the layer. */
    {
        std::lock_guard<std::mutex> g(x.txLock);
        if (x.pSlot != nullptr)
            CL2_MsgFree(x.byNet, x.pSlot);
        x.pSlot = nullptr;
    }
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return ERR_OK;
}

/* Creates a task of the group "System" and lets it run; none when it could not be made. */
RTS_HANDLE StartTask(const char *pszName, PF_TASK_BODY pfBody, void *pParam)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysTaskCreate2(pszName, "System", pfBody, pParam, kTaskPriority, 0, 0, nullptr, &r);
    if (!RtsHandleValid(h) || r != ERR_OK)
        return nullptr;
    // The new task runs only after the resume. If that fails, the task is removed, so the caller
    // gets either a running task or null.
    if (SysTaskResume(h) != ERR_OK) {
        SysTaskExit(h, 0);
        return nullptr;
    }
    return h;
}

/* Whether the bit-rate script may be run: executable, and written only by its owner. */
bool ScriptUsable(const std::string &path)
{
    if (access(path.c_str(), X_OK) != 0) {
        Log(LOG_DEBUG, "ERROR: setbaudrate: access(%s):%s", path.c_str(), strerror(errno));
        return false;
    }
    struct stat st;
    // A script whose mode cannot be read is refused like one that others may write. setbaudrate
    // then falls back to the ip commands.
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Log(LOG_ERROR, "ERROR: setbaudrate: %s may be written by group or others - not run", path.c_str());
        return false;
    }
    return true;
}

} // namespace

std::string IfName(RTS_I32 i) { return g_set.prefix + std::to_string(i); }

namespace {
/* The component's log filter record, taken at start and renewed when the settings change. */
std::mutex g_filterLock;
LOG_FILTER_RECORD g_filter{};
bool g_bFilter = false;
} // namespace

void RenewLogFilter()
{
    RTS_RESULT r = ERR_OK;
    // Fetched before the lock is taken, so threads that are logging wait only for the copy.
    const LOG_FILTER_RECORD f = LogGetFilter2(nullptr, CMPID_CmpSocketCanDrv, &r);
    std::lock_guard<std::mutex> g(g_filterLock);
    g_filter = f;
    g_bFilter = true;
}

void Log(RTS_UI32 ulClass, const char *pszFormat, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, pszFormat);
    // Cuts the text at 511 characters. It is later passed as an argument to "%s", so percent signs
    // in names or error texts are not interpreted again.
    vsnprintf(text, sizeof(text), pszFormat, ap);
    va_end(ap);
    LOG_FILTER_RECORD f;
    bool bFilter;
    {
        // Works on a copy, so the lock is not held while the log is written.
        std::lock_guard<std::mutex> g(g_filterLock);
        f = g_filter;
        bFilter = g_bFilter;
    }
    // Until RenewLogFilter has run once, the entry goes through LogAdd with the component's id.
    if (bFilter)
        LogAdd2(f, ulClass, ERR_OK, 0, "%s", text);
    else
        LogAdd(nullptr, CMPID_CmpSocketCanDrv, ulClass, ERR_OK, 0, "%s", text);
}

// Called for every net that starts, but only the first call creates the thread. The lock keeps two
// nets from creating one each.
bool StartRxThread()
{
    std::lock_guard<std::mutex> g(g_rxLock);
    if (g_hRx != nullptr)
        return true;
    // Still set from the last stop. The new thread would end at once if it were not cleared first.
    g_rxExit = false;
    g_hRx = StartTask("SocketRXThread", RxThread, nullptr);
    return g_hRx != nullptr;
}

// Holds g_rxLock until the task has ended or the time is over, so a start cannot overlap with the
// stop.
void StopRxThread()
{
    std::lock_guard<std::mutex> g(g_rxLock);
    g_rxExit = true;
    if (g_hRx != nullptr)
        SysTaskExit(g_hRx, kRxExitTimeoutMs);
    g_hRx = nullptr;
}

void StartTxThread(RTS_I32 i)
{
    Interface &x = g_if[i];
    {
        // Must happen before the thread starts, since a bTxExit left from the last stop would end
        // it immediately.
        std::lock_guard<std::mutex> g(x.txLock);
        x.pSlot = nullptr;
        x.bTxExit = false;
    }
    RTS_HANDLE h = StartTask("SocketTXThread", TxThread, reinterpret_cast<void *>(static_cast<RTS_UINTPTR>(i)));
    if (h == nullptr)
        Log(LOG_ERROR, "CMD_Init: failed to create SocketTXThread");
    // CMD_Send accepts messages only once hTx is set. If the thread could not be created it stays
    // null and every asynchronous send is refused.
    std::lock_guard<std::mutex> g(x.txLock);
    x.hTx = h;
}

void StopTxThread(RTS_I32 i)
{
    Interface &x = g_if[i];
    RTS_HANDLE h;
    {
        std::lock_guard<std::mutex> g(x.txLock);
        x.bTxExit = true;
        h = x.hTx;
        // From here on CMD_Send refuses new messages, so nothing is put into the slot after the
        // thread has emptied it.
        x.hTx = nullptr;
    }
    x.txWake.notify_all();
    // Called without txLock, which the thread itself needs to wake up and to empty its slot.
    if (h != nullptr)
        SysTaskExit(h, kTxExitTimeoutMs);
}

} // namespace socketcan

using namespace socketcan;

extern "C" {

// Opens, configures and binds the raw socket of interface i and returns 0 on success, also when it
// is already open. Setup uses it to probe, CMD_Init to start a net. On an error the new socket is
// closed and fd stays -1.
RTS_I32 openSocket(RTS_I32 i)
{
    if (i < 0 || i >= SOCKETCAN_MAX_INTERFACES)
        return -1;
    if (g_if[i].fd.load() >= 0) {
        Log(LOG_DEBUG, "ERROR: openSocket: s_fd[%d] is already opened", i);
        return 0;
    }
    const SocketCanCalls &c = Calls();
    const std::string name = IfName(i);
    const int fd = c.pfSocket(kAfCan, kSockRaw, kCanRaw);
    if (fd < 0) {
        Log(LOG_DEBUG, "ERROR: openSocket: Opening socket for reading (%s) failed: %s", name.c_str(), strerror(errno));
        return -1;
    }
    Log(LOG_DEBUG, "openSocket: Opened socket for reading (%s)", name.c_str());
    const int ifIndex = c.pfIfIndex(fd, name.c_str());
    if (ifIndex < 0) {
        Log(LOG_DEBUG, "ERROR: openSocket: ioctl(SIOCGIFINDEX): %s", strerror(errno));
        c.pfClose(fd);
        return -1;
    }
    struct Option {
        int opt;
        int value;
        const char *text;
    } opts[] = {{kOptErrFilter, g_set.iErrorMask, "ERROR: openSocket: setsockopt(CAN_RAW_ERR_FILTER): %s"},
                {kOptRecvOwn, g_set.iRecvOwn, "ERROR: openSocket: setsockopt(CAN_RAW_RECV_OWN_MSGS): %s"},
                {kOptLoopback, g_set.iLoopback, "ERROR: openTxSocket: setsockopt(CAN_RAW_LOOPBACK): %s"}};
    // A refused option is only logged, and the socket is used with the kernel's setting.
    for (const Option &o : opts)
        if (c.pfSetOption(fd, kSolCanRaw, o.opt, &o.value, sizeof(o.value)) != 0)
            Log(LOG_DEBUG, o.text, strerror(errno));
    /* Every read then carries the count of frames dropped for a full receive buffer. */
    const int on = 1;
    if (c.pfSetOption(fd, SOL_SOCKET, kOptRxqOvfl, &on, sizeof(on)) != 0)
        Log(LOG_DEBUG, "ERROR: openSocket: setsockopt(SO_RXQ_OVFL): %s", strerror(errno));
    if (c.pfBind(fd, ifIndex) != 0) {
        Log(LOG_DEBUG, "ERROR: openSocket: bind: %s", strerror(errno));
        c.pfClose(fd);
        return -1;
    }
    // In direct mode CMD_Send writes in the caller's task, which must not block. With AsyncSend
    // only the send thread writes, and it may wait.
    if (!g_set.bAsync)
        c.pfSetNonBlocking(fd);
    // A new socket counts its drops from 0. The old total has to go before fd is published,
    // because the receive thread may use the socket from that moment on.
    g_if[i].ulKernelDrops = 0;
    g_if[i].fd = fd;
    return 0;
}

// Sets the bit rate by running the configured script with interface name and rate as its last two
// arguments, or else three ip commands. Only a program that could not be run makes it fail; an
// exit status other than 0 is logged and the next command still runs.
RTS_I32 setbaudrate(RTS_I32 i, RTS_UI16 usBaud)
{
    const std::string name = IfName(i);
    const std::vector<std::string> scriptWords = Words(g_set.script);
    std::vector<std::vector<std::string>> runs;
    if (!scriptWords.empty() && ScriptUsable(scriptWords[0])) {
        std::vector<std::string> w = scriptWords;
        w.push_back(name);
        w.push_back(std::to_string(usBaud));
        runs.push_back(w);
    } else {
        Log(LOG_INFO, "ERROR: setbaudrate: cannot execute \"%s\" - using \"ip link\" command", g_set.script.c_str());
        // The link is taken down before its bit rate is changed and brought up afterwards. usBaud
        // is in kbit/s and ip expects bit/s, so 250 becomes "250000"; the script gets 250
        // unchanged.
        runs = {{"ip", "link", "set", name, "down"},
                {"ip", "link", "set", name, "type", "can", "bitrate", std::to_string(usBaud * 1000u)},
                {"ip", "link", "set", name, "up"}};
    }
    /* A command may take longer than the calling IEC task's watchdog allows. */
    if (g_set.bDisableWatchdog && g_pfIecTaskGetCurrent != nullptr && g_pfIecTaskDisableWatchdog != nullptr) {
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE hTask = g_pfIecTaskGetCurrent(&r);
        if (r == ERR_OK && hTask != nullptr && hTask != RTS_INVALID_HANDLE)
            g_pfIecTaskDisableWatchdog(hTask);
    }
    for (const std::vector<std::string> &w : runs) {
        const std::string text = Joined(w);
        Log(LOG_DEBUG, "setbaudrate: executing: \"%s\"", text.c_str());
        RTS_RESULT r = ERR_OK;
        const RTS_I32 status = Run(w, r);
        if (r != ERR_OK) {
            Log(LOG_ERROR, "ERROR: setbaudrate: error while executing \"setbaudrate\" - %s will not work!", name.c_str());
            return r != 0 ? static_cast<RTS_I32>(r) : 1;
        }
        if (status != 0)
            Log(LOG_ERROR, "ERROR: setbaudrate: \"%s\" exited with status %d", text.c_str(), static_cast<int>(status));
    }
    return 0;
}

// Starts a net: bit rate, socket, receive thread and, with AsyncSend, the send thread. Returns 0
// on success and 1 on failure, including a net that is already open.
RTS_UI16 CMD_Init(RTS_UI8 byNet, RTS_UI16 usBaud)
{
    const RTS_I32 i = IfOfNet(byNet);
    if (i < 0)
        return 1;
    Interface &x = g_if[i];
    if (x.pStatus != nullptr)
        *x.pStatus = CL2NetStatus{};
    if (x.fd.load() >= 0)
        return 1;
    // Done before the socket is opened, because the fallback commands take the link down and up.
    if (setbaudrate(i, usBaud) != 0) {
        Log(LOG_ERROR, "ERROR: CMD_Init: setting can baudrate failed - %s will not work", IfName(i).c_str());
        return 1;
    }
    if (openSocket(i) != 0)
        return 1;
    if (x.pStatus != nullptr)
        CL2StatusSet(x.pStatus->byBusState, 1);
    // UnregisterAll may have left this set, and the threads started below would end at once.
    g_stop = false;
    if (!StartRxThread()) {
        Log(LOG_ERROR, "CMD_Init: failed to create SocketRXThread");
        // Without this the next CMD_Init would find the socket open and refuse the net.
        CloseFd(i);
        return 1;
    }
    if (g_set.bAsync)
        StartTxThread(i);
    return 0;
}

// Returns 1 when the message was accepted and 0 when it was refused. With AsyncSend acceptance
// only means that it lies in the slot, and the send thread reports the result later; otherwise the
// frame has been written and acknowledged before the return.
RTS_UI8 CMD_Send(RTS_UI8 byNet, CL2Message *pMsg, RTS_UI8, RTS_I16 *psError)
{
    const RTS_I32 i = IfOfNet(byNet);
    if (i < 0)
        return 0;
    Interface &x = g_if[i];
    if (g_set.bAsync) {
        std::lock_guard<std::mutex> g(x.txLock);
        // The slot holds a single message, so a second one is refused until the thread has taken
        // the first.
        if (x.pSlot != nullptr || x.hTx == nullptr)
            return 0;
        x.pSlot = pMsg;
        x.txWake.notify_one();
        *psError = 0;
        return 1;
    }
    const int fd = x.fd.load();
    if (fd >= 0) {
        *psError = 0;
        if (pMsg == nullptr) {
            Log(LOG_DEBUG, "ERROR: CMD_Send: pBlock == 0 ");
        } else {
            RTS_UI8 f[CANFRAME_SIZE];
            ToFrame(pMsg, f);
            if (Calls().pfWrite(fd, f, sizeof(f)) == static_cast<ssize_t>(sizeof(f))) {
                pMsg->ulTimeStamp = TimeStamp();
                CL2StatusAdd(x.pStatus->ulTxCounter, 1);
                CL2_MsgSendAcknNoIRQ(byNet, pMsg);
                return 1;
            }
            Log(LOG_DEBUG, "ERROR: CMD_Send: write %s: %s", IfName(i).c_str(), strerror(errno));
        }
    }
    // The layer gets no acknowledgement from within this call. The mark makes the next
    // communication cycle send one without a message.
    g_retry[byNet] = true;
    return 0;
}

RTS_UI16 CMD_Dispose(RTS_UI8 byNet)
{
    Log(LOG_DEBUG, "CMD_Dispose(%d)", byNet);
    const RTS_I32 i = IfOfNet(byNet);
    if (i < 0)
        return 0;
    // The send thread ends before the socket is closed, so it is not left writing to a closed
    // descriptor.
    if (g_set.bAsync)
        StopTxThread(i);
    /* The socket leaves the receive thread's set first, and closes only when the thread no longer
       reads it: joined with the last interface, else after a pass that began without it. */
    const int fd = g_if[i].fd.exchange(-1);
    if (!AnyOpen())
        StopRxThread();
    else
        WaitRxPass();
    if (fd >= 0)
        Calls().pfClose(fd);
    return 0;
}

// Restarts the bus by running ResetCommand with the interface name added, or ip with "restart" if
// no command is set. It returns 0 in every case; success shows only in the status record.
RTS_UI16 CMD_ResetAlarm(RTS_UI8 byNet)
{
    const RTS_I32 i = IfOfNet(byNet);
    if (i < 0)
        return 0;
    Interface &x = g_if[i];
    const RTS_UI32 now = SysTimeGetMs();
    // At most one restart per second and interface. The unsigned difference also holds when the
    // clock wraps: from 4294967000 to 200 it is 496 ms, still too early. bRestarted lets the first
    // call through, when no earlier time exists.
    if (x.bRestarted && now - x.ulLastRestart < 1000)
        return 0;
    x.bRestarted = true;
    // Noted before the command runs, so failed attempts count towards the limit as well.
    x.ulLastRestart = now;
    std::vector<std::string> w = Words(g_set.reset);
    if (w.empty())
        w = {"ip", "link", "set", IfName(i), "type", "can", "restart"};
    else
        w.push_back(IfName(i));
    const std::string text = Joined(w);
    Log(LOG_DEBUG, "CMD_ResetAlarm: %s", text.c_str());
    RTS_RESULT r = ERR_OK;
    const RTS_I32 status = Run(w, r);
    if (r != ERR_OK || status != 0) {
        /* The bus state stays as it was; the next alarm reset after a second tries again. */
        Log(LOG_ERROR, "ResetBusAlarm: calling \"%s\" returned error", text.c_str());
        return 0;
    }
    if (x.pStatus != nullptr) {
        *x.pStatus = CL2NetStatus{};
        CL2StatusSet(x.pStatus->byBusState, 2);
    }
    return 0;
}

} // extern "C"
