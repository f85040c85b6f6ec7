// The legacy channel manager: opens and shares drivers per device, keeps the channel rows and their
// per-channel values, and lives from the client library's CH_INIT2 to its CH_EXIT2.
#include "YOVAChannelManager.h"
#include "YOVASysDrv.h"

#include "CmpKelvorinth.h"
#include "CmpLog.h"
#include "ComponentIds.h"
#include "SysEvent.h"
#include "SysSem.h"

#include <atomic>
#include <new>
#include <utility>

namespace {

// Hands out channel numbers for drivers, shares one driver among the channels of a device, and
// keeps status values per channel. A channel number is an index into m_rows; each used row points
// to a driver owned by a slot of m_drivers. The manager lock guards both lists, and m_rowLock,
// taken inside it, guards adding, removing and looking up rows. GetDriver and SignalChannel take
// m_rowLock alone, so they need not wait for a long close. The C entry points fail while no
// manager exists, that is, before CH_INIT2 and after CH_EXIT2.
std::atomic<YOVAChannelManager *> s_pManager{nullptr};

/* The manager follows the client library's life: its listener is registered before any start. */
const bool s_bRegistered = (s_pManager = nullptr, CmpKelvorinthRegisterHook(YOVAChannelManagerHook), true);

constexpr CMPID kCmpId = CMPID_CmpKelvorinth;

} // namespace

YOVAChannelManager::YOVAChannelManager()
{
    (void)s_bRegistered;
    RTS_RESULT r;
    m_hLock = SysSemCreate(&r);
}

// The rows are taken out under m_rowLock first, so that SignalChannel finds no row and cannot set
// an event being deleted. The drivers follow, and the semaphore goes last.
YOVAChannelManager::~YOVAChannelManager()
{
    std::vector<YOVAChannelEntry> rows;
    {
        std::lock_guard<std::mutex> g(m_rowLock);
        rows.swap(m_rows);
    }
    for (YOVAChannelEntry &e : rows)
        if (e.hEvent != RTS_INVALID_HANDLE)
            SysEventDelete(e.hEvent);
    for (Slot &s : m_drivers)
        if (s.pDriver != nullptr)
            YOVADestroyDriver(s.pDriver);
    m_drivers.clear();
    if (m_hLock != RTS_INVALID_HANDLE)
        SysSemDelete(m_hLock);
}

void YOVAChannelManager::Lock() const
{
    SysSemEnter(m_hLock);
}

void YOVAChannelManager::Unlock() const
{
    SysSemLeave(m_hLock);
}

// Writes to the logger given by the latest OpenChannel call. The cast to long matches the %ld in
// the formats.
void YOVAChannelManager::Log(const char *pszFormat, RTS_I64 value)
{
    LogAdd(m_hLogger, kCmpId, LOG_ERROR, 1, 0, pszFormat, static_cast<long>(value));
}

// Also called by OpenChannel and RemoveDriver with the lock already held, so the semaphore must
// let the same thread enter again.
RTS_UI64 YOVAChannelManager::DriversInUse() const
{
    Lock(); /* the list grows under the lock while other threads open channels */
    RTS_UI64 n = 0;
    for (const Slot &s : m_drivers)
        n += s.pDriver != nullptr ? 1 : 0;
    Unlock();
    return n;
}

// Builds the identity used to recognize a device that is still connecting. Serial devices have a
// port but no host. Copying the host can throw bad_alloc, which OpenChannel catches.
YOVAChannelManager::DeviceKey YOVAChannelManager::KeyOf(RTS_UI64 type, const YOVADeviceDesc *pDesc)
{
    DeviceKey k;
    k.type = type;
    const char *pszHost = nullptr;
    switch (type) {
    case YOVA_DRV_TCPIP_L2_ROUTE:
        k.port = pDesc->u.route.tcp.usPort;
        pszHost = pDesc->u.route.tcp.pszAddress;
        break;
    case YOVA_DRV_TCPIP_L4:
    case YOVA_DRV_TCPIP_L2:
        k.port = pDesc->u.tcp.usPort;
        pszHost = pDesc->u.tcp.pszAddress;
        break;
    case YOVA_DRV_RS232:
        k.port = pDesc->u.serial.iPort;
        break;
    default:
        break;
    }
    if (pszHost != nullptr)
        k.host = pszHost;
    return k;
}

