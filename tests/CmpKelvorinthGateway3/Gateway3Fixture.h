// What the tests of the V3 gateway connection share: the running system of the gateway client
// tests, a controller configuration with its gateway connection, and the scan records the
// connection reported.
#pragma once

#include "../CmpGwClient/GwClientFixture.h"
#include "../CmpKelvorinthV3/V3FakeController.h"
#include "../support/BackToStart.h"
#include "CmpLog.h"
#include "PlcFoundInfo.h"
#include "LogClasses.h"
#include "PLCComGateway3.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace gw3test {

/* Every test of the program, fixture and gateway process included, ends where it started. */
[[maybe_unused]] inline const bool g_everyTestChecked = support::CheckEveryTest();

inline std::string Narrow(const RTS_WCHAR *p)
{
    std::string s;
    while (p != nullptr && *p != 0)
        s += static_cast<char>(*p++);
    return s;
}

/* One scan record as the connection handed it over. */
struct ScanSeen {
    RTS_I64 lStatus = 0;
    RTS_UI32 ulEnded = 0;
    std::string address, parent, node, device, vendor, serial;
    RTS_UI32 ulTargetId = 0, ulGatewayVersion = 0;
};

class Gateway3Test : public gwctest::GwClientTest {
protected:
    void SetUp() override
    {
        GwClientTest::SetUp();
        cfg_.pszName = name_;
        cfg_.ulTimeout = 5000;
        cfg_.ulNumTries = 3;
        cfg_.ulBufferSize = 0x10000;
        cfg_.bLogToFile = 1;
        cfg_.ulLogFilter = LOG_ALL;
        std::lock_guard<std::mutex> g(s_lock);
        s_scans.clear();
    }

    /* A connection of the configuration: with bGwc a gateway connection of that driver name,
       address and port. */
    std::unique_ptr<CPLCComGateway3> Make(bool bGwc, const char *pszDevice, const char *pszAddress, RTS_UI16 usPort,
                                          v3test::Device &dev)
    {
        device_ = pszDevice != nullptr ? pszDevice : "";
        address_ = pszAddress != nullptr ? pszAddress : "";
        gwc_ = {};
        gwc_.pszDeviceName = pszDevice != nullptr ? device_.data() : nullptr;
        gwc_.pszAddress = pszAddress != nullptr ? address_.data() : nullptr;
        gwc_.ulPort = usPort;
        cfg_.gwc = bGwc ? &gwc_ : nullptr;
        RTS_RESULT r = ERR_OK;
        return std::make_unique<CPLCComGateway3>(&cfg_, dev.Desc(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 LogOpen(LOG_STD_LOGGER_NAME, &r));
    }

    /* The handler's found-node callback as the connection calls it. */
    static void Found(void *, void *pInfo)
    {
        const auto *p = static_cast<const PlcFoundInfo *>(pInfo);
        ScanSeen s;
        s.lStatus = p->lResult;
        s.ulEnded = p->ulLastFlag;
        s.address = p->pszNodeAddress != nullptr ? p->pszNodeAddress : "";
        s.parent = p->pszParentAddress != nullptr ? p->pszParentAddress : "";
        s.node = Narrow(p->pwszNodeName);
        s.device = Narrow(p->pwszDeviceName);
        s.vendor = Narrow(p->pwszVendorName);
        s.serial = p->pbySerialNumber != nullptr ? reinterpret_cast<const char *>(p->pbySerialNumber) : "";
        s.ulTargetId = p->ulTargetId;
        s.ulGatewayVersion = p->ulGatewayVersion;
        std::lock_guard<std::mutex> g(s_lock);
        s_scans.push_back(s);
    }
    static std::vector<ScanSeen> Scans()
    {
        std::lock_guard<std::mutex> g(s_lock);
        return s_scans;
    }
    static bool ScanEnded()
    {
        std::lock_guard<std::mutex> g(s_lock);
        return !s_scans.empty() && s_scans.back().ulEnded != 0;
    }

    PlcConfig cfg_{};
    GatewayConnection gwc_{};
    std::string device_, address_;
    char name_[8] = "plcB";

private:
    static inline std::mutex s_lock;
    static inline std::vector<ScanSeen> s_scans;
};

} // namespace gw3test
