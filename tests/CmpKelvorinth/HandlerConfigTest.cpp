// The handler's configuration file: the reader's rules, the key table with its bad values, overlay
// mode, setting and handing out the records, reading from a buffer and the saved gateway password.
#include <gtest/gtest.h>

#include "HandlerFixture.h"
#include "ProfileReader.h"

#include <unistd.h>

#include <string>
#include <thread>

using kelvtest::HandlerLines;
using kelvtest::MakeLogger;
using kelvtest::OneController;
using kelvtest::Records;

namespace {

/* A handler for controller 0 read from a file holding the text. */
std::unique_ptr<CKelvorinth> FromText(const TempDir &dir, const std::string &text, RTS_HANDLE hLogger = nullptr)
{
    // The file name is fixed, so a second call with the same directory reuses the path. Tests that
    // call this twice rely on the constructor having read the first text by the time it returns.
    dir.Write("k.ini", text);
    // The cast selects the constructor that takes a controller number; a bare 0 would also convert
    // to the null name pointer of the by-name constructor and make the call ambiguous.
    return std::make_unique<CKelvorinth>(static_cast<RTS_UI64>(0), dir.Path("k.ini").c_str(), hLogger);
}

TEST(HandlerConfig, ControllersFoundByNameAndNumber)
{
    TempDir dir;
    // The lines end in CR LF, so the name and key checks below also show that the carriage return
    // does not end up in a value.
    dir.Write("plant.ini", "[Server]\r\nPLCs=2\r\nPLC0=Press\r\nPLC1=Oven\r\n\r\n[PLC:Press]\r\ninterfacetype=YOVA3\r\n"
                           "[PLC:Oven]\r\ninterfacetype=GATEWAY3\r\ntimeout=500\r\nnologin=1\r\n");
    std::string file = dir.Path("plant.ini");
    CKelvorinth probe(static_cast<RTS_HANDLE>(nullptr));
    EXPECT_EQ(probe.FindPlcInIni("Oven", file.c_str()), 1);
    // Names are compared with case; a miss and a null name both give -1, which cannot be mistaken
    // for controller 0.
    EXPECT_EQ(probe.FindPlcInIni("oven", file.c_str()), -1);
    EXPECT_EQ(probe.FindPlcInIni(nullptr, file.c_str()), -1);

    CKelvorinth byName("Oven", file.c_str(), nullptr);
    EXPECT_EQ(byName.GetId(), 1u);
    EXPECT_STREQ(byName.GetName(), "Oven");
    EXPECT_EQ(byName.m_pPlcConfig->it, IT_GATEWAY3);
    // The file says 500, but the reader raises a timeout to at least 1000.
    EXPECT_EQ(byName.m_pPlcConfig->ulTimeout, 1000u);
    // The nologin=1 in this section has no effect with GATEWAY3, whereas KeyTableValues expects
    // the same key to clear bLogin under an interface type that is not recognised.
    EXPECT_EQ(byName.m_pPlcConfig->bLogin, 1);
    // The interface type alone creates no gateway record; GatewayKeys shows that it takes a
    // gateway key in the section.
    EXPECT_EQ(byName.m_pPlcConfig->gwc, nullptr);

    CKelvorinth byId(static_cast<RTS_UI64>(0), file.c_str(), nullptr);
    EXPECT_STREQ(byId.GetName(), "Press");
    EXPECT_EQ(byId.m_pPlcConfig->it, IT_YOVA3);
    EXPECT_EQ(byId.GetState(), STATE_PLC_NOT_CONNECTED);

    /* No entry for the number, or no readable file: -1 and no configuration. */
    CKelvorinth missing(static_cast<RTS_UI64>(2), file.c_str(), nullptr);
    // PLCs=2 covers numbers 0 and 1, so 2 is the first one without an entry.
    EXPECT_EQ(missing.GetState(), STATE_NO_CONFIGURATION);
    CKelvorinth h(static_cast<RTS_HANDLE>(nullptr));
    EXPECT_EQ(h.ReadConfigFromIni(dir.Path("absent.ini").c_str()), RESULT_FAILED);
    EXPECT_EQ(h.GetState(), STATE_NO_CONFIGURATION);
}

TEST(HandlerConfig, KeyTableValues)
{
    const std::string longValue(300, 'v');
    // Numbers may carry a radix before '#': 16#3E8 is 3*256 + 14*16 + 8 = 1000, and 8#20 is 16. A
    // key that is not matched exactly (other case, leading blank, leading semicolon) leaves the
    // default 10000, while an empty or negative timeout ends at the minimum 1000. The two overlong
    // lines also give 10000: neither a huge value nor a key behind 511 other characters is taken.
    const struct {
        std::string lines;
        // A pointer to member lets one loop check a different field for each row.
        RTS_UI64 PlcConfig::*field;
        // For waittime and reconnecttime -1 is stored as ~0ull, all 64 bits set, and waittime
        // values below -1 end there too. The minimum for reconnecttime depends on the interface
        // type: 0 becomes 1000, but 20000 with SIMULATION3.
        RTS_UI64 expected;
    } cases[] = {
        {"timeout=16#3E8", &PlcConfig::ulTimeout, 1000},
        {"timeout=2500", &PlcConfig::ulTimeout, 2500},
        {"timeout=", &PlcConfig::ulTimeout, 1000},
        {"Timeout=5000", &PlcConfig::ulTimeout, 10000},
        {" timeout=5000", &PlcConfig::ulTimeout, 10000},
        {";timeout=5000", &PlcConfig::ulTimeout, 10000},
        {"timeout=-5", &PlcConfig::ulTimeout, 1000},
        {"timeout=" + std::string(592, '7'), &PlcConfig::ulTimeout, 10000},
        {std::string(511, 'x') + "timeout=2000", &PlcConfig::ulTimeout, 10000},
        {"dlldirectory=a[b]\ntimeout=2000", &PlcConfig::ulTimeout, 10000},
        {"tries=-3", &PlcConfig::ulNumTries, 1},
        {"tries=0", &PlcConfig::ulNumTries, 1},
        {"buffersize=-1", &PlcConfig::ulBufferSize, 0},
        {"buffersize=8#20", &PlcConfig::ulBufferSize, 16},
        {"waittime=3", &PlcConfig::ulWaitTime, 3000},
        {"waittime=-1", &PlcConfig::ulWaitTime, ~0ull},
        {"waittime=-7", &PlcConfig::ulWaitTime, ~0ull},
        {"reconnecttime=-1", &PlcConfig::ulReconnectTime, ~0ull},
        {"reconnecttime=0", &PlcConfig::ulReconnectTime, 1000},
        {"interfacetype=SIMULATION3\nreconnecttime=0", &PlcConfig::ulReconnectTime, 20000},
        {"logfilter=2#11111", &PlcConfig::ulLogFilter, 31},
        {"max4version=3", &PlcConfig::ulHwVersion, 3},
    };
    // Each row gets a new directory and a new handler, so no value can carry over from the row
    // before.
    for (const auto &c : cases) {
        TempDir dir;
        auto h = FromText(dir, OneController(c.lines));
        // The message is cut to 40 characters because some rows hold more than 500.
        EXPECT_EQ(h->m_pPlcConfig->*c.field, c.expected) << c.lines.substr(0, 40);
    }

    TempDir dir;
    auto h = FromText(dir, OneController("active=256\nmotorola=1\nnologin=1\nlogevents=2\nproject=" + longValue +
                                         "\nmax4version=2\ninterfacetype=yova"));
    const PlcConfig *c = h->m_pPlcConfig;
    // Not every non-zero number switches a flag on: active=256 and logevents=2 both read as 0,
    // while motorola=1 reads as 1.
    EXPECT_EQ(c->bActive, 0);
    EXPECT_EQ(c->bMotorola, 1);
    EXPECT_EQ(c->bLogin, 0);
    EXPECT_EQ(c->bLogToFile, 0);
    ASSERT_NE(c->pszProjectName, nullptr);
    // The 300 characters are cut to 254, which with the terminator fill 255 bytes.
    EXPECT_EQ(strlen(c->pszProjectName), 254u);
    EXPECT_STREQ(c->pszHwType, "ElauMaX4");
    // The lower-case spelling matches no interface type, and the reader then stores IT_INVALID
    // instead of keeping a default.
    EXPECT_EQ(c->it, IT_INVALID);
}

TEST(HandlerConfig, NegativeValuesAreNamedInWarnings)
{
    RTS_HANDLE hLog = MakeLogger("KelvConfigWarn");
    {
        // The inner block destroys the handler before hLog is searched and deleted, so the handler
        // never outlives its logger.
        TempDir dir;
        auto h = FromText(dir, OneController("logevents=1\ntimeout=-5\nwaittime=-9\nparameters=5000"), hLog);
    }
    EXPECT_TRUE(kelvtest::LogHas(hLog, "[P]: CKelvorinth: ReadConfigFromIni: negative \"timeout\" read as 0"));
    EXPECT_TRUE(kelvtest::LogHas(hLog, "[P]: CKelvorinth: ReadConfigFromIni: \"waittime\" below -1 read as -1"));
    // 4096 is the upper limit for the parameter count, which makes 4095 the highest index read.
    EXPECT_TRUE(kelvtest::LogHas(hLog, "\"parameters\" 5000 read as 4096"));
    LogDelete(hLog);
}

TEST(HandlerConfig, SectionRules)
{
    TempDir dir;
    /* A comment that holds the bracketed name opens the section; a later section of the same name
       is not searched. */
    auto h = FromText(dir, "[Server]\nPLCs=1\nPLC0=P\n; see [PLC:P] below\ntimeout=4000\n[Other]\n"
                           "[PLC:P]\ntries=9\n");
    // A bracketed name anywhere in a line acts as a section header, even behind a semicolon. That
    // is also why dlldirectory=a[b] in KeyTableValues hides the timeout after it.
    EXPECT_EQ(h->m_pPlcConfig->ulTimeout, 4000u);
    // The tries=9 stands in the second section of that name, so the default 3 remains.
    EXPECT_EQ(h->m_pPlcConfig->ulNumTries, 3u);

    /* A name of 252 characters: its section is not confused with one of a cut name. */
    std::string name(252, 'n');
    auto hl = FromText(dir, "[Server]\nPLC0=" + name + "\n[PLC:" + name.substr(0, 251) + "]\ntimeout=3000\n[PLC:" +
                                name + "]\ntimeout=2000\n");
    EXPECT_EQ(hl->m_pPlcConfig->ulTimeout, 2000u);

    /* The reader functions on the file itself. */
    dir.Write("r.ini", "[S]\nkey=value\nkeyw=16#10\n[T]\n");
    // Four bytes hold three characters and the terminator, so "value" arrives as "val".
    char buf[4];
    // The result tells whether the key was found, not how many characters were copied: 1 even for
    // the cut value, 0 when the default is used.
    EXPECT_EQ(GetProfileString("S", "key", "dflt", buf, sizeof(buf), dir.Path("r.ini").c_str()), 1);
    EXPECT_STREQ(buf, "val");
    // The search stays inside its section: [T] is empty, and the key in [S] does not count.
    EXPECT_EQ(GetProfileString("T", "key", "d", buf, sizeof(buf), dir.Path("r.ini").c_str()), 0);
    EXPECT_STREQ(buf, "d");
    EXPECT_EQ(GetProfileString("S", "key", "d", buf, 0, dir.Path("r.ini").c_str()), 0);
    // The line for "key" comes first and is a prefix of "keyw", so the whole key has to match.
    EXPECT_EQ(GetProfileInt("S", "keyw", 5, dir.Path("r.ini").c_str()), 16);
    EXPECT_EQ(GetProfileInt("S", "none", -5, dir.Path("r.ini").c_str()), -5);
}

TEST(HandlerConfig, ParametersAndWideDeviceName)
{
    TempDir dir;
    auto h = FromText(dir, OneController("parameters=3\nparameter0=Port\nvalue0=1217\nparameter1=Lost\n"
                                         "parameter2=DeviceName\nvalue2=\"A\\00B\\00\"\ndevice=Dev\ninstance="));
    const PlcDeviceDesc *d = h->m_pDeviceDesc;
    // Three entries are announced, but parameter1 has no value and is dropped; DeviceName moves up
    // from index 2 to index 1.
    ASSERT_EQ(d->ulNumParams, 2u);
    EXPECT_STREQ(d->pParams[0].pszParameter, "Port");
    EXPECT_EQ(d->pParams[0].pValue->iType, PARAM_TYPE_STRING);
    // The value is stored as a string and converted to a number only on this call.
    EXPECT_EQ(GetDeviceParamInt("Port", 0, d), 1217);
    EXPECT_STREQ(d->pParams[1].pszParameter, "DeviceName");
    // DeviceName is stored as a wide string. In the file each letter is followed by \00, so
    // A,0,B,0 are read in pairs, low byte first, as 'A' and 'B', followed by a terminator.
    ASSERT_EQ(d->pParams[1].pValue->iType, PARAM_TYPE_WSTRING);
    const RTS_WCHAR *w = d->pParams[1].pValue->v.pwsz;
    EXPECT_EQ(w[0], 'A');
    EXPECT_EQ(w[1], 'B');
    EXPECT_EQ(w[2], 0);
    EXPECT_STREQ(d->pszName, "Dev");
    // An empty value is stored as a null pointer, not as an empty string.
    EXPECT_EQ(d->pszInstance, nullptr);

    /* Counts below 1 take nothing; the array holds only the entries taken. */
    for (const char *count : {"parameters=-3", "parameters=0", "parameters="}) {
        auto hn = FromText(dir, OneController(std::string(count) + "\nparameter0=A\nvalue0=1"));
        EXPECT_EQ(hn->m_pDeviceDesc->ulNumParams, 0u) << count;
        EXPECT_EQ(hn->m_pDeviceDesc->pParams, nullptr) << count;
    }
    auto hb = FromText(dir, OneController("parameters=16#7FFFFFFF\nparameter4095=Last\nvalue4095=x\n"
                                          "parameter4096=Beyond\nvalue4096=y"));
    // The count is limited to 4096, so parameter4095 is the last one looked up and parameter4096
    // is ignored. The one entry found is stored at index 0, whatever its number in the file.
    ASSERT_EQ(hb->m_pDeviceDesc->ulNumParams, 1u);
    EXPECT_STREQ(hb->m_pDeviceDesc->pParams[0].pszParameter, "Last");
}

TEST(HandlerConfig, OverlayKeepsEarlierValuesBehindNewOnes)
{
    Records r("P", "first.xml");
    // This parameter makes the next read an overlay: what the file does not mention stays instead
    // of going back to defaults.
    r.AddString("ConfigIsOverloadable", "1");
    r.AddString("Port", "1");
    r.AddString("Keep", "k");
    r.cfg.ulTimeout = 4000;
    CKelvorinth h(&r.cfg, &r.dev, nullptr);
    TempDir dir;
    dir.Write("o.ini", OneController("project=\nparameters=2\nparameter0=Port\nvalue0=2\nparameter1=New\nvalue1=n"));
    ASSERT_EQ(h.ReadConfigFromIni(dir.Path("o.ini").c_str()), RESULT_OK);
    const PlcDeviceDesc *d = h.m_pDeviceDesc;
    // Two entries from the file come first, then the earlier ones whose names are not in the file.
    // The old Port gives way to the new one, and ConfigIsOverloadable itself is not carried over,
    // which leaves Port, New and Keep.
    ASSERT_EQ(d->ulNumParams, 3u);
    EXPECT_STREQ(d->pParams[0].pszParameter, "Port");
    EXPECT_STREQ(d->pParams[0].pValue->v.psz, "2");
    EXPECT_STREQ(d->pParams[1].pszParameter, "New");
    EXPECT_STREQ(d->pParams[2].pszParameter, "Keep");
    // A key that is present but empty clears the earlier "first.xml"; only an absent key keeps the
    // old value.
    EXPECT_EQ(h.m_pPlcConfig->pszProjectName, nullptr);
    EXPECT_EQ(h.m_pPlcConfig->ulTimeout, 4000u); /* not in the file: kept */
    EXPECT_EQ(GetDeviceParamInt("ConfigIsOverloadable", 0, d), 0);
}

TEST(HandlerConfig, GatewayKeys)
{
    TempDir dir;
    auto h = FromText(dir, OneController("gatewayport=2000"));
    // One gateway key is enough to create the record; the strings not given stay null.
    ASSERT_NE(h->m_pPlcConfig->gwc, nullptr);
    EXPECT_EQ(h->m_pPlcConfig->gwc->ulPort, 2000u);
    EXPECT_EQ(h->m_pPlcConfig->gwc->pszAddress, nullptr);
    EXPECT_EQ(h->m_pPlcConfig->gwc->pszPassword, nullptr);

    const struct {
        const char *it;
        RTS_UI64 port;
    } ports[] = {{"GATEWAY", 1210}, {"GATEWAY3", 1217}};
    // Without a gatewayport key the port follows from the interface type.
    for (const auto &p : ports) {
        auto hg = FromText(dir, OneController(std::string("interfacetype=") + p.it +
                                              "\ngatewayaddress=gw\ngatewaypassword=pw\ngateway="));
        ASSERT_NE(hg->m_pPlcConfig->gwc, nullptr);
        EXPECT_EQ(hg->m_pPlcConfig->gwc->ulPort, p.port) << p.it;
        EXPECT_STREQ(hg->m_pPlcConfig->gwc->pszAddress, "gw");
        EXPECT_STREQ(hg->m_pPlcConfig->gwc->pszPassword, "pw");
        EXPECT_EQ(hg->m_pPlcConfig->gwc->pszDeviceName, nullptr);
    }
}

TEST(HandlerConfig, SetAndGetRecords)
{
    CKelvorinth h(static_cast<RTS_HANDLE>(nullptr));
    EXPECT_EQ(h.SetConfig(nullptr, nullptr), RESULT_INVALID_PARAMETER);
    Records bad("Bad");
    bad.cfg.it = IT_INVALID;
    EXPECT_EQ(h.SetConfig(&bad.cfg, &bad.dev), RESULT_NO_CONFIGURATION);
    // The rejected record left nothing behind: the name is still null and the interface type is
    // still the initial one.
    EXPECT_EQ(h.GetName(), nullptr);
    EXPECT_EQ(h.m_pPlcConfig->it, IT_YOVA);

    Records r("Press");
    r.AddString("Port", "5");
    ASSERT_EQ(h.SetConfig(&r.cfg, nullptr), RESULT_OK);
    EXPECT_STREQ(h.GetName(), "Press");
    // Only the configuration was passed, so the Port parameter in r.dev has not arrived yet; the
    // next call sets the description alone and keeps the name.
    EXPECT_EQ(h.m_pDeviceDesc->ulNumParams, 0u);
    ASSERT_EQ(h.SetConfig(nullptr, &r.dev), RESULT_OK);
    EXPECT_EQ(h.m_pDeviceDesc->ulNumParams, 1u);

    /* A record at the address gets a copy; a null address gets the handler's own record. */
    Records copy("x");
    PlcConfig *pCopy = &copy.cfg;
    EXPECT_EQ(h.GetConfig(&pCopy, nullptr), RESULT_OK);
    EXPECT_STREQ(copy.cfg.pszName, "Press");
    // Different pointers show that the string was duplicated, so the copy does not depend on the
    // handler's memory.
    EXPECT_NE(copy.cfg.pszName, h.m_pPlcConfig->pszName);
    // Set by hand so that the check below can see GetConfig clear it when it hands out the
    // handler's own records.
    h.m_bConfigLogged = 1;
    PlcConfig *pOwn = nullptr;
    PlcDeviceDesc *pDesc = nullptr;
    EXPECT_EQ(h.GetConfig(&pOwn, &pDesc), RESULT_OK);
    EXPECT_EQ(pOwn, h.m_pPlcConfig);
    EXPECT_EQ(pDesc, h.m_pDeviceDesc);
    EXPECT_EQ(h.m_bConfigLogged, 0u);
    /* Handing the own record back in changes nothing. */
    EXPECT_EQ(h.SetConfig(pOwn, pDesc), RESULT_OK);
    // Source and target are the same records here, so SetConfig must not release the old strings
    // before it has dealt with this case.
    EXPECT_STREQ(h.GetName(), "Press");
    EXPECT_EQ(h.m_pDeviceDesc->ulNumParams, 1u);
}

TEST(HandlerConfig, InteractiveSetUpHasNoLegacyGateway)
{
    RTS_HANDLE hLog = MakeLogger("KelvConfigInteractive");
    Records r("P");
    r.cfg.bLogToFile = 1;
    r.cfg.ulLogFilter = 0x7FFFFFFF;
    const struct {
        RTS_UI32 it;
        RTS_INTPTR result;
    } cases[] = {{IT_GATEWAY, RESULT_FAILED}, {IT_GATEWAY3, RESULT_NOT_SUPPORTED}, {IT_SIMULATION3, 11}};
    for (const auto &c : cases) {
        r.cfg.it = c.it;
        CKelvorinth h(&r.cfg, &r.dev, hLog);
        EXPECT_EQ(h.SetConfigInteractive(), c.result) << c.it;
        EXPECT_EQ(h.GetConnection(), nullptr);
    }
    EXPECT_TRUE(kelvtest::LogHas(hLog, "[P]: CKelvorinth: SetConfigInteractive: Interface IT_GATEWAY used"));
    CKelvorinth h(static_cast<RTS_HANDLE>(nullptr));
    // The field is written directly because SetConfig refuses a record with IT_INVALID.
    h.m_pPlcConfig->it = IT_INVALID;
    EXPECT_EQ(h.SetConfigInteractive(), RESULT_NO_CONFIGURATION);
    LogDelete(hLog);
}

TEST(HandlerConfig, BufferIsReadInMemory)
{
    TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // A file created under a relative name would now land in the test directory, where the listing
    // at the end would show it.
    ASSERT_EQ(chdir(dir.Dir().c_str()), 0);
    dir.Write("target", "untouched");
    // If the buffer were written to a file of this name, the write would follow the link and
    // change "target".
    ASSERT_EQ(symlink("target", "ConfigTemp.ini"), 0);

    std::string text = OneController("gatewaypassword=hunter2\ntimeout=3000");
    CKelvorinth h(static_cast<RTS_HANDLE>(nullptr));
    EXPECT_EQ(h.SetConfigFromBuffer(text.c_str(), text.size()), RESULT_OK);
    EXPECT_EQ(h.m_pPlcConfig->ulTimeout, 3000u);
    EXPECT_STREQ(h.m_pPlcConfig->gwc->pszPassword, "hunter2");
    EXPECT_EQ(kelvtest::ReadFile(dir.Path("target")), "untouched");
    EXPECT_EQ(h.SetConfigFromBuffer(nullptr, 10), RESULT_FAILED);
    /* At most the given size is read: the cut text has no controller entry. */
    EXPECT_EQ(h.SetConfigFromBuffer(text.c_str(), 10), RESULT_FAILED);

    /* Concurrent readers each get their own configuration. */
    auto reader = [](int timeout, bool *ok) {
        std::string t = OneController("timeout=" + std::to_string(timeout));
        // The two threads use different timeouts, so a configuration shared between them would
        // show up as the other thread's value in one of the 50 rounds.
        for (int i = 0; i < 50; i++) {
            CKelvorinth k(static_cast<RTS_HANDLE>(nullptr));
            if (k.SetConfigFromBuffer(t.c_str(), t.size()) != RESULT_OK ||
                k.m_pPlcConfig->ulTimeout != static_cast<RTS_UI64>(timeout))
                *ok = false;
        }
    };
    // Each thread writes only its own flag, and the flags are read after both joins, so they need
    // no lock.
    bool ok1 = true, ok2 = true;
    std::thread t1(reader, 2000, &ok1), t2(reader, 3000, &ok2);
    t1.join();
    t2.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.Dir()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names.size(), 2u); /* target and the link, nothing else */
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(HandlerConfig, GatewayPasswordSaveAndRestore)
{
    Records r("P");
    // The record and its password come from the C heap because these strings are released with
    // free, as this test does itself further down.
    r.cfg.gwc = static_cast<GatewayConnection *>(malloc(sizeof(GatewayConnection)));
    GatewayConnectionInit(r.cfg.gwc);
    r.cfg.gwc->pszPassword = strdup("old");
    CKelvorinth h(&r.cfg, &r.dev, nullptr);
    // This is the handler's own gateway record, not the one in r. The pointer is used to the end,
    // so the password calls must change the record in place and not replace it.
    GatewayConnection *g = h.m_pPlcConfig->gwc;
    EXPECT_EQ(h.RestoreGatewayPassword(), RESULT_OK); /* nothing saved: nothing changes */
    EXPECT_STREQ(g->pszPassword, "old");
    EXPECT_EQ(h.SaveGatewayPassword(), RESULT_OK);
    // The size counts the terminator: 4 leaves room for "abc".
    EXPECT_EQ(h.SetGatewayPassword("abcdef", 4), RESULT_OK);
    EXPECT_STREQ(g->pszPassword, "abc");
    EXPECT_EQ(h.RestoreGatewayPassword(), RESULT_OK);
    EXPECT_STREQ(g->pszPassword, "old");
    // The flag is kept apart from the pointer because a null pointer alone could mean either that
    // nothing was saved or that "no password" was saved.
    EXPECT_EQ(h.m_bGatewayPasswordSaved, 0u);
    EXPECT_EQ(h.m_pszSavedGatewayPassword, nullptr);
    /* A saved "no password" restores as none. */
    free(g->pszPassword);
    g->pszPassword = nullptr;
    h.SaveGatewayPassword();
    // The size may be larger than the string; this sets a password so that the restore has
    // something to remove.
    h.SetGatewayPassword("new", 8);
    h.RestoreGatewayPassword();
    EXPECT_EQ(g->pszPassword, nullptr);
}

} // namespace