// The caller must hold the manager lock. A negative port means the key names no device, so nothing
// is waited for.
bool YOVAChannelManager::OpeningSameDevice(const DeviceKey &device) const
{
    if (device.port < 0)
        return false;
    /* Another host behind the same port is another device: its open never waits for this one. */
    for (const Slot &s : m_drivers)
        if (s.pDriver != nullptr && s.bOpening && s.device == device)
            return true;
    return false;
}

// Returns the channel number, or a negative error. The first free row is reused, so numbers come
// back after a close: with rows 0 and 2 in use the next channel is 1. The caller holds the manager
// lock.
RTS_I64 YOVAChannelManager::AddRow(YOVADrvBase *pDriver)
{
    RTS_RESULT r;
    RTS_HANDLE hEvent = SysEventCreate(nullptr, &r);
    if (hEvent == RTS_INVALID_HANDLE)
        return YOVA_ERR_MEMORY;
    std::lock_guard<std::mutex> g(m_rowLock);
    size_t i = 0;
    while (i < m_rows.size() && m_rows[i].pDriver != nullptr)
        i++;
    if (i == m_rows.size()) {
        try {
            m_rows.emplace_back();
        } catch (const std::bad_alloc &) {
            // The event belongs to no row yet, so it must be deleted here or it would leak.
            SysEventDelete(hEvent);
            return YOVA_ERR_MEMORY;
        }
    }
    // Clears what an earlier channel with this number left behind, such as its last error and
    // progress.
    m_rows[i] = YOVAChannelEntry{};
    m_rows[i].pDriver = pDriver;
    m_rows[i].hEvent = hEvent;
    return static_cast<RTS_I64>(i);
}

void YOVAChannelManager::RemoveRow(RTS_I64 channel)
{
    std::lock_guard<std::mutex> g(m_rowLock);
    if (!Valid(channel))
        return;
    YOVAChannelEntry &e = m_rows[static_cast<size_t>(channel)];
    // Deleted under m_rowLock, which SignalChannel holds while it sets the event.
    if (e.hEvent != RTS_INVALID_HANDLE)
        SysEventDelete(e.hEvent);
    e = YOVAChannelEntry{};
    // A free row is blanked but not erased, because erasing it would renumber the channels behind
    // it. The list is given up only when no row is in use.
    for (const YOVAChannelEntry &x : m_rows)
        if (x.pDriver != nullptr)
            return;
    m_rows.clear();
    m_rows.shrink_to_fit();
}

// Needs the manager lock. Rows go before the driver, so that GetDriver cannot hand out a pointer
// to a destroyed driver.
void YOVAChannelManager::RemoveDriver(YOVADrvBase *pDriver)
{
    // The size is read again on each pass because RemoveRow may empty the whole list.
    for (size_t i = 0; i < m_rows.size(); i++)
        if (m_rows[i].pDriver == pDriver)
            RemoveRow(static_cast<RTS_I64>(i));
    for (Slot &s : m_drivers) {
        if (s.pDriver == pDriver) {
            YOVADestroyDriver(pDriver);
            s = Slot{};
        }
    }
    if (DriversInUse() == 0) {
        m_drivers.clear();
        m_drivers.shrink_to_fit();
    }
}

