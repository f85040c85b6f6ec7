// The service selector: which family serves the symbol and variable-list operations, and the
// byte swap of monitoring values by type code.
#include "V3Fixture.h"
#include "PLCComBase3Selector.h"

#include <gtest/gtest.h>

namespace v3test {
namespace {

/* A selector whose monitoring twins only record that they were asked. */
class RecordingSelector : public CPLCComBase3Selector {
public:
    RecordingSelector(const PlcConfig *c, const PlcDeviceDesc *d, RTS_HANDLE h)
        : CPLCComBase3Selector(c, d, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, h)
    {
    }
    // Fails every request at once, so an operation that is not routed to a twin ends here without
    // a controller.
    long SendService3(RTS_UI8 *, RTS_UI32, PlcReply3 *, RTS_I32) override { return PLCCOM_FAILED; }
    long MONIGetSymbols(SymbolEntry **, RTS_UI64 *) override { return Note("GetSymbols", 71); }
    long MONILoadSymbols() override { return Note("LoadSymbols", 72); }
    long MONICheckProjectIds() override { return Note("CheckProjectIds", 73); }
    long MONISendVarList(void *, RTS_HANDLE, RTS_HANDLE, RTS_I32 *, RTS_I32, RTS_UI64 *) override
    {
        return Note("SendVarList", 0);
    }
    long MONIGetVarListValues(void *, VarValue ***, RTS_UI64 *pulCount) override
    {
        *pulCount = 0;
        return Note("GetVarListValues", 0);
    }
    long MONIWriteVars(const char **, RTS_UI64, const void *const *, const RTS_UI64 *) override
    {
        return Note("WriteVars", 74);
    }
    // Keeps the names in call order and hands back the caller's number. The distinct numbers 71 to
    // 74 let a test see which twin answered and that its result reached the caller unchanged.
    long Note(const char *what, long r)
    {
        calls.push_back(what);
        return r;
    }
    std::vector<std::string> calls;
};

class Selector : public V3Test {};

TEST_F(Selector, MonitoringSwitchRoutesTheSwitchedOperationsOnly)
{
    device_.Set("UseMonitoringServices", "16#1");
    RecordingSelector s(&config_, device_.Desc(), TestLogger());
    ASSERT_TRUE(s.UsesMonitoringServices());
    SymbolEntry *p = nullptr;
    RTS_UI64 n = 0;
    EXPECT_EQ(71, s.GetSymbols(&p, &n));
    EXPECT_EQ(72, s.LoadSymbols());
    EXPECT_EQ(73, s.CheckProjectIds());
    EXPECT_EQ(74, s.WriteVars(nullptr, 0, nullptr, nullptr));
    SymbolEntry e{};
    s.GetSymbol("x", &e); /* never a monitoring twin */
    // The whole list is compared, so an entry left by GetSymbol or a change of order would fail
    // here.
    EXPECT_EQ((std::vector<std::string>{"GetSymbols", "LoadSymbols", "CheckProjectIds", "WriteVars"}), s.calls);
}

TEST_F(Selector, WithoutTheSwitchTheTwinsAreNeverAsked)
{
    // The empty value stands for a setting that is absent: Set is skipped for it. Each round has
    // its own Device, so the "0" of the first round cannot reach the second.
    for (const char *value : {"0", ""}) {
        Device d;
        if (value[0] != '\0')
            d.Set("UseMonitoringServices", value);
        RecordingSelector s(&config_, d.Desc(), TestLogger());
        EXPECT_FALSE(s.UsesMonitoringServices());
        SymbolEntry *p = nullptr;
        RTS_UI64 n = 0;
        s.GetSymbols(&p, &n);
        s.LoadSymbols();
        s.CheckProjectIds();
        EXPECT_TRUE(s.calls.empty());
    }
}

TEST_F(Selector, MonitoringSwapFollowsTheTypeCode)
{
    config_.bMotorola = 1;
    RecordingSelector s(&config_, device_.Desc(), TestLogger());
    s.SetMotorola(1);
    // A row holds the type code, the bytes before, the element size, the expected result and the
    // bytes after. Code 0x20004 with ten bytes and element size 2 swaps five pairs. The rows with
    // result -2 must leave the bytes alone, and element size 1 succeeds without changing them.
    struct Case {
        RTS_UI64 code;
        std::vector<RTS_UI8> in;
        RTS_UI8 element;
        long result;
        std::vector<RTS_UI8> out;
    } cases[] = {
        {7, {1, 2, 3, 4}, 4, 0, {4, 3, 2, 1}},
        {0x20004, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 2, 0, {2, 1, 4, 3, 6, 5, 8, 7, 10, 9}},
        {23, {1, 2, 3, 4, 5, 6, 7, 8}, 2, 0, {2, 1, 4, 3, 6, 5, 8, 7}},
        {0x80007, {1, 2, 3, 4}, 4, 0, {4, 3, 2, 1}},
        {0x10003, {1, 2, 3, 4}, 4, -2, {1, 2, 3, 4}},
        {0x20019, {1, 2}, 2, -2, {1, 2}},
        {7, {1, 2, 3, 4}, 1, 0, {1, 2, 3, 4}},
    };
    for (auto &c : cases) {
        // The swap works in place, so it gets a copy and the row keeps its input.
        std::vector<RTS_UI8> v = c.in;
        EXPECT_EQ(c.result, s.MONISwapBytes(v.data(), c.code, v.size(), c.element)) << std::hex << c.code;
        EXPECT_EQ(c.out, v) << std::hex << c.code;
    }
    // The code is logged as eight hex digits: 0x10003 of the fifth row appears as 00010003.
    EXPECT_TRUE(Logged("CPLCComBase3::MONISwapBytes: ulIECTypeID=00010003 not supported"));
}

} // namespace
} // namespace v3test
