// Boot applications and retain data of a V3 controller as a part of its connection: registering and
// reloading boot applications, saving and restoring the retain data of one application or of every
// application on the controller, through the connection's service link.
#pragma once

#include "RtsTypes.h"
#include "CmpBinTagUtil.h"

class V3ServiceLink;

/* What these services use of the connection beyond its link: the application sessions and list,
   whether the last reply was one of another service, and the reading of a service-layer error. */
class V3BootRetainConnection {
public:
    virtual long AppLogin(const char *pszApplication, RTS_UI32 *pulAppSessionId) = 0;
    virtual long AppLogout(RTS_UI32 ulAppSessionId) = 0;
    virtual long GetApplicationList(char ***pppszApplications, RTS_UI64 *pulCount) = 0;
    /* The nested tag naming the application session. */
    virtual RTS_RESULT PutAppSession(BTAG_WRITER *w, RTS_UI32 ulApp) = 0;
    virtual bool ReplyRejected() const = 0;
    /* The result after a service-layer error of the reply (0 leaves lCurrent as it is). */
    virtual long ServiceLayerError(RTS_UI16 usError, long lCurrent) = 0;

protected:
    V3BootRetainConnection() = default;
    ~V3BootRetainConnection() = default;
    V3BootRetainConnection(const V3BootRetainConnection &) = delete;
    V3BootRetainConnection &operator=(const V3BootRetainConnection &) = delete;
};

class V3BootRetain {
public:
    V3BootRetain(V3ServiceLink &link, V3BootRetainConnection &connection) : m_link(link), m_c(connection) {}
    V3BootRetain(const V3BootRetain &) = delete;
    V3BootRetain &operator=(const V3BootRetain &) = delete;

    /* The operations of the connection, each with its entry and exit lines. SaveStep is the retain
       save with a backup step: 0 is the plain save; 1 and 2 are the steps of an application backup,
       sent in tag 0x14 (without an application nothing but that step goes out). */
    long ReloadBootproject(RTS_I32 *piResult);
    long BootAppRegister(const char *pszApplication, RTS_I32 *piResult);
    long BootAppReload(const char *pszApplication, RTS_I32 *piResult);
    long RetainSaveStep(RTS_UI8 *pbyBuffer, RTS_UI64 ulLength, const char *pszApplication, RTS_UI16 usBackupStep,
                        RTS_I32 *piResult);
    long RetainRestore(RTS_UI8 *pbyBuffer, RTS_UI64 ulLength, const char *pszApplication, RTS_I32 *piResult);

    /* The container 0x81 naming an application. */
    static RTS_RESULT PutAppName(BTAG_WRITER *w, const char *pszApplication);

private:
    /* One boot-application request, the retain request itself (by session, backup step or name)
       and the retain operation over every application. */
    long BootAppService(const char *pszOperation, RTS_UI16 usService, const char *pszApplication, RTS_I32 *piResult);
    long RetainExchange(bool bRestore, RTS_UI32 ulAppSession, RTS_UI16 usBackupStep, const char *pszByName,
                        const char *pszFile, RTS_UI8 *pbyBuffer, RTS_UI64 ulLength, RTS_I32 *piResult);
    long RetainForAll(bool bRestore, RTS_I32 *piResult);

    V3ServiceLink &m_link;
    V3BootRetainConnection &m_c;
};