RTS_I64 YOVAChannelManager::OpenChannel(RTS_UI64 driverType, const YOVADeviceDesc *pDesc, RTS_I64, RTS_I64 maxLength, RTS_HANDLE hLogger)
{
    if (pDesc == nullptr)
        return YOVA_ERR_FAILED;
    m_hLogger = hLogger;
    m_bLoggerSet = hLogger == RTS_INVALID_HANDLE ? 0 : 1;
    DeviceKey device;
    // The key is built before the lock is taken, so an exception here cannot leave the lock held.
    try {
        device = KeyOf(driverType, pDesc);
    } catch (const std::bad_alloc &) {
        return YOVA_ERR_MEMORY;
    }
    Lock();
    /* A first open of the same device still connecting: wait until its link is up (or gone), then
       share it; never a second link to the device, never its open disturbed. */
    while (OpeningSameDevice(device)) {
        // The lock is released while sleeping; otherwise the thread that is connecting could not
        // come back to clear bOpening, and this loop would not end.
        Unlock();
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 5);
        Lock();
    }
    YOVADrvBase *pDriver = nullptr;
    for (const Slot &s : m_drivers) {
        // A driver still opening is being used without the manager lock, so it is not queried
        // here. It belongs to another device, since the same one was waited for above.
        if (s.pDriver == nullptr || s.bOpening)
            continue;
        // 0 means the driver can be shared; 1 on a connected driver refuses the open. The search
        // goes on after a match, so a later slot can still refuse.
        const RTS_I64 m = s.pDriver->MatchDevice(driverType, pDesc);
        if (m == 0) {
            pDriver = s.pDriver;
        } else if (m == 1 && s.pDriver->IsConnected()) {
            Unlock();
            return YOVA_ERR_FAILED;
        }
    }
    bool bCreated = false;
    if (pDriver == nullptr) {
        size_t slot = 0;
        while (slot < m_drivers.size() && m_drivers[slot].pDriver != nullptr)
            slot++;
        bool bRoom = true;
        if (slot == m_drivers.size()) {
            try {
                m_drivers.emplace_back();
            } catch (const std::bad_alloc &) {
                bRoom = false;
            }
        }
        if (bRoom)
            pDriver = YOVACreateDriver(driverType, pDesc, 0, hLogger);
        if (pDriver == nullptr) {
            // With no driver left, the slot just added is dropped again; otherwise it stays as a
            // free slot for the next open.
            if (DriversInUse() == 0)
                m_drivers.clear();
            Unlock();
            return YOVA_ERR_NO_DRIVER;
        }
        pDriver->SetBlockSize(0, maxLength);
        pDriver->SetLogHandle(hLogger);
        m_drivers[slot].pDriver = pDriver;
        // Tells the failure paths below whether the driver is theirs to destroy or is shared with
        // other channels.
        bCreated = true;
    }
    const RTS_I64 channel = AddRow(pDriver);
    if (channel < 0) {
        Log("YOVACLIENT: AddChannel failed, lChannel=%ld", channel);
        if (bCreated)
            RemoveDriver(pDriver);
        Unlock();
        return YOVA_ERR_FAILED;
    }
    // A shared driver whose link is already up needs no second Open.
    if (pDriver->IsConnected()) {
        Unlock();
        return channel;
    }
    // Marked before the lock is released, so that another open of this device finds the mark and
    // waits.
    for (Slot &s : m_drivers) {
        if (s.pDriver == pDriver) {
            s.bOpening = true;
            s.device = std::move(device);
        }
    }
    // Connecting may take long, so only the driver's own lock is held meanwhile, and channels of
    // other devices can be opened and used.
    Unlock();
    pDriver->Lock();
    const RTS_I64 r = pDriver->Open(pDesc);
    pDriver->Unlock();
    Lock();
    // The slot is looked up again because m_drivers may have grown during the open, which moves
    // its elements.
    for (Slot &s : m_drivers)
        if (s.pDriver == pDriver)
            s.bOpening = false;
    if (r < 0) {
        Log("YOVACLIENT: pDriver->Open failed, lResult=%ld", r);
        if (pDriver->IsConnected())
            pDriver->Close();
        // Removes just this channel's row. An existing driver stays for its other channels; one
        // created by this call is destroyed below.
        RemoveRow(channel);
        if (bCreated)
            RemoveDriver(pDriver);
        Unlock();
        return YOVA_ERR_FAILED;
    }
    Unlock();
    return channel;
}

