// The legacy channel manager: channel numbers mapped onto drivers, one driver per physical link
// shared by every channel to the same device, and per-channel target info, last error and progress.
#pragma once

#include "YOVADrvBase.h"

#include <mutex>
#include <string>
#include <vector>

struct YOVAChannelEntry {
    YOVADrvBase *pDriver = nullptr; /* none marks a free row */
    RTS_HANDLE hEvent = RTS_INVALID_HANDLE;
    RTS_UI64 ulTargetInfo = 0; /* hardware type | version << 16 */
    RTS_I64 lastError = 0;
    RTS_UI64 progressDone = 0;
    RTS_UI64 progressTotal = 0;
    RTS_UI64 progressValue = 0;
    RTS_UI8 bBusy = 0;
};

class YOVAChannelManager {
public:
    YOVAChannelManager();
    ~YOVAChannelManager();
    YOVAChannelManager(const YOVAChannelManager &) = delete;
    YOVAChannelManager &operator=(const YOVAChannelManager &) = delete;

    RTS_I64 OpenChannel(RTS_UI64 driverType, const YOVADeviceDesc *pDesc, RTS_I64 reserved, RTS_I64 maxLength, RTS_HANDLE hLogger);
    RTS_I64 CloseChannel(RTS_I64 channel);
    YOVADrvBase *GetDriver(RTS_I64 channel);
    void SignalChannel(RTS_I64 channel, RTS_I64 flag);
    RTS_I64 SetTargetInfo(RTS_I64 channel, RTS_UI16 type, RTS_UI16 version);
    RTS_I64 GetTargetInfo(RTS_I64 channel, RTS_UI16 *pType, RTS_UI16 *pVersion);
    RTS_I64 SetChannelError(RTS_I64 channel, RTS_I64 code);
    RTS_I64 GetChannelError(RTS_I64 channel, RTS_I64 *pCode);
    RTS_I64 StartProgress(RTS_I64 channel, RTS_UI64 total);
    RTS_I64 EndProgress(RTS_I64 channel);
    RTS_I64 IsProgressBusy(RTS_I64 channel);
    RTS_I64 SetProgressDone(RTS_I64 channel, RTS_UI64 done);
    RTS_I64 SetProgressValue(RTS_I64 channel, RTS_UI64 value);
    RTS_I64 GetProgressValue(RTS_I64 channel, RTS_UI64 *pValue);
    RTS_I64 GetProgress(RTS_I64 channel, RTS_UI64 *pPercent, RTS_UI64 *pTotal);

    RTS_UI64 ChannelCount() const { return m_rows.size(); }
    RTS_UI64 DriverCount() const { return m_drivers.size(); }
    /* Slots holding a driver. */
    RTS_UI64 DriversInUse() const;

private:
    /* The device an open is for: driver type, port and, for the network types, the host as given. */
    struct DeviceKey {
        RTS_UI64 type = 0;
        RTS_I64 port = -1;
        std::string host;
        bool operator==(const DeviceKey &o) const { return type == o.type && port == o.port && host == o.host; }
    };
    /* A driver slot; while its first open runs, the device key of that open. */
    struct Slot {
        YOVADrvBase *pDriver = nullptr;
        bool bOpening = false;
        DeviceKey device;
    };

    void Lock() const;
    void Unlock() const;
    bool Valid(RTS_I64 channel) const { return channel >= 0 && static_cast<RTS_UI64>(channel) < m_rows.size(); }
    RTS_I64 AddRow(YOVADrvBase *pDriver);
    void RemoveRow(RTS_I64 channel);
    void RemoveDriver(YOVADrvBase *pDriver);
    bool OpeningSameDevice(const DeviceKey &device) const;
    static DeviceKey KeyOf(RTS_UI64 type, const YOVADeviceDesc *pDesc);
    void Log(const char *pszFormat, RTS_I64 value);

    std::vector<YOVAChannelEntry> m_rows;
    std::vector<Slot> m_drivers;
    RTS_HANDLE m_hLogger = RTS_INVALID_HANDLE;
    RTS_UI32 m_bLoggerSet = 0;
    RTS_HANDLE m_hLock = RTS_INVALID_HANDLE;
    /* Guards the rows against the readers that run without the manager's lock (the driver look-up
       of the API and the signal of CommThread, which must not wait for a close that waits for it). */
    mutable std::mutex m_rowLock;
};

extern "C" {
/* The process's manager, or null outside CH_INIT2 .. CH_EXIT2 of the client library. */
YOVAChannelManager *YOVAGetChannelManager(void);
RTS_I64 YOVAClientOpenChannel(RTS_UI64 driverType, const YOVADeviceDesc *pDesc, RTS_I64 reserved, RTS_I64 maxLength, RTS_HANDLE hLogger);
RTS_I64 YOVAClientCloseChannel(RTS_I64 channel);
YOVADrvBase *YOVAChannelTableGetDriver(RTS_I64 channel);
/* The listener of the client library's hooks: CH_INIT2 creates the manager, CH_EXIT2 destroys it. */
RTS_RESULT YOVAChannelManagerHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
}
