// The information services of a V3 connection as a part of it: project and application records, renaming the controller, the echo.
#pragma once

#include "RtsTypes.h"
#include "PlcProjectInfo.h"

class V3ServiceLink;

/* What the information services use of the connection beyond its link: the records it hands out
   (the connection's, replaced at each call), the application sessions and whether the last reply
   was one of another service. */
class V3InformationConnection {
public:
    /* The record slots of the connection: New... drops the record held and makes an empty one (null
       without memory), Drop... drops it, the plain accessor gives the one held (may be null). */
    virtual PlcPrjInfo *NewProjectInfo() = 0;
    virtual void DropProjectInfo() = 0;
    virtual PlcPrjInfo *ProjectInfo() = 0;
    virtual PlcAppInfo *NewApplicationInfo() = 0;
    virtual void DropApplicationInfo() = 0;
    virtual PlcAppInfo *ApplicationInfo() = 0;
    virtual long AppLogin(const char *pszApplication, RTS_UI32 *pulAppSessionId, RTS_GUID *pCodeGuid,
                          RTS_GUID *pDataGuid) = 0;
    virtual long AppLogout(RTS_UI32 ulAppSessionId) = 0;
    virtual bool ReplyRejected() const = 0;

protected:
    V3InformationConnection() = default;
    ~V3InformationConnection() = default;
    V3InformationConnection(const V3InformationConnection &) = delete;
    V3InformationConnection &operator=(const V3InformationConnection &) = delete;
};

/* The project- and application-information records (a device error inside a record gives a null
   record with success), renaming the controller with its fallback over the settings service, and the
   echo. */
class V3Information {
public:
    V3Information(V3ServiceLink &link, V3InformationConnection &connection) : m_link(link), m_c(connection) {}
    V3Information(const V3Information &) = delete;
    V3Information &operator=(const V3Information &) = delete;

    /* The connection's GetPrjInfo3, GetAppInfo, RenamePlc and SendEcho, each with its entry and exit
       lines. */
    long GetPrjInfo(PlcPrjInfo **ppPrjInfo);
    long GetAppInfo(const char *pszApplication, PlcPrjInfo **ppPrjInfo, PlcAppInfo **ppAppInfo);
    long RenamePlc(const RTS_WCHAR *pwszNewName);
    long SendEcho(RTS_UI32 *pulSendLength, RTS_UI32 *pulReceiveLength, RTS_I32 *piResult);

    /* A service-layer error (tag 0xFF7F): 0x302, and with bGroupMissingToo 0x301, the device does
       not offer the service (-2); any other non-zero -1; 0 leaves the result as it is. */
    static long ServiceLayerError(RTS_UI16 usError, long lCurrent, bool bGroupMissingToo);

private:
    /* The project-information request into a new record; the removal of one setting of the rename
       fallback. */
    long PrjInfoBody(const char *pszApplication, PlcPrjInfo **ppPrjInfo);
    long RemoveNodeNameKey(const char *pszKey);
    long Exit(const char *pszOperation, long lResult);

    V3ServiceLink &m_link;
    V3InformationConnection &m_c;
};
