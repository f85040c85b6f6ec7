// The handler's online device, application and file services: the result mapping of every service
// against a connection whose call and service results the test sets, argument checks before any
// online access, the host application file comparison, the reset by configuration, controller file
// names that must not become host paths, and the XML simulation through the C interface.
#include <gtest/gtest.h>

#include "ConnectFixture.h"
#include "KelvorinthCApiOnline.h"
#include "KelvorinthOnlineResults.h"

#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

using namespace kelvtest;

namespace {

// A test sets result fields on a scripted connection, runs a handler service and compares the
// returned code, the recorded operations, the started reconnects and the online accesses with what
// it expects. The factory leaves the newest connection in g_conn, so a handler must be connected
// before its connection can be configured, and g_conn must be read again after each further
// connect. The table of services and the table of mapping rules meet by service name, so a new
// service needs an entry in both. The last tests work through a C handle on an XML simulation and
// check the files it leaves on disk.
RTS_GUID Guid(RTS_UI8 b)
{
    RTS_GUID g;
    // Fills the whole object with one byte value, so GUIDs made from different bytes differ in
    // every field.
    memset(&g, b, sizeof(g));
    return g;
}

/* A connection whose services answer the call result `call` and write the service result `svc`;
   every service call is recorded with its name and the host or controller names it was given. */
class ServiceConnection : public ScriptedConnection {
public:
    using ScriptedConnection::ScriptedConnection;

    // Returned by the service method itself. Both results default to 0, so a connection that no
    // test has configured yet succeeds, which the connect in Running() needs.
    long call = 0;
    // Written through the result pointer by Svc() only. Services that go through Plain() or
    // Status() never look at it.
    RTS_I32 svc = 0;
    // Order matters beyond the checks: the first entry decides in HostCompare() which result
    // fields the list and information calls use.
    std::vector<std::string> ops;
    std::vector<std::string> names; /* names handed to the file services, in order */

    /* Status services write this when set. */
    bool bWriteStatus = false;
    // Reaches the handler only with bWriteStatus set. Otherwise the 255 that the handler put there
    // before the call stays.
    RTS_I32 iStatus = 0;
    /* Comparison results the consistency check writes. */
    RTS_I32 iBoot = 0, iArchive = 0;
    /* Reset to origin: the rights the query reports and the configuration the reset got. */
    RTS_UI32 ulRights = 0;
    // Starts with all bits set so that a reset that never ran cannot be mistaken for one that was
    // given a small rights value.
    RTS_UI32 ulResetConfig = 0xFFFFFFFFu;
    bool bResetResultsNull = false;
    /* Host application file comparison. */
    long guidCall = 0, listCall = 0, infoCall = 0;
    // Code and data GUID differ from each other, so a comparison that swapped the two would find
    // no match.
    RTS_GUID fileCode = Guid(1), fileData = Guid(2);
    // GetApplicationList hands out the vector's own storage, so it must not change while the
    // handler works on the list. Raw pointers are kept because an entry may be null.
    std::vector<const char *> apps;
    // GetAppInfo hands out addresses of these entries. A std::map keeps them stable when other
    // entries are added or erased, which lets tests compare pointers.
    std::map<std::string, PlcAppInfo> infos;

