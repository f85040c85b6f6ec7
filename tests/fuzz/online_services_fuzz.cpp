// Fuzz target of the logger's and the settings' online services: a small running system (component
// manager, logger, settings, the test server) on a configuration in a temporary directory, and every
// input delivered through the service handler as the layer-7 server delivers a request, with the
// group, service id, session, reply capacity and header sizes taken from the input. The system is
// started afresh every few thousand inputs so that written settings do not pile up.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "CM.h"
#include "CmpBinTagUtil.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "LogOnline.h"
#include "SettingsOnline.h"
#include "../support/ServerDouble.h"

extern "C" {
RTS_RESULT CmpMemPool__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysFile__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysMem__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysOut__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTime__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTarget__Entry(COMPONENT_INIT_RECORD *);
}

namespace {

constexpr int kInputsPerStart = 2000;
constexpr RTS_UI32 kMaxReplyCapacity = 8192;

const char *const kConfig = "[SysMem]\nLinux.Memlock=0\n[Fuzz]\nNumber=42\nText=hello\n";

struct System {
    std::string dir;
    bool started = false;
    bool manualLog = false;
    bool manualSettg = false;
    int inputs = 0;

    void Start()
    {
        if (dir.empty()) {
            char tmpl[] = "/tmp/onlinefuzzXXXXXX";
            if (mkdtemp(tmpl) == nullptr)
                abort();
            dir = tmpl;
        }
        const std::string config = dir + "/Gateway.cfg";
        std::ofstream(config, std::ios::trunc) << kConfig;
        srvdouble::Reset();
        static const STATIC_COMPONENT_ROW table[] = {
            {"CmpMemPool", CmpMemPool__Entry, 0},
            {"CmpLog", CmpLog__Entry, 0},
            {"CmpSettings", CmpSettings__Entry, 0},
            {"SysFile", SysFile__Entry, 1},
            {"SysMem", SysMem__Entry, 1},
            {"SysOut", SysOut__Entry, 1},
            {"SysTime", SysTime__Entry, 1},
            {"SysTarget", SysTarget__Entry, 1},
            {"CmpEventMgr", CmpEventMgr__Entry, 0},
            {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
            {srvdouble::kName, srvdouble::Entry, 0},
            {nullptr, nullptr, 0},
        };
        CMInit3(config.c_str(), table, 0);
        static const bool s_bAtExit = atexit(AtExit) == 0;
        (void)s_bAtExit;
        /* Online parts a component does not start through its own hooks. */
        manualLog = !srvdouble::HasHandler(LOG_SERVICE_GROUP);
        if (manualLog)
            LogOnlineHook(CH_INIT_COMM, 0, 0);
        manualSettg = !srvdouble::HasHandler(SETTG_SERVICE_GROUP);
        if (manualSettg)
            SettgOnlineHook(CH_INIT_COMM, 0, 0);
        started = true;
        inputs = 0;
    }

    void Stop()
    {
        if (!started)
            return;
        if (manualLog)
            LogOnlineHook(CH_EXIT_COMM, 0, 0);
        if (manualSettg)
            SettgOnlineHook(CH_EXIT_COMM, 0, 0);
        CMExit();
        started = false;
    }

    /* The end of the process: the system is stopped before the manager's own state goes away
       (registered after the manager's first start, so it runs before that state's destructor). */
    static void AtExit();
};

System &Sys()
{
    static System *s = new System; /* never destroyed: AtExit is its end */
    return *s;
}

void System::AtExit()
{
    System &sys = Sys();
    sys.Stop();
    if (!sys.dir.empty()) {
        const std::string cmd = "rm -rf '" + sys.dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", sys.dir.c_str());
    }
}

RTS_UI32 Read(const uint8_t *p, size_t n)
{
    RTS_UI32 v = 0;
    memcpy(&v, p, n);
    return v;
}

} // namespace

/* Input: flags (1 byte), service id (2), session (4), reply capacity (2), content size (4), then the
   body. Flags: bit 0 the settings group (else the logger's), bit 1 any 16-bit service id (else one
   near the offered ones), bit 2 a header content size of its own (else the body's size), bit 3 a
   delivered size shorter than the body. */
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t kHead = 13;
    if (size < kHead || size > kHead + 16384)
        return 0;
    System &sys = Sys();
    if (!sys.started || sys.inputs >= kInputsPerStart) {
        sys.Stop();
        sys.Start();
    }
    sys.inputs++;

    const uint8_t flags = data[0];
    srvdouble::Request q;
    q.group = (flags & 1) ? SETTG_SERVICE_GROUP : LOG_SERVICE_GROUP;
    const RTS_UI32 service = Read(data + 1, 2);
    q.service = (RTS_UI16)((flags & 2) ? service : service % 10);
    q.session = Read(data + 3, 4);
    q.replyCapacity = Read(data + 7, 2) % (kMaxReplyCapacity + 1);
    q.body.assign(data + kHead, data + size);
    if (flags & 4)
        q.contentSize = Read(data + 9, 4);
    /* Never more than the request buffer holds: the server delivers what it received. */
    if ((flags & 8) && !q.body.empty())
        q.deliveredSize = Read(data + 9, 4) % q.body.size();
    q.channel = 1 + (flags >> 4);
    srvdouble::Deliver(q);
    return 0;
}
