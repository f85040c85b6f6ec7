// The information operations of a V3 connection, carried out by its part V3Information: the project
// and application records, renaming the controller and the echo.
#include "PLCComBase3.h"

#include <new>

long CPLCComBase3::GetPrjInfo3(PlcPrjInfo **ppPrjInfo) { return m_information.GetPrjInfo(ppPrjInfo); }

long CPLCComBase3::GetAppInfo(const char *pszApplication, PlcPrjInfo **ppPrjInfo, PlcAppInfo **ppAppInfo)
{
    return m_information.GetAppInfo(pszApplication, ppPrjInfo, ppAppInfo);
}

long CPLCComBase3::RenamePlc(const RTS_WCHAR *pwszNewName) { return m_information.RenamePlc(pwszNewName); }

long CPLCComBase3::SendEcho(RTS_UI32 *pulSendLength, RTS_UI32 *pulReceiveLength, RTS_I32 *piResult)
{
    return m_information.SendEcho(pulSendLength, pulReceiveLength, piResult);
}

long CPLCComBase3::ServiceLayerError(RTS_UI16 usError, long lCurrent, bool bGroupMissingToo)
{
    return V3Information::ServiceLayerError(usError, lCurrent, bGroupMissingToo);
}

PlcPrjInfo *CPLCComBase3::InformationOps::NewProjectInfo()
{
    m_c.FreeProjectInfo();
    m_c.m_pPrjInfo = new (std::nothrow) PlcPrjInfo{};
    return m_c.m_pPrjInfo;
}

PlcAppInfo *CPLCComBase3::InformationOps::NewApplicationInfo()
{
    m_c.FreeApplicationInfo();
    m_c.m_pAppInfo = new (std::nothrow) PlcAppInfo{};
    return m_c.m_pAppInfo;
}