    long GetPlcStatus(RTS_I32 *pi) override { return Status("GetPlcStatus", pi); }
    long SetPlcStatus(RTS_I32) override { return Plain("SetPlcStatus"); }
    long ResetPlc(RTS_I32) override { return Plain("ResetPlc"); }
    // The list pointer may be null, the count pointer may not. The handler has to refuse a null
    // count before it gets here, and the bad argument test checks that it does.
    long GetApplicationList(char ***ppp, RTS_UI64 *pul) override
    {
        ops.push_back("GetApplicationList");
        if (ppp != nullptr)
            *ppp = const_cast<char **>(apps.data());
        *pul = apps.size();
        // During a host file comparison listCall applies, so a test can let this step fail while
        // the GUID step succeeds.
        return HostCompare() ? listCall : call;
    }
    // The comparison results are written whatever the service result is, so a refused service
    // still delivers raw values to the caller. Either pointer may be null.
    long CheckAppFileConsistency(RTS_I32 *piResult, const char *, RTS_I32 *piBoot, RTS_I32 *piArchive) override
    {
        if (piBoot != nullptr)
            *piBoot = iBoot;
        if (piArchive != nullptr)
            *piArchive = iArchive;
        return Svc("CheckAppFileConsistency", piResult);
    }
    // Recording this name first is what switches the following list and information calls to
    // listCall and infoCall. The GUIDs are written even when guidCall reports a failure, so only
    // the return value tells the handler to stop.
    long GetAppFileGUIDs(const char *pszFile, RTS_GUID *pCode, RTS_GUID *pData) override
    {
        ops.push_back("GetAppFileGUIDs");
        names.push_back(pszFile);
        *pCode = fileCode;
        *pData = fileData;
        return guidCall;
    }
    long GetApplicationStatus(RTS_I32 *pi, const char *) override { return Status("GetApplicationStatus", pi); }
    long SetApplicationStatus(RTS_I32, const char *) override { return Plain("SetApplicationStatus"); }
    long ResetApplication(RTS_I32, const char *) override { return Plain("ResetApplication"); }
    // The rights come from the test, while the third output is left as the caller had it.
    long GetResetOriginDeviceConfig(RTS_UI32 *pulOptions, RTS_UI32 *pulRights, RTS_UI32 *, RTS_I32 *pi) override
    {
        if (pulOptions != nullptr)
            *pulOptions = 0x10;
        if (pulRights != nullptr)
            *pulRights = ulRights;
        return Svc("GetResetOriginDeviceConfig", pi);
    }
    // Keeps the configuration and whether a results pointer came along, so that the reset by
    // configuration can be checked for what it passes on.
    long ResetOriginDevice(RTS_UI32 ulConfig, RTS_UI32 *pulResults, RTS_I32 *pi) override
    {
        ulResetConfig = ulConfig;
        bResetResultsNull = pulResults == nullptr;
        return Svc("ResetOriginDevice", pi);
    }
    // Goes through Plain(), so the mode variable is not written and the call result alone decides
    // the handler's answer.
    long GetDeviceOpMode(RTS_I32 *) override { return Plain("GetDeviceOpMode"); }
    long SetDeviceOpMode(RTS_I32, RTS_I32 *pi) override { return Svc("SetDeviceOpMode", pi); }
    // Records the controller name first and the host name second. A null host name is stored as
    // text because a std::string cannot be built from a null pointer.
    long UploadFile(const char *pszPlc, const char *pszHost, RTS_I32 *pi, RTS_I32) override
    {
        names.push_back(pszPlc);
        names.push_back(pszHost != nullptr ? pszHost : "(null)");
        return Svc("UploadFile", pi);
    }
    long DownloadFile(const char *, const char *, RTS_I32 *pi, RTS_I32) override { return Svc("DownloadFile", pi); }
    long FileRename(const char *, const char *, RTS_I32 *pi) override { return Svc("FileRename", pi); }
    long FileDelete(const char *, RTS_I32 *pi) override { return Svc("FileDelete", pi); }
    long CreateDirectory(const char *, RTS_I32 *pi) override { return Svc("CreateDirectory", pi); }
    long RenameDirectory(const char *, const char *, RTS_I32 *pi) override { return Svc("RenameDirectory", pi); }
    long DeleteDirectory(const char *, RTS_I32 *pi) override { return Svc("DeleteDirectory", pi); }
    long ReadDirectory(NameList **, const char *, RTS_I32 *pi) override { return Svc("ReadDirectory", pi); }
    long ReloadBootproject(RTS_I32 *pi) override { return Svc("ReloadBootproject", pi); }
    long BootAppRegister(const char *, RTS_I32 *pi) override { return Svc("BootAppRegister", pi); }
    long BootAppReload(const char *, RTS_I32 *pi) override { return Svc("BootAppReload", pi); }
    long RetainSave(RTS_UI8 *, RTS_UI64, const char *, RTS_I32 *pi) override { return Svc("RetainSave", pi); }
    long RetainRestore(RTS_UI8 *, RTS_UI64, const char *, RTS_I32 *pi) override { return Svc("RetainRestore", pi); }
    long SendEcho(RTS_UI32 *, RTS_UI32 *, RTS_I32 *pi) override { return Svc("SendEcho", pi); }
    long GetPrjInfo3(PlcPrjInfo **) override { return Plain("GetPrjInfo3"); }
    // For a name without an entry the output pointer is left alone and the call still answers its
    // normal result. That is how a test plays a controller that knows the application but has no
    // information on it. A null name is looked up as the empty string.
    long GetAppInfo(const char *pszApp, PlcPrjInfo **, PlcAppInfo **ppInfo) override
    {
        ops.push_back("GetAppInfo");
        if (auto it = infos.find(pszApp != nullptr ? pszApp : ""); it != infos.end())
            *ppInfo = &it->second;
        return HostCompare() ? infoCall : call;
    }
    long ApplicationsBackup(const char *, RTS_I32, RTS_I32, RTS_I32 *pi) override { return Svc("ApplicationsBackup", pi); }
    long ApplicationsRestore(const char *, RTS_I32, RTS_I32 *pi) override { return Svc("ApplicationsRestore", pi); }

private:
    /* Inside a host file comparison the list and information calls answer their own results. */
    bool HostCompare() const { return !ops.empty() && ops[0] == "GetAppFileGUIDs"; }
    // For services without a separate service result. With call 0 and svc -9 they still return 0,
    // which is the second row of the status group in kMapping.
    long Plain(const char *op)
    {
        ops.push_back(op);
        return call;
    }
    // For services that report twice: the return value says how the call went, *pi how the
    // controller answered. The result is written even when the call fails, so a row can set both
    // and show which one the handler looks at first.
    long Svc(const char *op, RTS_I32 *pi)
    {
        ops.push_back(op);
        EXPECT_NE(pi, nullptr) << op;
        // Checked before the value is overwritten. The handler must preload its variable for each
        // call, so that no result of an earlier service can be taken for the answer of this one.
        EXPECT_EQ(*pi, -1) << op << ": the service result is preloaded with -1";
        *pi = svc;
        return call;
    }
    // Checks the handler's preset, then optionally replaces it. This separates a controller that
    // answered a status from one that wrote nothing, where the handler is left with 255.
    long Status(const char *op, RTS_I32 *pi)
    {
        EXPECT_EQ(*pi, 255) << op << ": the status is preset to 255";
        if (bWriteStatus)
            *pi = iStatus;
        return Plain(op);
    }
};

// Does not own the connection and is overwritten by every new one. Use it only while the handler
// that made the connection is alive.
ServiceConnection *g_conn = nullptr;

// Matches the factory type of the handler's test hook. The connection gets the configuration,
// device description and log handle of the handler that asks for it, and an empty script.
CPLCComBase *MakeServiceConnection(CKelvorinth *h, RTS_UI32)
{
    auto *p = new ServiceConnection(h->m_pPlcConfig, h->m_pDeviceDesc, h->GetLogHandle(), Script{}, nullptr);
    g_conn = p;
    return p;
}

/* A handler that counts started reconnects and online accesses instead of running a reconnect
   task; it runs no keep-alive task, whose checks would take the online access too. */
class OnlineHandler : public CEasyKelvorinth {
public:
    using CEasyKelvorinth::CEasyKelvorinth;
    // Must run in this class and not be left to the base. Once the base destructor starts, virtual
    // calls no longer reach the overrides below and the counters are gone.
    ~OnlineHandler() override { StopBeforeDestruction(); }
    RTS_INTPTR CreateKeepAliveThread() override { return RESULT_OK; }
    // Only counts, so no new connection replaces g_conn after a failed call and the test can still
    // inspect the one that failed.
    RTS_INTPTR StartReconnectThread() override
    {
        reconnects++;
        return RESULT_OK;
    }
    // Counts before delegating, so refused attempts are included. The base still makes the state
    // check, which gives an unconnected handler its genuine wrong-state answer. AccessFree() uses
    // EnterOnlineAccess instead, so that probe is not expected to add to the count.
    RTS_INTPTR EnterOnlineAccessWithStateCheck(RTS_UI32 bConnectOnly) override
    {
        accesses++;
        return CEasyKelvorinth::EnterOnlineAccessWithStateCheck(bConnectOnly);
    }
    std::atomic<int> reconnects{0};
    std::atomic<int> accesses{0};
};

/* The services by name, each called with valid arguments. */
using Service = std::function<RTS_INTPTR(CKelvorinth *)>;
// The keys are the handler's method names, not those of the connection: RenameFile, for example,
// ends in FileRename there. They also appear in the expected log lines, so a key must be spelled
// as the handler logs it.
const std::map<std::string, Service> &Services()
{
    // Static so that the lambdas can use these variables without a capture and the pointers stay
    // valid after the function returns. Values carry over from one service to the next, so tests
    // that use the table check return codes only.
    static RTS_I32 iValue;
    static RTS_UI32 ulA, ulB, ulC;
    static char **ppsz;
    static RTS_UI64 ulCount;
    static NameList *pList;
    static PlcPrjInfo *pPrj;
    static PlcAppInfo *pApp;
    static RTS_UI8 retain[8];
    // Built on the first call and shared by all tests of the program.
    static const std::map<std::string, Service> m = {
        {"GetPlcStatus", [](CKelvorinth *h) { return h->GetPlcStatus(&iValue); }},
        {"SetPlcStatus", [](CKelvorinth *h) { return h->SetPlcStatus(1); }},
        {"ResetPlc", [](CKelvorinth *h) { return h->ResetPlc(2); }},
        {"GetApplicationList", [](CKelvorinth *h) { return h->GetApplicationList(&ppsz, &ulCount); }},
        {"CheckApplicationFileConsistency",
         [](CKelvorinth *h) { return h->CheckApplicationFileConsistency("App", &iValue, nullptr); }},
        {"GetApplicationStatus", [](CKelvorinth *h) { return h->GetApplicationStatus(&iValue, "App"); }},
        {"SetApplicationStatus", [](CKelvorinth *h) { return h->SetApplicationStatus(1, "App"); }},
        {"ResetApplication", [](CKelvorinth *h) { return h->ResetApplication(0, "App"); }},
        {"GetResetOriginDeviceConfig", [](CKelvorinth *h) { return h->GetResetOriginDeviceConfig(&ulA, &ulB, &ulC); }},
        {"ResetOriginDevice", [](CKelvorinth *h) { return h->ResetOriginDevice(3, &ulA); }},
        {"GetDeviceOperationMode", [](CKelvorinth *h) { return h->GetDeviceOperationMode(&iValue); }},
        {"SetDeviceOperationMode", [](CKelvorinth *h) { return h->SetDeviceOperationMode(1); }},
        {"UploadFile", [](CKelvorinth *h) { return h->UploadFile("plc.txt", "host.txt"); }},
        {"DownloadFile", [](CKelvorinth *h) { return h->DownloadFile("host.txt", "plc.txt"); }},
        {"RenameFile", [](CKelvorinth *h) { return h->RenameFile("a", "b"); }},
        {"DeleteFile", [](CKelvorinth *h) { return h->DeleteFile("a"); }},
        {"ReadDirectory", [](CKelvorinth *h) { return h->ReadDirectory(&pList, "/"); }},
        {"CreateDirectory", [](CKelvorinth *h) { return h->CreateDirectory("d"); }},
        {"RenameDirectory", [](CKelvorinth *h) { return h->RenameDirectory("d", "e"); }},
        {"DeleteDirectory", [](CKelvorinth *h) { return h->DeleteDirectory("d"); }},
        {"ReloadBootproject", [](CKelvorinth *h) { return h->ReloadBootproject(); }},
        {"RegisterBootApplication", [](CKelvorinth *h) { return h->RegisterBootApplication("App"); }},
        {"ReloadBootApplication", [](CKelvorinth *h) { return h->ReloadBootApplication("App"); }},
        {"GetProjectInfo", [](CKelvorinth *h) { return h->GetProjectInfo(&pPrj); }},
        {"GetApplicationInfo", [](CKelvorinth *h) { return h->GetApplicationInfo("App", &pPrj, &pApp); }},
        {"GetApplicationInfo2", [](CKelvorinth *h) { return h->GetApplicationInfo2("App", &pPrj, &pApp); }},
        {"SaveRetains", [](CKelvorinth *h) { return h->SaveRetains(retain, sizeof(retain), "App"); }},
        {"RestoreRetains", [](CKelvorinth *h) { return h->RestoreRetains(retain, sizeof(retain), "App"); }},
        {"BackupIECApplications", [](CKelvorinth *h) { return h->BackupIECApplications("b.bak", nullptr, 1, 0); }},
        {"RestoreIECApplications", [](CKelvorinth *h) { return h->RestoreIECApplications("b.bak", nullptr, 1); }},
        {"SendPlcEcho", [](CKelvorinth *h) { return h->SendPlcEcho(&ulA, &ulB); }},
    };
    return m;
}

class OnlineServicesTest : public ConnectTest {
protected:
    void SetUp() override
    {
        ConnectTest::SetUp();
        KelvorinthSetConnectionFactoryForTests(MakeServiceConnection);
        // Cleared so that a test whose connect creates no connection sees null and not a pointer
        // left by the previous test.
        g_conn = nullptr;
    }
    // Returns a handler that has not been connected. Tests use it directly to see the wrong-state
    // answers.
    std::unique_ptr<OnlineHandler> NewHandler()
    {
        // The records are local and gone when this function returns, so the handler must not need
        // them after its construction.
        Records r("P1");
        r.cfg.it = IT_YOVA3;
        r.cfg.bActive = 1;
        r.cfg.bLogToFile = 1;
        // Tests search the log for entry, result and failure lines, so these four levels are let
        // through.
        r.cfg.ulLogFilter = LOG_INFO | LOG_WARNING | LOG_ERROR | LOG_DEBUG;
        r.cfg.ulReconnectTime = 1000;
        r.cfg.ulNumTries = 1;
        r.cfg.ulTimeout = 1000;
        return std::make_unique<OnlineHandler>(&r.cfg, &r.dev, hLog_);
    }
    /* A running handler with its service connection in g_conn, the connect's own calls cleared. */
    std::unique_ptr<OnlineHandler> Running()
    {
        auto h = NewHandler();
        // The next line checks the state without waiting, so the connect has to be finished when
        // it returns.
        EXPECT_EQ(h->Connect(KELV_CONNECT_SYNC, nullptr, 0), RESULT_OK);
        EXPECT_EQ(h->GetState(), STATE_RUNNING);
        // Connecting takes the online access as well. From here on a test can expect exact
        // numbers, such as 1 for a single service.
        h->accesses = 0;
        // EXPECT does not leave the function, so a failed connect can arrive here without a
        // connection. Clearing ops matters for more than the counts: an entry left by the connect
        // would be ops[0] and keep HostCompare() from seeing a host file comparison.
        if (g_conn != nullptr) {
            g_conn->ops.clear();
            g_conn->names.clear();
        }
        return h;
    }
    /* True when another thread can take the online access, i.e. the service released it. */
    static bool AccessFree(CKelvorinth *h)
    {
        // Starts with a value that is not RESULT_OK, so only an access that was really granted
        // makes the function return true.
        RTS_INTPTR r = -99;
        // The probe needs a thread of its own: a lock that lets its owner in again would hide a
        // forgotten release from the calling thread.
        std::thread t([&] {
            r = h->EnterOnlineAccess(1000);
            // Gives the access back at once, and only if it was granted, so the probe leaves the
            // handler as it found it.
            if (r == RESULT_OK)
                h->LeaveOnlineAccess();
        });
        // The join has to come before r is read, because the other thread writes it.
        t.join();
        return r == RESULT_OK;
    }
};

/* Every rule of every service's mapping: call result, service result -> handler result, and
   whether a reconnect was started. */
struct MapRow {
    // Keys of Services() that share the rule. The test looks them up with at(), which throws for a
    // name that is not in the table.
    std::vector<const char *> services;
    long call;
    RTS_I32 svc;
    // Code the handler has to return, after its mapping and not as the connection gave it.
    RTS_INTPTR expected;
    // True demands exactly one started reconnect, false demands none.
    bool reconnect;
};

// These answer -1 for any failed call in the rows, even for -2, where most other groups answer 11.
const std::vector<const char *> kStatus = {"GetPlcStatus", "SetPlcStatus", "ResetPlc"};
// No service result reaches the handler from these, so the call result alone decides: -2 becomes
// 11, while -7 and -517 both become -1 and only -7 starts a reconnect.
const std::vector<const char *> kPlain = {"GetApplicationList",     "GetApplicationStatus",   "SetApplicationStatus",
                                          "ResetApplication",       "GetDeviceOperationMode", "GetProjectInfo"};
// Differs from kDirs in one rule: a service result of -2 gives 24 here and 11 there.
const std::vector<const char *> kFiles = {"UploadFile", "DownloadFile", "RenameFile", "DeleteFile", "ReadDirectory"};
const std::vector<const char *> kDirs = {"CreateDirectory",   "RenameDirectory",         "DeleteDirectory",
                                         "ReloadBootproject", "RegisterBootApplication", "ReloadBootApplication"};
// A failed call is mapped directly: -7 gives 24 and no reconnect, where most groups give -1 with
// one.
const std::vector<const char *> kInfo = {"GetApplicationInfo", "GetApplicationInfo2"};
// The only group with a rule in which the service result outranks a failed call: call -7 with
// service result -517 gives 9 without a reconnect, but call -7 with service result 0 gives -1 with
// one.
const std::vector<const char *> kCons = {"CheckApplicationFileConsistency"};
// Kept apart from kRo because the same service result maps differently: -535 gives the general 24
// for the query and 42 for the reset.
const std::vector<const char *> kRoCfg = {"GetResetOriginDeviceConfig"};
const std::vector<const char *> kRo = {"ResetOriginDevice"};
// A call result of -530 is answered with 24 and no reconnect, although the call itself failed.
// Only -7 starts one here.
const std::vector<const char *> kMode = {"SetDeviceOperationMode"};
// Save and restore share their rules except for -524, which gives 24 when saving and 29 when
// restoring.
const std::vector<const char *> kSave = {"SaveRetains"};
const std::vector<const char *> kRestore = {"RestoreRetains"};
// Backup and restore need separate groups because some codes have a rule on one side only: -537
// gives 44 for the backup and 24 for the restore, -546 gives 24 for the backup and 53 for the
// restore.
const std::vector<const char *> kBackup = {"BackupIECApplications"};
const std::vector<const char *> kRestoreApps = {"RestoreIECApplications"};
const std::vector<const char *> kEcho = {"SendPlcEcho"};

// Each row reads services, call result, service result, expected answer, reconnect. {kMode, 0,
// -544, 51, false} means that the call succeeds, the controller answers -544 and the handler
// returns 51 without a reconnect. A service result of -9 has no rule of its own: it gives the
// general 24 where the mapping reads the service result, and stays 0 for the status and
// information groups.
const std::vector<MapRow> kMapping = {
    /* status and reset: every failed call is a reconnect case; -2 too answers -1 (ignored by the decision) */
    {kStatus, 0, 0, 0, false},
    {kStatus, 0, -9, 0, false},
    {kStatus, -2, 0, -1, false},
    {kStatus, -7, 0, -1, true},
    /* plain application and mode services */
    {kPlain, 0, 0, 0, false},
    {kPlain, -2, 0, 11, false},
    {kPlain, -7, 0, -1, true},
    {kPlain, -517, 0, -1, false},
    /* consistency check: a refused argument comes before the call's failure */
    {kCons, -2, -517, 11, false},
    {kCons, -7, -517, 9, false},
    {kCons, -7, 0, -1, true},
    {kCons, 0, -2, 11, false},
    {kCons, 0, -525, 30, false},
    {kCons, 0, -515, 27, false},
    {kCons, 0, -9, 24, false},
    {kCons, 0, 0, 0, false},
    /* reset to origin */
    {kRoCfg, -2, 0, 11, false},
    {kRoCfg, -7, -2, -1, true},
    {kRoCfg, 0, -2, 11, false},
    {kRoCfg, 0, -535, 24, false},
    {kRoCfg, 0, 0, 0, false},
    {kRo, -2, 0, 11, false},
    {kRo, -7, 0, -1, true},
    {kRo, 0, -2, 11, false},
    {kRo, 0, -535, 42, false},
    {kRo, 0, -9, 24, false},
    {kRo, 0, 0, 0, false},
    /* operating mode */
    {kMode, -2, 0, 11, false},
    {kMode, -530, 0, 24, false},
    {kMode, -7, 0, -1, true},
    {kMode, 0, -2, 11, false},
    {kMode, 0, -544, 51, false},
    {kMode, 0, -535, 42, false},
    {kMode, 0, -515, 27, false},
    {kMode, 0, -534, 41, false},
    {kMode, 0, -545, 52, false},
    {kMode, 0, -537, 44, false},
    {kMode, 0, -9, 24, false},
    {kMode, 0, 0, 0, false},
    /* file services: a connection without the service answers -1 (not 11), and starts no reconnect */
    {kFiles, -2, 0, -1, false},
    {kFiles, -7, 0, -1, true},
    {kFiles, 0, -2, 24, false},
    {kFiles, 0, -9, 24, false},
    {kFiles, 0, 0, 0, false},
    /* directories, boot project and boot applications */
    {kDirs, -2, 0, -1, false},
    {kDirs, -7, 0, -1, true},
    {kDirs, 0, -2, 11, false},
    {kDirs, 0, -9, 24, false},
    {kDirs, 0, 0, 0, false},
    /* information services never reconnect */
    {kInfo, -2, 0, 11, false},
    {kInfo, -517, 0, 9, false},
    {kInfo, -7, 0, 24, false},
    {kInfo, 0, -9, 0, false},
    /* retains */
    {kSave, -2, 0, 11, false},
    {kSave, -7, 0, -1, true},
    {kSave, 0, -2, 11, false},
    {kSave, 0, -517, 9, false},
    {kSave, 0, -525, 30, false},
    {kSave, 0, -402, 26, false},
    {kSave, 0, -515, 27, false},
    {kSave, 0, -401, 28, false},
    {kSave, 0, -524, 24, false},
    {kSave, 0, -9, 24, false},
    {kSave, 0, 0, 0, false},
    {kRestore, -2, 0, 11, false},
    {kRestore, -7, 0, -1, true},
    {kRestore, 0, -2, 11, false},
    {kRestore, 0, -517, 9, false},
    {kRestore, 0, -525, 30, false},
    {kRestore, 0, -402, 26, false},
    {kRestore, 0, -515, 27, false},
    {kRestore, 0, -401, 28, false},
    {kRestore, 0, -524, 29, false},
    {kRestore, 0, -9, 24, false},
    {kRestore, 0, 0, 0, false},
    /* backup and restore of all applications: the call's own code decides after the reconnect decision */
    {kBackup, -2, 0, 11, false},
    {kBackup, -530, 0, 24, false},
    {kBackup, -517, 0, 9, false},
    {kBackup, -7, -543, -1, true},
    {kBackup, 0, -543, 50, false},
    {kBackup, 0, -540, 47, false},
    {kBackup, 0, -538, 45, false},
    {kBackup, 0, -537, 44, false},
    {kBackup, 0, -536, 43, false},
    {kBackup, 0, -533, 40, false},
    {kBackup, 0, -525, 30, false},
    {kBackup, 0, -515, 27, false},
    {kBackup, 0, -2, 11, false},
    {kBackup, 0, -546, 24, false},
    {kBackup, 0, 0, 0, false},
    {kRestoreApps, -2, 0, 11, false},
    {kRestoreApps, -530, 0, 24, false},
    {kRestoreApps, -517, 0, 9, false},
    {kRestoreApps, -7, 0, -1, true},
    {kRestoreApps, 0, -546, 53, false},
    {kRestoreApps, 0, -543, 50, false},
    {kRestoreApps, 0, -542, 49, false},
    {kRestoreApps, 0, -541, 48, false},
    {kRestoreApps, 0, -540, 47, false},
    {kRestoreApps, 0, -539, 46, false},
    {kRestoreApps, 0, -538, 45, false},
    {kRestoreApps, 0, -536, 43, false},
    {kRestoreApps, 0, -535, 42, false},
    {kRestoreApps, 0, -533, 40, false},
    {kRestoreApps, 0, -525, 30, false},
    {kRestoreApps, 0, -520, 19, false},
    {kRestoreApps, 0, -518, 38, false},
    {kRestoreApps, 0, -401, 20, false},
    {kRestoreApps, 0, -2, 11, false},
    {kRestoreApps, 0, -537, 24, false},
    {kRestoreApps, 0, 0, 0, false},
    /* echo */
    {kEcho, -2, 0, 11, false},
    {kEcho, -7, 0, -1, true},
    {kEcho, 0, -2, 11, false},
    {kEcho, 0, -517, 9, false},
    {kEcho, 0, -527, 32, false},
    {kEcho, 0, -521, 32, false},
    {kEcho, 0, -9, 24, false},
    {kEcho, 0, 0, 0, false},
};

TEST_F(OnlineServicesTest, EveryMappingRuleGivesItsResultAndReconnectDecision)
{
    // Collects the names that had at least one row, for the completeness check at the end.
    std::set<std::string> covered;
    for (const MapRow &row : kMapping) {
        for (const char *name : row.services) {
            SCOPED_TRACE(std::string(name) + " call " + std::to_string(row.call) + " svc " + std::to_string(row.svc));
            covered.insert(name);
            // A fresh handler for every combination, so that counters, recorded calls and the
            // state after a failed call do not carry over into the next row.
            auto h = Running();
            ServiceConnection *c = g_conn;
            ASSERT_NE(c, nullptr);
            // Set only after the connect, which would otherwise meet the failure meant for the
            // service.
            c->call = row.call;
            c->svc = row.svc;
            EXPECT_EQ(Services().at(name)(h.get()), row.expected);
            EXPECT_EQ(h->reconnects.load(), row.reconnect ? 1 : 0);
            // One service takes the access once and, by the next check, makes one connection call.
            // A silent retry or an extra query would show here.
            EXPECT_EQ(h->accesses.load(), 1);
            EXPECT_EQ(c->ops.size(), 1u);
            // Checked for failing rows too, since an early return is where a release is easily
            // forgotten.
            EXPECT_TRUE(AccessFree(h.get()));
        }
    }
    // Every covered name was found in Services(), so equal sizes mean that both sets of names are
    // the same. A service added to the table without a mapping row fails here.
    EXPECT_EQ(covered.size(), Services().size()) << "every service has rows";
}

TEST_F(OnlineServicesTest, StatusIsStoredWhateverTheCallAnswered)
{
    // The pair of failing cases shows that the call result does not matter for the variable: with
    // -7 it gets the preset 255 if the connection wrote nothing, and 4 if the connection wrote 4.
    struct Case {
        long call;
        bool bWrite;
        RTS_I32 expected;
    } cases[] = {{-7, false, 255}, {-7, true, 4}, {0, true, 1}, {0, false, 255}};
    for (const Case &k : cases) {
        for (bool bApp : {false, true}) {
            auto h = Running();
            g_conn->call = k.call;
            g_conn->bWriteStatus = k.bWrite;
            // Without bWriteStatus this value is not handed out. The expected 255 then comes from
            // the handler's preset.
            g_conn->iStatus = k.expected;
            // A value that no case expects, so an untouched variable is noticed.
            RTS_I32 st = -5;
            RTS_INTPTR r = bApp ? h->GetApplicationStatus(&st, "App") : h->GetPlcStatus(&st);
            EXPECT_EQ(r, k.call == 0 ? 0 : -1);
            EXPECT_EQ(st, k.expected) << k.call << " " << bApp;
        }
    }
    /* No online access: the caller's variable stays as it was. */
    auto h = NewHandler();
    RTS_I32 st = -5;
    EXPECT_EQ(h->GetPlcStatus(&st), RESULT_WRONG_STATE);
    EXPECT_EQ(st, -5);
}

TEST_F(OnlineServicesTest, ConsistencyComparisonResultsAreRewritten)
{
    // Raw comparison result and what the caller must see. 0 stays 0, -2 becomes 11 and -401
    // becomes 39. Other values become -1, whether negative like -9 or positive like 7.
    const std::pair<RTS_I32, RTS_I32> cases[] = {{0, 0}, {-2, 11}, {-401, 39}, {-9, -1}, {7, -1}};
    for (auto [from, to] : cases) {
        auto h = Running();
        g_conn->iBoot = from;
        g_conn->iArchive = from;
        RTS_I32 boot = 99, archive = 99;
        EXPECT_EQ(h->CheckApplicationFileConsistency("App", &boot, &archive), RESULT_OK);
        EXPECT_EQ(boot, to) << from;
        EXPECT_EQ(archive, to) << from;
        // A second call with only the archive pointer shows that each output is rewritten on its
        // own and that the other one may be null.
        RTS_I32 only = 99;
        EXPECT_EQ(h->CheckApplicationFileConsistency("App", nullptr, &only), RESULT_OK);
        EXPECT_EQ(only, to) << from;
    }
    /* A refused service leaves the comparison results as the controller wrote them. */
    auto h = Running();
    // The service itself is refused here, so the raw -401 must come back and not the 39 it would
    // become after a success.
    g_conn->svc = -9;
    g_conn->iBoot = -401;
    RTS_I32 boot = 99;
    EXPECT_EQ(h->CheckApplicationFileConsistency("App", &boot, nullptr), RESULT_SERVICE_REFUSED);
    EXPECT_EQ(boot, -401);
}

TEST_F(OnlineServicesTest, BadArgumentsAnswer9WithoutOnlineAccess)
{
    RTS_I64 l = 0;
    RTS_UI64 n = 0;
    PlcAppInfo *pInfo = nullptr;
    int cb = 0;
    // Only has to be non-null: the cases expect the call to be refused, so nothing is ever called
    // through this pointer.
    void *pfProgress = &cb;
    // Some of the lambdas refer to the locals above and must not outlive this test.
    const std::vector<std::pair<const char *, Service>> cases = {
        {"GetPlcStatus null", [](CKelvorinth *h) { return h->GetPlcStatus(nullptr); }},
        {"ResetPlc 3", [](CKelvorinth *h) { return h->ResetPlc(3); }},
        {"ResetApplication 3", [](CKelvorinth *h) { return h->ResetApplication(3, "App"); }},
        {"GetApplicationList count null", [](CKelvorinth *h) { return h->GetApplicationList(nullptr, nullptr); }},
        {"Consistency both null", [](CKelvorinth *h) { return h->CheckApplicationFileConsistency("A", nullptr, nullptr); }},
        {"Host file null", [&](CKelvorinth *h) { return h->CheckHostApplicationFileConsistency(nullptr, &l, &pInfo); }},
        {"Host result null", [&](CKelvorinth *h) { return h->CheckHostApplicationFileConsistency("f", nullptr, &pInfo); }},
        {"Host info null", [&](CKelvorinth *h) { return h->CheckHostApplicationFileConsistency("f", &l, nullptr); }},
        {"GetApplicationStatus null", [](CKelvorinth *h) { return h->GetApplicationStatus(nullptr, "A"); }},
        {"GetDeviceOperationMode null", [](CKelvorinth *h) { return h->GetDeviceOperationMode(nullptr); }},
        {"UploadFile null", [](CKelvorinth *h) { return h->UploadFile(nullptr, "h"); }},
        {"DownloadFile null", [](CKelvorinth *h) { return h->DownloadFile(nullptr, "p"); }},
        {"RenameFile old null", [](CKelvorinth *h) { return h->RenameFile(nullptr, "b"); }},
        {"RenameFile new null", [](CKelvorinth *h) { return h->RenameFile("a", nullptr); }},
        {"DeleteFile null", [](CKelvorinth *h) { return h->DeleteFile(nullptr); }},
        {"ReadDirectory null", [](CKelvorinth *h) { return h->ReadDirectory(nullptr, "/"); }},
        {"CreateDirectory null", [](CKelvorinth *h) { return h->CreateDirectory(nullptr); }},
        {"RenameDirectory old null", [](CKelvorinth *h) { return h->RenameDirectory(nullptr, "e"); }},
        {"RenameDirectory new null", [](CKelvorinth *h) { return h->RenameDirectory("d", nullptr); }},
        {"DeleteDirectory null", [](CKelvorinth *h) { return h->DeleteDirectory(nullptr); }},
        {"Backup path null", [](CKelvorinth *h) { return h->BackupIECApplications(nullptr, nullptr, 0, 0); }},
        {"Backup progress", [&](CKelvorinth *h) { return h->BackupIECApplications("b", pfProgress, 0, 0); }},
        {"Backup archive", [](CKelvorinth *h) { return h->BackupIECApplications("b", nullptr, 0, 1); }},
        {"Restore path null", [](CKelvorinth *h) { return h->RestoreIECApplications(nullptr, nullptr, 0); }},
        {"Restore progress", [&](CKelvorinth *h) { return h->RestoreIECApplications("b", pfProgress, 0); }},
        /* controller names that must not name a host file */
        {"Upload absolute", [](CKelvorinth *h) { return h->UploadFile("/etc/passwd", nullptr); }},
        {"Upload absolute after blanks", [](CKelvorinth *h) { return h->UploadFile("  /etc/passwd", nullptr); }},
        {"Upload backslash root", [](CKelvorinth *h) { return h->UploadFile("\\root\\x", nullptr); }},
        {"Upload parent", [](CKelvorinth *h) { return h->UploadFile("../x", nullptr); }},
        {"Upload inner parent", [](CKelvorinth *h) { return h->UploadFile("a/b/../../../x", nullptr); }},
        {"Upload parent backslash", [](CKelvorinth *h) { return h->UploadFile("a\\..\\..\\x", nullptr); }},
        {"Upload trailing parent", [](CKelvorinth *h) { return h->UploadFile("a/..", nullptr); }},
        {"Upload drive", [](CKelvorinth *h) { return h->UploadFile("C:\\boot.ini", nullptr); }},
        {"Upload drive relative", [](CKelvorinth *h) { return h->UploadFile("c:x", nullptr); }},
        {"Upload empty", [](CKelvorinth *h) { return h->UploadFile("", nullptr); }},
    };
    auto h = Running();
    ServiceConnection *c = g_conn;
    // One handler is enough for all cases, because none of them may change anything. The records
    // are not cleared in between, so after a leak the first failing case is the one that caused
    // it.
    for (const auto &[what, fn] : cases) {
        EXPECT_EQ(fn(h.get()), RESULT_INVALID_PARAMETER) << what;
        EXPECT_TRUE(c->ops.empty()) << what;
        EXPECT_EQ(h->accesses.load(), 0) << what;
    }
    // Refused arguments must not disturb the connection either.
    EXPECT_EQ(h->GetState(), STATE_RUNNING);
    /* Through the C interface: the progress callbacks never reach the handler. */
    EXPECT_EQ(KelvorinthBackupIECApplications(h.get(), "b", pfProgress, 0, 0), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(KelvorinthRestoreIECApplications(h.get(), "b", pfProgress, 0), RESULT_INVALID_PARAMETER);
    EXPECT_TRUE(c->ops.empty());
    /* One consistency pointer given: -1 there before anything else; a null names pointer still reaches the
       connection. */
    RTS_I32 archive = 5;
    // This handler was never connected, so the -1 checked next must have been written before the
    // online access was tried.
    EXPECT_EQ(NewHandler()->CheckApplicationFileConsistency("A", nullptr, &archive), RESULT_WRONG_STATE);
    EXPECT_EQ(archive, -1);
    // A null list pointer is allowed as long as the count is wanted. With both null the call was
    // refused in the table above.
    EXPECT_EQ(h->GetApplicationList(nullptr, &n), RESULT_OK);
    EXPECT_EQ(c->ops, std::vector<std::string>{"GetApplicationList"});
}

TEST_F(OnlineServicesTest, FailedOnlineAccessIsLoggedWithTheOperationsName)
{
    auto h = NewHandler(); /* never connected */
    // The loop needs no connection: each service must fail at the online access, so what the
    // connection would have answered plays no part.
    for (const auto &[name, fn] : Services()) {
        EXPECT_EQ(fn(h.get()), RESULT_WRONG_STATE) << name;
        /* GetApplicationInfo2 is GetApplicationInfo called through the object. */
        const std::string logName = name == "GetApplicationInfo2" ? "GetApplicationInfo" : name;
        // The operation name in the text is the table key, so a service that logs under another
        // method's name fails here.
        EXPECT_TRUE(Logged("CKelvorinth: <-" + logName + "(Result=1), EnterOnlineAccessWithStateCheck() failed"))
            << name;
    }
    /* The echo logs its entry, but no result line when the online access failed. */
    size_t echoLines = 0;
    for (const std::string &line : Lines())
        echoLines += line.find("CKelvorinth: <-SendPlcEcho(Result=") != std::string::npos ? 1 : 0;
    // The one line is the failure line the loop has already asked for, since it starts with the
    // same text. A second match would be an ordinary result line.
    EXPECT_EQ(echoLines, 1u);
    EXPECT_TRUE(Logged("CKelvorinth: ->SendPlcEcho(pulSendDataLen=0x"));
    // Tested separately because it is not in Services(): it runs two services in a row and would
    // break the rule of one access and one connection call per service.
    EXPECT_EQ(h->ResetOriginDeviceByConfig(), RESULT_WRONG_STATE);
    // A handler in the wrong state has no connection to restore, so no failed service may have
    // started a reconnect.
    EXPECT_EQ(h->reconnects.load(), 0);
}

TEST_F(OnlineServicesTest, EchoLogsEntryAndMappedResult)
{
    auto h = Running();
    g_conn->svc = -527;
    // The raw service result -527 is mapped to 32, and the log must show the mapped number. Null
    // data pointers are accepted by the echo.
    EXPECT_EQ(h->SendPlcEcho(nullptr, nullptr), 32);
    EXPECT_TRUE(Logged("CKelvorinth: ->SendPlcEcho(pulSendDataLen="));
    EXPECT_TRUE(Logged("CKelvorinth: <-SendPlcEcho(Result=32)"));
}

class HostFileTest : public OnlineServicesTest {
protected:
    void SetUp() override
    {
        OnlineServicesTest::SetUp();
        // The content does not decide a match, because the connection supplies the file's GUIDs.
        // The file only has to exist and not be empty.
        tmp_.Write("app.app", "application image");
        tmp_.Write("empty.app", "");
        file_ = tmp_.Path("app.app");
    }
    /* Applications named in order; the one at `match` (or none for -1) has the file's GUIDs. */
    void Apps(ServiceConnection *c, std::vector<const char *> names, int match)
    {
        // Copies the pointers, not the text, so the names must outlive the connection. The tests
        // pass string literals.
        c->apps = names;
        for (size_t i = 0; i < names.size(); i++) {
            if (names[i] == nullptr)
                continue;
            PlcAppInfo info{};
            // The cast keeps the comparison signed, so a match of -1 equals no index and every
            // application gets the foreign code GUID.
            info.codeGuid = static_cast<int>(i) == match ? c->fileCode : Guid(9);
            // The data GUID agrees with the file for every application. A non-matching one differs
            // in its code GUID alone, so a comparison that looked only at the data would report a
            // false match.
            info.dataGuid = c->fileData;
            c->infos[names[i]] = info;
        }
    }
    TempDir tmp_{"kelvhost"};
    std::string file_;
};

TEST_F(HostFileTest, ComparisonResultTellsWhichApplicationMatches)
{
    // The expected value is 1 when the sole application matches, 2 when one of several does and 0
    // when none does, which includes an empty list. A null name among the applications must be
    // passed over.
    struct Case {
        std::vector<const char *> apps;
        int match;
        RTS_I64 expected;
    } cases[] = {
        {{"Only"}, 0, 1},
        {{"A", "B", "C"}, 1, 2},
        {{"A", nullptr, "C"}, 2, 2},
        {{"A", "B", "C"}, -1, 0},
        {{"Only"}, -1, 0},
        {{}, -1, 0},
    };
    for (const Case &k : cases) {
        auto h = Running();
        ServiceConnection *c = g_conn;
        Apps(c, k.apps, k.match);
        // A value that is none of the possible results, so a comparison that forgets to write it
        // is noticed.
        RTS_I64 cmp = 77;
        PlcAppInfo *pInfo = nullptr;
        EXPECT_EQ(h->CheckHostApplicationFileConsistency(file_.c_str(), &cmp, &pInfo), RESULT_OK);
        EXPECT_EQ(cmp, k.expected) << k.apps.size() << " " << k.match;
        // The test asks for the same address, not for equal content: the caller gets a pointer to
        // the connection's own record. Without a match it must be null.
        PlcAppInfo *pExpected = k.match >= 0 ? &c->infos[k.apps[k.match]] : nullptr;
        EXPECT_EQ(pInfo, pExpected);
        /* The file name goes unchanged to the connection; controller names only to controller services. */
        EXPECT_EQ(c->names, std::vector<std::string>{file_});
        EXPECT_TRUE(AccessFree(h.get()));
        // The GUID, list and information steps all run under a single online access, so no other
        // thread can use the connection between them.
        EXPECT_EQ(h->accesses.load(), 1);
    }
    /* An application the controller reports no information for is passed over, not read. */
    auto h = Running();
    Apps(g_conn, {"A", "B"}, 1);
    // With the entry gone the connection still answers success for A but leaves the information
    // pointer unwritten. The list keeps two names, so the match of B counts as one of several and
    // gives 2.
    g_conn->infos.erase("A");
    RTS_I64 cmp = 77;
    PlcAppInfo *pInfo = nullptr;
    EXPECT_EQ(h->CheckHostApplicationFileConsistency(file_.c_str(), &cmp, &pInfo), RESULT_OK);
    EXPECT_EQ(cmp, 2);
    EXPECT_EQ(pInfo, &g_conn->infos["B"]);
    // All handlers of this test write to the same log, so these lines may come from any of the
    // comparisons above.
    EXPECT_TRUE(Logged("CKelvorinth: <-CheckHostApplicationFileConsistency: No Apps on PLC"));
    EXPECT_TRUE(Logged("CKelvorinth: <-CheckHostApplicationFileConsistency(): Finished with ComparisonResult=2"));
}

TEST_F(HostFileTest, FailingStepsAndUnusableFiles)
{
    // The first three numbers are the results of the steps in the order they run. Each step maps
    // alike: -2 gives 11, -517 gives 9 and -7 gives -1 with a reconnect. The information step thus
    // follows other rules than GetApplicationInfo, which answers -7 with 24 and no reconnect.
    struct Case {
        long guid, list, info;
        RTS_INTPTR expected;
        bool reconnect;
    } cases[] = {
        {-2, 0, 0, 11, false}, {-517, 0, 0, 9, false}, {-7, 0, 0, -1, true},
        {0, -2, 0, 11, false}, {0, -517, 0, 9, false}, {0, -7, 0, -1, true},
        {0, 0, -2, 11, false}, {0, 0, -517, 9, false}, {0, 0, -7, -1, true},
    };
    for (const Case &k : cases) {
        auto h = Running();
        ServiceConnection *c = g_conn;
        // Two applications and no match, so the comparison cannot finish before it reaches the
        // information step.
        Apps(c, {"A", "B"}, -1);
        c->guidCall = k.guid;
        c->listCall = k.list;
        c->infoCall = k.info;
        RTS_I64 cmp = 77;
        PlcAppInfo *pInfo = nullptr;
        EXPECT_EQ(h->CheckHostApplicationFileConsistency(file_.c_str(), &cmp, &pInfo), k.expected)
            << k.guid << k.list << k.info;
        EXPECT_EQ(h->reconnects.load(), k.reconnect ? 1 : 0);
        // The access must be released whichever of the three steps fails.
        EXPECT_TRUE(AccessFree(h.get()));
    }
    auto h = Running();
    ServiceConnection *c = g_conn;
    RTS_I64 cmp = 77;
    PlcAppInfo *pInfo = nullptr;
    // The host file is examined before the online access: an empty and a nonexistent file both
    // give 39, the connection is not asked and the caller's result keeps its 77.
    EXPECT_EQ(h->CheckHostApplicationFileConsistency(tmp_.Path("empty.app").c_str(), &cmp, &pInfo), 39);
    EXPECT_EQ(h->CheckHostApplicationFileConsistency(tmp_.Path("missing.app").c_str(), &cmp, &pInfo), 39);
    EXPECT_EQ(h->accesses.load(), 0);
    EXPECT_TRUE(c->ops.empty());
    EXPECT_EQ(cmp, 77);
}

TEST_F(OnlineServicesTest, ResetByConfigurationResetsWithTheReportedRights)
{
    auto h = Running();
    // The value the query reports as rights has to arrive unchanged as the configuration of the
    // reset.
    g_conn->ulRights = 0x5;
    EXPECT_EQ(h->ResetOriginDeviceByConfig(), RESULT_OK);
    EXPECT_EQ(g_conn->ops, (std::vector<std::string>{"GetResetOriginDeviceConfig", "ResetOriginDevice"}));
    EXPECT_EQ(g_conn->ulResetConfig, 0x5u);
    // The reset by configuration has no caller to hand detailed results to, so it passes a null
    // pointer.
    EXPECT_TRUE(g_conn->bResetResultsNull);
    EXPECT_EQ(h->accesses.load(), 2); /* query and reset take the online access one after the other */

    /* A refused query is the answer; no reset follows. */
    auto h2 = Running();
    // g_conn now belongs to h2. The connection of h is still alive but can no longer be configured
    // through it.
    g_conn->svc = -9;
    EXPECT_EQ(h2->ResetOriginDeviceByConfig(), RESULT_SERVICE_REFUSED);
    EXPECT_EQ(g_conn->ops, std::vector<std::string>{"GetResetOriginDeviceConfig"});
}

/* GetApplicationInfo2 goes through the object: an override of GetApplicationInfo serves both. */
class InfoOverride : public OnlineHandler {
public:
    using OnlineHandler::OnlineHandler;
    // The mapping rows never expect 77, so this value can only have come from the override.
    RTS_INTPTR GetApplicationInfo(const char *, PlcPrjInfo **, PlcAppInfo **) override { return 77; }
};

TEST_F(OnlineServicesTest, ApplicationInfo2UsesAnOverriddenApplicationInfo)
{
    Records r("P1");
    // Never connected, so a call that went past the override would end in the wrong-state answer.
    InfoOverride h(&r.cfg, &r.dev, hLog_);
    EXPECT_EQ(h.GetApplicationInfo2("App", nullptr, nullptr), 77);
    // The C function has to dispatch through the object as well, not call the base implementation
    // directly.
    EXPECT_EQ(KelvorinthGetApplicationInfo2(&h, "App", nullptr, nullptr), 77);
}

TEST_F(OnlineServicesTest, UploadWithoutHostNameUsesOnlyAPlainRelativeControllerName)
{
    auto h = Running();
    ServiceConnection *c = g_conn;
    // With no host name given, the controller name serves as host name too. That is why names that
    // leave the working directory are refused in this form of the call.
    EXPECT_EQ(h->UploadFile("logs/today.txt", nullptr), RESULT_OK);
    EXPECT_EQ(h->UploadFile("a..b/..c/x..", nullptr), RESULT_OK); /* dots inside names are no parent segments */
    /* A name of the local caller goes unchanged to the runtime's path mapping, absolute or not. */
    EXPECT_EQ(h->UploadFile("/plc/abs.txt", "/var/tmp/../host.txt"), RESULT_OK);
    // Each upload adds a pair, controller name first and host name second. The first two pairs
    // repeat the controller name, the third keeps both names as given.
    EXPECT_EQ(c->names, (std::vector<std::string>{"logs/today.txt", "logs/today.txt", "a..b/..c/x..", "a..b/..c/x..",
                                                  "/plc/abs.txt", "/var/tmp/../host.txt"}));
}

TEST_F(OnlineServicesTest, NullHandlesAnswer1)
{
    RTS_I32 i = 0;
    RTS_UI64 n = 0;
    RTS_I64 l = 0;
    // The handle is checked before the arguments. A backup with a progress pointer gives 9 on a
    // valid handle but 1 here, and null output pointers do not change the answer either.
    const RTS_INTPTR results[] = {
        KelvorinthGetPlcStatus(nullptr, &i),
        KelvorinthSetPlcStatus(nullptr, 1),
        KelvorinthResetPlc(nullptr, 1),
        KelvorinthGetApplicationList(nullptr, nullptr, &n),
        KelvorinthCheckApplicationFileConsistency(nullptr, "A", &i, &i),
        KelvorinthCheckHostApplicationFileConsistency(nullptr, "f", &l, nullptr),
        KelvorinthGetApplicationStatus(nullptr, &i, "A"),
        KelvorinthSetApplicationStatus(nullptr, 1, "A"),
        KelvorinthResetApplication(nullptr, 1, "A"),
        KelvorinthGetResetOriginDeviceConfig(nullptr, nullptr, nullptr, nullptr),
        KelvorinthResetOriginDevice(nullptr, 1, nullptr),
        KelvorinthResetOriginDeviceByConfig(nullptr),
        KelvorinthGetDeviceOperationMode(nullptr, &i),
        KelvorinthSetDeviceOperationMode(nullptr, 1),
        KelvorinthUploadFile(nullptr, "a", "b"),
        KelvorinthDownloadFile(nullptr, "a", "b"),
        KelvorinthRenameFile(nullptr, "a", "b"),
        KelvorinthDeleteFile(nullptr, "a"),
        KelvorinthReloadBootproject(nullptr),
        KelvorinthRegisterBootApplication(nullptr, "A"),
        KelvorinthReloadBootApplication(nullptr, "A"),
        KelvorinthSaveRetains(nullptr, nullptr, 0, "A"),
        KelvorinthRestoreRetains(nullptr, nullptr, 0, "A"),
        KelvorinthGetProjectInfo(nullptr, nullptr),
        KelvorinthGetApplicationInfo(nullptr, "A", nullptr, nullptr),
        KelvorinthGetApplicationInfo2(nullptr, "A", nullptr, nullptr),
        KelvorinthBackupIECApplications(nullptr, "b", &i, 0, 0),
        KelvorinthRestoreIECApplications(nullptr, "b", &i, 0),
        KelvorinthSendPlcEcho(nullptr, nullptr, nullptr),
    };
    // A failure prints the position in the list above, counted from 0, so 0 stands for
    // KelvorinthGetPlcStatus.
    for (size_t k = 0; k < std::size(results); k++)
        EXPECT_EQ(results[k], 1) << k;
}

/* ---- the XML simulation through the C interface ---- */

const char *kSimXml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Symbolconfiguration xmlns=\"\">\n<Header>"
                      "<ProjectInfo appname=\"Application\" dataguid=\"6a1b2c3d-0001-0002-0003-000405060708\" />"
                      "</Header>\n<NodeList>\n<Node name=\"v\" type=\"T_INT\" access=\"ReadWrite\" />\n</NodeList>\n"
                      "<TypeList>\n<TypeSimple name=\"T_INT\" typeclass=\"Int\" iecname=\"INT\" size=\"2\" "
                      "swapsize=\"2\" />\n</TypeList>\n</Symbolconfiguration>\n";

class SimServicesTest : public SimulationTest {
protected:
    SimServicesTest() : SimulationTest("kelvsvc") {}
    void SetUp() override
    {
        SimulationTest::SetUp();
        // An ASSERT that fails in the base set-up only leaves that function, so this one has to
        // stop by itself.
        if (HasFatalFailure())
            return;
        // A relative path that the tests later reach through tmp_, so the working directory must
        // already be the temporary directory.
        ASSERT_EQ(mkdir("data", 0755), 0);
        // The symbol file has to be in place before the simulation is configured with its name.
        tmp_.Write("symbols/sim.xml", kSimXml);
        h_ = KelvorinthCreateFromConfig(nullptr, nullptr, nullptr);
        ASSERT_NE(h_, nullptr);
        // The handle is the handler object itself. The cast gives access to the log handle and the
        // configuration record.
        auto *p = static_cast<CKelvorinth *>(h_);
        p->SetLogHandle(hLog_);
        p->m_pPlcConfig->bActive = 1;
        ASSERT_EQ(KelvorinthConfigureSimulation3(h_, "symbols/sim.xml", 0, ~0ull), 0);
        // The handler is running after the configuration alone; this fixture makes no separate
        // connect call.
        ASSERT_EQ(KelvorinthGetState(h_), STATE_RUNNING);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the handle may never
        // have been created.
        if (h_ != nullptr) {
            // EXPECT and not ASSERT, so that the base clean-up below runs even if the delete
            // fails.
            EXPECT_EQ(KelvorinthDelete(h_), 0);
        }
        SimulationTest::TearDown();
    }
    // Looks at the file system directly, independent of the services under test.
    bool Exists(const std::string &name) { return access(tmp_.Path(name).c_str(), F_OK) == 0; }

    RTS_HANDLE h_ = nullptr;
};

TEST_F(SimServicesTest, ResetThenStatusIsRunning)
{
    RTS_I32 st = -5;
    // The simulation starts with status 0, which makes the change to 1 after the accepted reset
    // visible.
    EXPECT_EQ(KelvorinthGetPlcStatus(h_, &st), RESULT_OK);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(KelvorinthResetPlc(h_, 3), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(KelvorinthGetPlcStatus(h_, &st), RESULT_OK);
    EXPECT_EQ(st, 0); /* the refused reset sent nothing */
    EXPECT_EQ(KelvorinthResetPlc(h_, 1), RESULT_OK);
    EXPECT_EQ(KelvorinthGetPlcStatus(h_, &st), RESULT_OK);
    EXPECT_EQ(st, 1);
    /* The simulation offers no application services. */
    RTS_UI64 n = 0;
    // A service the connection does not offer is reported as such, and the check below shows that
    // it does not cost the connection.
    EXPECT_EQ(KelvorinthGetApplicationList(h_, nullptr, &n), RESULT_NOT_SUPPORTED);
    EXPECT_EQ(KelvorinthGetState(h_), STATE_RUNNING);
}

TEST_F(SimServicesTest, FileServicesActOnTheDirectory)
{
    // The steps build on each other: the file is uploaded, the copy is downloaded under a new
    // name, and that one is renamed and then deleted.
    tmp_.Write("data/plc.txt", "controller file");
    EXPECT_EQ(KelvorinthUploadFile(h_, "data/plc.txt", "up.txt"), RESULT_OK);
    EXPECT_EQ(tmp_.Read("up.txt"), "controller file");
    // The order of the names is reversed compared with the upload: the host file comes first, the
    // controller file second.
    EXPECT_EQ(KelvorinthDownloadFile(h_, "up.txt", "data/down.txt"), RESULT_OK);
    EXPECT_EQ(tmp_.Read("data/down.txt"), "controller file");
    EXPECT_EQ(KelvorinthRenameFile(h_, "data/down.txt", "data/renamed.txt"), RESULT_OK);
    // The old name must be gone, which tells a rename from a copy.
    EXPECT_FALSE(Exists("data/down.txt"));
    EXPECT_EQ(tmp_.Read("data/renamed.txt"), "controller file");
    EXPECT_EQ(KelvorinthDeleteFile(h_, "data/renamed.txt"), RESULT_OK);
    EXPECT_FALSE(Exists("data/renamed.txt"));
    /* A file that is not there: the service fails, the connection stays. */
    EXPECT_EQ(KelvorinthDeleteFile(h_, "data/renamed.txt"), RESULT_SERVICE_REFUSED);
    EXPECT_EQ(KelvorinthUploadFile(h_, "data/none.txt", "x.txt"), RESULT_SERVICE_REFUSED);
    // A refused upload must not leave an empty host file behind.
    EXPECT_FALSE(Exists("x.txt"));
    /* Without a host name only a plain relative controller name is used. */
    EXPECT_EQ(KelvorinthUploadFile(h_, "../escape.txt", nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(KelvorinthGetState(h_), STATE_RUNNING);
}

} // namespace