RTS_I64 YOVAChannelManager::CloseChannel(RTS_I64 channel)
{
    Lock();
    YOVADrvBase *pDriver = GetDriver(channel);
    if (pDriver == nullptr) {
        Unlock();
        return YOVA_ERR_FAILED;
    }
    // Counts the channels on this driver, and only the last one closes the link. With two
    // channels, the first close removes its row and returns 0, and the second also closes and
    // destroys the driver.
    RTS_UI64 carriers = 0;
    for (const YOVAChannelEntry &e : m_rows)
        carriers += e.pDriver == pDriver ? 1 : 0;
    RTS_I64 r = 0;
    if (carriers == 1) {
        // A link already down gives YOVA_ERR_FAILED, yet the row and the driver are still removed.
        r = pDriver->IsConnected() ? pDriver->Close() : YOVA_ERR_FAILED;
        RemoveRow(channel);
        RemoveDriver(pDriver);
    } else {
        RemoveRow(channel);
    }
    Unlock();
    return r;
}

// Null for an invalid or free channel. The manager keeps ownership: the pointer ends with the
// driver's last channel.
YOVADrvBase *YOVAChannelManager::GetDriver(RTS_I64 channel)
{
    std::lock_guard<std::mutex> g(m_rowLock);
    return Valid(channel) ? m_rows[static_cast<size_t>(channel)].pDriver : nullptr;
}

// Does nothing when flag is not 0. Setting the event under m_rowLock keeps RemoveRow from deleting
// it in between.
void YOVAChannelManager::SignalChannel(RTS_I64 channel, RTS_I64 flag)
{
    std::lock_guard<std::mutex> g(m_rowLock);
    if (flag == 0 && Valid(channel) && m_rows[static_cast<size_t>(channel)].pDriver != nullptr)
        SysEventSet(m_rows[static_cast<size_t>(channel)].hEvent);
}

/* Every per-channel value is read and written under the manager's lock. */
#define YOVA_ROW_OP(body)                                                                                              \
    Lock();                                                                                                            \
    if (!Valid(channel)) {                                                                                             \
        Unlock();                                                                                                      \
        return YOVA_ERR_CHANNEL;                                                                                       \
    }                                                                                                                  \
    YOVAChannelEntry &e = m_rows[static_cast<size_t>(channel)];                                                        \
    RTS_I64 result = 0;                                                                                                \
    body;                                                                                                              \
    Unlock();                                                                                                          \
    return result

RTS_I64 YOVAChannelManager::SetTargetInfo(RTS_I64 channel, RTS_UI16 type, RTS_UI16 version)
{
    // YOVA_ROW_OP supplies e and result to its body. The body must not return, or the lock would
    // stay held. Type takes the low 16 bits and version the next 16: type 2 and version 3 give
    // 0x00030002.
    YOVA_ROW_OP(e.ulTargetInfo = static_cast<RTS_UI64>(type) | (static_cast<RTS_UI64>(version) << 16));
}

RTS_I64 YOVAChannelManager::GetTargetInfo(RTS_I64 channel, RTS_UI16 *pType, RTS_UI16 *pVersion)
{
    YOVA_ROW_OP(if (pType != nullptr) *pType = static_cast<RTS_UI16>(e.ulTargetInfo & 0xFFFFu);
                if (pVersion != nullptr) *pVersion = static_cast<RTS_UI16>((e.ulTargetInfo >> 16) & 0xFFFFu));
}

RTS_I64 YOVAChannelManager::SetChannelError(RTS_I64 channel, RTS_I64 code)
{
    YOVA_ROW_OP(e.lastError = code);
}

RTS_I64 YOVAChannelManager::GetChannelError(RTS_I64 channel, RTS_I64 *pCode)
{
    YOVA_ROW_OP(if (pCode != nullptr) *pCode = e.lastError);
}

// Done and value are reset so that a new run does not start with the numbers of the previous one.
RTS_I64 YOVAChannelManager::StartProgress(RTS_I64 channel, RTS_UI64 total)
{
    YOVA_ROW_OP(e.bBusy = 1; e.progressTotal = total; e.progressDone = 0; e.progressValue = 0);
}

