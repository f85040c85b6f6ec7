// The configuration builders: names after the instance number, the gateway record, the device
// description each builder writes, the simulation builders and refused arguments.
#include <gtest/gtest.h>

#include "ConnectFixture.h"

using namespace kelvtest;

namespace {

/* A parameter as "name=type:value". */
std::string Describe(const DeviceParameter &p)
{
    // The value is a tagged union: iType says which member is valid, and only that one is read. An
    // integer parameter "Port" with i64 = 1740 comes out as "Port=int:1740", so expected lists
    // check name, type and value in one string.
    const ParameterValue *v = p.pValue;
    std::string s = std::string(p.pszParameter) + "=";
    switch (v->iType) {
    case PARAM_TYPE_INT:
        return s + "int:" + std::to_string(v->v.i64);
    case PARAM_TYPE_STRING:
        // Adding a null char pointer to a std::string is undefined, so a null text is spelled out
        // as "(null)".
        return s + "text:" + (v->v.psz != nullptr ? v->v.psz : "(null)");
    case PARAM_TYPE_WSTRING: {
        std::string w;
        // Each wide character is cut down to one char, which is enough for the plain ASCII names
        // used here, such as "Dev". A null pointer fails the loop condition at once and gives an
        // empty text.
        for (const RTS_WCHAR *q = v->v.pwsz; q != nullptr && *q != 0; q++)
            w += static_cast<char>(*q);
        return s + "wide:" + w;
    }
    // A type not handled above still gives an entry, "name=?", so a comparison with an expected
    // list fails visibly and no wrong union member is read.
    default:
        return s + "?";
    }
}

// Lists the parameters of the handler's current description in their stored order, so comparing
// two results checks order and count as well. The strings are copies: a list taken before a later
// builder call still holds the old values and can serve as the "before" side of a comparison.
std::vector<std::string> Params(CKelvorinth &h)
{
    std::vector<std::string> out;
    for (RTS_UI64 i = 0; i < h.m_pDeviceDesc->ulNumParams; i++)
        out.push_back(Describe(h.m_pDeviceDesc->pParams[i]));
    return out;
}

class BuilderTest : public ConnectTest {
protected:
    // Makes a handler that has logging on but no configuration yet; the builder under test
    // supplies that. Errors are in the log filter because the refusal of a legacy interface is
    // checked by its log text. The caller owns the handler, which is destroyed when the test body
    // ends.
    std::unique_ptr<CEasyKelvorinth> Fresh()
    {
        auto h = std::make_unique<CEasyKelvorinth>(hLog_);
        h->SetLogging(1, LOG_INFO | LOG_ERROR);
        return h;
    }
};

TEST_F(BuilderTest, HandlersAreNamedAfterTheirInstanceNumbers)
{
    // Both handlers are alive at the same time, so their instance numbers, and with them their
    // names, have to differ.
    auto a = Fresh(), b = Fresh();
    EXPECT_EQ(a->ConfigureYOVA3ByAddress("0001.1002", 0, ~0ull, nullptr), RESULT_OK);
    EXPECT_EQ(b->ConfigureYOVA3ByAddress("0001.1003", 0, ~0ull, nullptr), RESULT_OK);
    EXPECT_EQ(std::string(a->GetName()), "PLC_Inst" + std::to_string(a->m_ulInstanceNumber));
    EXPECT_EQ(std::string(b->GetName()), "PLC_Inst" + std::to_string(b->m_ulInstanceNumber));
    EXPECT_NE(std::string(a->GetName()), std::string(b->GetName()));
    a->Disconnect();
    b->Disconnect();
}

// A legacy builder first writes the whole configuration and then runs into the refusal by Connect.
// The error result therefore does not mean that nothing was stored: the gateway record and the
// device description are complete and are checked field by field.
TEST_F(BuilderTest, LegacyGatewayBuilderConfiguresAndIsRefusedByConnect)
{
    auto h = Fresh();
    StateRecorder rec;
    // The three null texts fall back to defaults: "localhost" for the gateway, "localhost" for the
    // device address and "Tcp/Ip (Level 2 Route)" as the driver. The 1740 goes into the "Port"
    // parameter of the device, while the gateway record gets its own port, 1210.
    EXPECT_EQ(h->ConfigureGatewayTcpIp(nullptr, nullptr, nullptr, 1, 0, ~0ull, 1740, &rec), RESULT_NO_CONNECTION_OBJECT);
    EXPECT_TRUE(Logged("CKelvorinth::Connect(): Interface not supported by 64bit Kelvorinth"));
    // The refusal comes before the first state change, so the callback has seen nothing.
    EXPECT_TRUE(rec.States().empty());
    PlcConfig *c = h->m_pPlcConfig;
    EXPECT_EQ(c->it, IT_GATEWAY);
    EXPECT_EQ(c->bMotorola, 1);
    ASSERT_NE(c->gwc, nullptr);
    EXPECT_STREQ(c->gwc->pszDeviceName, "Tcp/Ip");
    EXPECT_STREQ(c->gwc->pszAddress, "localhost");
    EXPECT_EQ(c->gwc->ulPort, 1210u);
    EXPECT_STREQ(h->m_pDeviceDesc->pszName, "Tcp/Ip (Level 2 Route)");
    EXPECT_EQ(Params(*h), (std::vector<std::string>{"Address=text:localhost", "Port=int:1740",
                                                     "Motorola byteorder=text:Yes", "TargetId=text:0"}));
}

// One table row per builder: the call, the interface type it must set, the driver name and the
// exact parameter list. Rows of the same driver differ on purpose. The gateway builders write the
// byte order as the text "Yes" or "No", the direct ones as the integer 1 or 0, and only the "Level
// 2" driver gets a block size.
TEST_F(BuilderTest, DescriptionsPerBuilder)
{
    // The first field carries the structure's own size, which the builder checks. The null parity
    // has to come out as "No", and the 2 as two stop bits.
    const SerialLineSettings noParity{sizeof(SerialLineSettings), nullptr, 2};
    const RTS_WCHAR dev[] = {'D', 'e', 'v', 0};
    struct Case {
        const char *pszWhat;
        // Some rows capture noParity or dev by reference, so a plain function pointer would not
        // do. Both locals outlive the loop that runs the calls.
        std::function<RTS_INTPTR(CEasyKelvorinth &)> build;
        RTS_UI32 it;
        // Null means that the builder must leave the name in the description null.
        const char *pszDriver;
        std::vector<std::string> params;
    } cases[] = {
        {"tcp level 2", [](CEasyKelvorinth &h) { return h.ConfigureGatewayTcpIp("gw", "10.0.0.2", "Tcp/Ip (Level 2)", 0, 0, ~0ull, 1200, nullptr); },
         IT_GATEWAY, "Tcp/Ip (Level 2)",
         {"Address=text:10.0.0.2", "Port=int:1200", "Motorola byteorder=text:No", "Blocksize=int:128"}},
        {"tcp other driver", [](CEasyKelvorinth &h) { return h.ConfigureGatewayTcpIp("gw", "a", "Other", 0, 0, ~0ull, 1, nullptr); },
         IT_GATEWAY, "Other", {"Address=text:a", "Port=int:1", "Motorola byteorder=text:No"}},
        {"serial default", [](CEasyKelvorinth &h) { return h.ConfigureGatewaySerialDefault("gw", 3, 19200, 1, 0, ~0ull, nullptr); },
         IT_GATEWAY, "Serial (RS232)",
         {"Port=text:COM3", "Baudrate=int:19200", "Parity=text:No", "Stop bits=int:1", "Motorola byteorder=text:Yes"}},
        {"serial settings", [&](CEasyKelvorinth &h) { return h.ConfigureGatewaySerial("gw", 2, 9600, 0, 0, ~0ull, &noParity, nullptr); },
         IT_GATEWAY, "Serial (RS232)",
         {"Port=text:COM2", "Baudrate=int:9600", "Parity=text:No", "Stop bits=int:2", "Motorola byteorder=text:No"}},
        {"direct tcp", [](CEasyKelvorinth &h) { return h.ConfigureYOVATcpIp(nullptr, nullptr, 1, 0, ~0ull, 11740, nullptr); },
         IT_YOVA, "Tcp/Ip (Level 2 Route)",
         {"Address=text:localhost", "Port=int:11740", "Motorola byteorder=int:1", "TargetId=text:0"}},
        {"direct serial", [](CEasyKelvorinth &h) { return h.ConfigureYOVASerial(1, 115200, 0, 0, ~0ull, nullptr); },
         IT_YOVA, "Serial (RS232)",
         {"Port=text:COM1", "Baudrate=int:115200", "Parity=text:No", "Stop bits=int:1", "Motorola byteorder=int:0"}},
        {"gateway3 by name", [&](CEasyKelvorinth &h) { return h.ConfigureGateway3ByName("gw", 1300, dev, 0, ~0ull, nullptr); },
         IT_GATEWAY3, nullptr, {"DeviceName=wide:Dev"}},
        {"gateway3 by ip", [](CEasyKelvorinth &h) { return h.ConfigureGateway3ByIpAddress("gw", 1300, "10.1.1.1", 11740, 0, ~0ull, nullptr); },
         IT_GATEWAY3, nullptr, {"IpAddress=text:10.1.1.1", "Port=int:11740"}},
        {"yova3 by name", [&](CEasyKelvorinth &h) { return h.ConfigureYOVA3ByName(dev, 0, ~0ull, nullptr); },
         IT_YOVA3, nullptr, {"DeviceName=wide:Dev"}},
        {"yova3 by ip", [](CEasyKelvorinth &h) { return h.ConfigureYOVA3ByIpAddress("10.1.1.2", 1, 0, ~0ull, nullptr); },
         IT_YOVA3, nullptr, {"IpAddress=text:10.1.1.2", "Port=int:1"}},
    };
    for (const Case &c : cases) {
        // A new handler for each row, so that no gateway record or description of the row before
        // can make a check pass.
        auto h = Fresh();
        RTS_INTPTR r = c.build(*h);
        // Rows with the two old interface types end in the refusal by Connect, the others connect.
        // The stored configuration is checked in both cases.
        const bool bLegacy = c.it == IT_GATEWAY || c.it == IT_YOVA;
        EXPECT_EQ(r, bLegacy ? RESULT_NO_CONNECTION_OBJECT : RESULT_OK) << c.pszWhat;
        EXPECT_EQ(h->m_pPlcConfig->it, c.it) << c.pszWhat;
        if (c.pszDriver != nullptr) {
            EXPECT_STREQ(h->m_pDeviceDesc->pszName, c.pszDriver) << c.pszWhat;
        } else {
            EXPECT_EQ(h->m_pDeviceDesc->pszName, nullptr) << c.pszWhat;
        }
        EXPECT_EQ(Params(*h), c.params) << c.pszWhat;
        // Only the two gateway interface types carry a gateway record; for the direct ones the
        // pointer has to be null.
        const bool bGateway = c.it == IT_GATEWAY || c.it == IT_GATEWAY3;
        EXPECT_EQ(h->m_pPlcConfig->gwc != nullptr, bGateway) << c.pszWhat;
        if (c.it == IT_GATEWAY3) {
            // Both gateway3 rows pass 1300 as the gateway's port. It must land in the gateway
            // record and stay apart from the device's port, 11740 in the row by IP address.
            EXPECT_EQ(h->m_pPlcConfig->gwc->ulPort, 1300u) << c.pszWhat;
            EXPECT_EQ(h->m_pPlcConfig->bMotorola, 0) << c.pszWhat;
        }
        h->Disconnect();
    }
}

TEST_F(BuilderTest, Gateway3DefaultIsByAddressOnPort1217)
{
    // One handler uses the short form and the other spells out port 1217. Both go through the same
    // checks, which shows that the two forms store the same gateway and address.
    auto a = Fresh(), b = Fresh();
    EXPECT_EQ(a->ConfigureGateway3Default("gw.local", "0001.1002", 0, ~0ull, nullptr), RESULT_OK);
    EXPECT_EQ(b->ConfigureGateway3ByAddress("gw.local", 1217, "0001.1002", 0, ~0ull, nullptr), RESULT_OK);
    for (CEasyKelvorinth *h : {a.get(), b.get()}) {
        ASSERT_NE(h->m_pPlcConfig->gwc, nullptr);
        EXPECT_STREQ(h->m_pPlcConfig->gwc->pszAddress, "gw.local");
        EXPECT_EQ(h->m_pPlcConfig->gwc->ulPort, 1217u);
        EXPECT_EQ(Params(*h), (std::vector<std::string>{"Address=text:0001.1002"}));
        h->Disconnect();
    }
}

TEST_F(BuilderTest, ABuilderReplacesTheGatewayRecordOfAnEarlierOne)
{
    auto h = Fresh();
    EXPECT_EQ(h->ConfigureGateway3ByAddress("gw1", 1217, "1", 0, ~0ull, nullptr), RESULT_OK);
    h->Disconnect();
    // Address and port both differ from the first call, so a record left over from it would show
    // up as "gw1".
    EXPECT_EQ(h->ConfigureGateway3ByAddress("gw2", 1218, "1", 0, ~0ull, nullptr), RESULT_OK);
    EXPECT_STREQ(h->m_pPlcConfig->gwc->pszAddress, "gw2");
    h->Disconnect();
    /* No gateway for the local stack: the old record goes (its memory too, checked by the leak check). */
    EXPECT_EQ(h->ConfigureYOVA3ByAddress("2", 0, ~0ull, nullptr), RESULT_OK);
    EXPECT_EQ(h->m_pPlcConfig->gwc, nullptr);
    h->Disconnect();
}

TEST_F(BuilderTest, SimulationBuildersKeepDescriptionAndGateway)
{
    auto h = Fresh();
    EXPECT_EQ(h->ConfigureGateway3ByAddress("gw", 1217, "0001", 0, ~0ull, nullptr), RESULT_OK);
    h->Disconnect();
    // Taken after the first builder and before the simulation, as the reference for what must
    // survive.
    const std::vector<std::string> before = Params(*h);
    h->m_bConfigLogged = 1;
    EXPECT_EQ(h->ConfigureSimulation3("symbols/x.xml", 0, ~0ull, nullptr), RESULT_OK);
    EXPECT_EQ(h->m_pPlcConfig->it, IT_SIMULATION3);
    EXPECT_STREQ(h->m_pPlcConfig->pszProjectName, "symbols/x.xml");
    // A simulation builder replaces the interface type and the project name only. The parameter
    // list and the gateway record of the earlier builder stay.
    EXPECT_EQ(Params(*h), before);
    ASSERT_NE(h->m_pPlcConfig->gwc, nullptr);
    EXPECT_STREQ(h->m_pPlcConfig->gwc->pszAddress, "gw");
    h->Disconnect();
    // This simulation type is refused by Connect, yet its file name has already been stored by
    // then, so the project name changes in spite of the error.
    EXPECT_EQ(h->ConfigureSimulation("symbols/y.sdb", 0, ~0ull, nullptr), RESULT_NO_CONNECTION_OBJECT);
    EXPECT_STREQ(h->m_pPlcConfig->pszProjectName, "symbols/y.sdb");
}

TEST_F(BuilderTest, RefusedArgumentsChangeNothing)
{
    auto h = Fresh();
    EXPECT_EQ(h->ConfigureYOVA3ByAddress("0001", 0, ~0ull, nullptr), RESULT_OK);
    h->Disconnect();
    const std::string name = h->GetName();
    const std::vector<std::string> before = Params(*h);
    // A stated size of 11 is smaller than the structure, so the builder must refuse it although
    // parity and stop bits look usable.
    const SerialLineSettings small{11, "Even", 1};
    EXPECT_EQ(h->ConfigureGatewaySerial("gw", 1, 9600, 0, 0, ~0ull, &small, nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(h->ConfigureGatewaySerial("gw", 1, 9600, 0, 0, ~0ull, nullptr, nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(h->ConfigureSimulation3(nullptr, 0, ~0ull, nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(h->ConfigureSimulation(nullptr, 0, ~0ull, nullptr), RESULT_INVALID_PARAMETER);
    // The C function has to hand on the refusal of the method unchanged.
    EXPECT_EQ(KelvorinthConfigureSimulation3(h.get(), nullptr, 0, ~0ull), RESULT_INVALID_PARAMETER);
    // Type, name, missing gateway and parameters are still those of the first call. The arguments
    // must thus be checked before the first field is written.
    EXPECT_EQ(h->m_pPlcConfig->it, IT_YOVA3);
    EXPECT_EQ(std::string(h->GetName()), name);
    EXPECT_EQ(h->m_pPlcConfig->gwc, nullptr);
    EXPECT_EQ(Params(*h), before);
}

// The C builders have no callback parameter. They pass the handler's own adapter, so a function
// registered through the C interface sees the states of the connect that the builder starts.
TEST_F(BuilderTest, CBuildersPassTheAdapterAsCallback)
{
    // Created without any configuration; the builder below supplies it.
    RTS_HANDLE h = KelvorinthCreateFromConfig(nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    std::vector<RTS_I32> states;
    KelvorinthSetCallbacks(h, nullptr, nullptr);
    // Only a lambda without captures converts to a C function pointer, so the vector is reached
    // through the user pointer.
    struct Ctx {
        std::vector<RTS_I32> *p;
    } ctx{&states};
    KelvorinthSetStateChangedCallback(
        h,
        [](RTS_HANDLE, RTS_UINTPTR d, void *u) {
            // The state arrives as an unsigned, pointer-sized number. Going through the signed
            // type of the same width keeps the value of a negative state.
            static_cast<Ctx *>(u)->p->push_back(static_cast<RTS_I32>(static_cast<RTS_INTPTR>(d)));
        },
        &ctx, nullptr, nullptr);
    EXPECT_EQ(KelvorinthConfigureYOVA3ByAddress(h, "0001.1002", 0, ~0ull), 0);
    EXPECT_EQ(states, (std::vector<RTS_I32>{STATE_PLC_NOT_CONNECTED, STATE_PLC_CONNECTED, STATE_RUNNING}));
    EXPECT_EQ(KelvorinthDisconnect(h), 0);
    const SerialLineSettings s{sizeof(SerialLineSettings), "Odd", 1};
    // These settings state the right size, so the call gets past the argument check and ends in
    // the refusal by Connect.
    EXPECT_EQ(KelvorinthConfigureGatewaySerial(h, "gw", 4, 9600, 0, 0, ~0ull, &s), RESULT_NO_CONNECTION_OBJECT);
    EXPECT_EQ(KelvorinthDelete(h), 0);
}

} // namespace