RTS_I64 YOVAChannelManager::EndProgress(RTS_I64 channel)
{
    // Only the busy mark is cleared. The counts stay, so GetProgress can still tell a completed
    // run from one that stopped early.
    YOVA_ROW_OP(e.bBusy = 0);
}

RTS_I64 YOVAChannelManager::IsProgressBusy(RTS_I64 channel)
{
    YOVA_ROW_OP(result = e.bBusy);
}

RTS_I64 YOVAChannelManager::SetProgressDone(RTS_I64 channel, RTS_UI64 done)
{
    YOVA_ROW_OP(e.progressDone = done);
}

RTS_I64 YOVAChannelManager::SetProgressValue(RTS_I64 channel, RTS_UI64 value)
{
    YOVA_ROW_OP(e.progressValue = value);
}

RTS_I64 YOVAChannelManager::GetProgressValue(RTS_I64 channel, RTS_UI64 *pValue)
{
    YOVA_ROW_OP(if (pValue == nullptr) result = YOVA_ERR_FAILED; else *pValue = e.progressValue);
}

RTS_I64 YOVAChannelManager::GetProgress(RTS_I64 channel, RTS_UI64 *pPercent, RTS_UI64 *pTotal)
{
    // A total of 0 is answered with 0 percent and result 0, even while busy, which avoids dividing
    // by zero.
    YOVA_ROW_OP(if (pPercent == nullptr) { result = YOVA_ERR_FAILED; } else if (e.progressTotal == 0) {
        *pPercent = 0;
        if (pTotal != nullptr)
            *pTotal = 0;
    } else {
        *pPercent = e.progressDone * 100 / e.progressTotal;
        if (pTotal != nullptr)
            *pTotal = e.progressTotal;
        // 1 means running, 2 ended at 100 percent, 3 ended below or above it. Percentages are cut:
        // 199 of 200 gives 99, so once ended it yields 3.
        result = e.bBusy ? 1 : (*pPercent == 100 ? 2 : 3);
    });
}

#undef YOVA_ROW_OP

extern "C" {

YOVAChannelManager *YOVAGetChannelManager(void)
{
    return s_pManager.load();
}

RTS_I64 YOVAClientOpenChannel(RTS_UI64 driverType, const YOVADeviceDesc *pDesc, RTS_I64 reserved, RTS_I64 maxLength, RTS_HANDLE hLogger)
{
    YOVAChannelManager *m = s_pManager.load();
    return m == nullptr ? YOVA_ERR_FAILED : m->OpenChannel(driverType, pDesc, reserved, maxLength, hLogger);
}

RTS_I64 YOVAClientCloseChannel(RTS_I64 channel)
{
    YOVAChannelManager *m = s_pManager.load();
    return m == nullptr ? YOVA_ERR_FAILED : m->CloseChannel(channel);
}

YOVADrvBase *YOVAChannelTableGetDriver(RTS_I64 channel)
{
    YOVAChannelManager *m = s_pManager.load();
    return m == nullptr ? nullptr : m->GetDriver(channel);
}

RTS_RESULT YOVAChannelManagerHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    if (ulHook == CH_INIT2) {
        // A repeated CH_INIT2 keeps the manager and its open channels. If memory runs out the
        // pointer stays null, and the entry points report failure.
        if (s_pManager.load() == nullptr)
            s_pManager = new (std::nothrow) YOVAChannelManager();
    } else if (ulHook == CH_EXIT2) {
        // The pointer is cleared before the delete, so calls that start from then on find no
        // manager. Without a manager this deletes null, which has no effect.
        delete s_pManager.exchange(nullptr);
    }
    return 0;
}

} // extern "C"

void YOVASignalChannel(RTS_I64 channel, RTS_I64 flag)
{
    if (YOVAChannelManager *m = s_pManager.load())
        m->SignalChannel(channel, flag);
}
