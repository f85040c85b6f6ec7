// C interface of the online device, application and file services: each function hands its
// arguments unchanged to the handler operation of the same name; a null handle answers 1.
#include "KelvorinthCApiOnline.h"
#include "EasyKelvorinth.h"

namespace {

// Wraps a C++ handler object behind plain C functions: each call goes through Forward, which tests
// the handle, turns it back into the object and runs a small lambda that makes the member call.
// The handle test comes first, so on a null handle the lambda does not run and no output parameter
// is written; callers must look at the answer before they read an output. Apart from the progress
// argument of backup and restore, no argument is checked here, so a null string or output pointer
// reaches the handler as it is.
constexpr RTS_INTPTR kNullHandle = 1;

/* Null handle: 1; otherwise the handler operation. */
template <typename F>
RTS_INTPTR Forward(RTS_HANDLE h, F &&f)
{
    // The cast must name the class the handle was made from, CEasyKelvorinth, since a void pointer
    // carries no type to correct it. The lambdas take the base CKelvorinth; the compiler does that
    // conversion at the call of f, where it knows both classes. Casting the handle straight to the
    // base could give a wrong address.
    return h == nullptr ? kNullHandle : f(static_cast<CEasyKelvorinth *>(h));
}

} // namespace

extern "C" {

RTS_INTPTR KelvorinthGetPlcStatus(RTS_HANDLE h, RTS_I32 *plStatus)
{
    // Capturing by reference is enough here and below, because Forward runs the lambda before it
    // returns and keeps no copy of it.
    return Forward(h, [&](CKelvorinth *p) { return p->GetPlcStatus(plStatus); });
}

RTS_INTPTR KelvorinthSetPlcStatus(RTS_HANDLE h, RTS_UI32 ulStatus)
{
    return Forward(h, [&](CKelvorinth *p) { return p->SetPlcStatus(ulStatus); });
}

RTS_INTPTR KelvorinthResetPlc(RTS_HANDLE h, RTS_UI32 ulResetCommand)
{
    return Forward(h, [&](CKelvorinth *p) { return p->ResetPlc(ulResetCommand); });
}

RTS_INTPTR KelvorinthGetApplicationList(RTS_HANDLE h, char ***pppszApplications, RTS_UI64 *pulNumOfApplications)
{
    return Forward(h, [&](CKelvorinth *p) { return p->GetApplicationList(pppszApplications, pulNumOfApplications); });
}

RTS_INTPTR KelvorinthCheckApplicationFileConsistency(RTS_HANDLE h, const char *pszApplication,
                                                     RTS_I32 *plBootprojectResult, RTS_I32 *plArchiveResult)
{
    // Both results have the same pointer type, so the compiler would not notice if they changed
    // places: boot project first, archive second.
    return Forward(h, [&](CKelvorinth *p) {
        return p->CheckApplicationFileConsistency(pszApplication, plBootprojectResult, plArchiveResult);
    });
}

// The comparison result is 64 bits wide, unlike the 32-bit results of
// KelvorinthCheckApplicationFileConsistency, so the two checks cannot share a result variable.
RTS_INTPTR KelvorinthCheckHostApplicationFileConsistency(RTS_HANDLE h, const char *pszHostApplicationFile,
                                                         RTS_I64 *plComparisonResult, PlcAppInfo **ppAppInfo2)
{
    return Forward(h, [&](CKelvorinth *p) {
        return p->CheckHostApplicationFileConsistency(pszHostApplicationFile, plComparisonResult, ppAppInfo2);
    });
}

// The application name comes last here and in the set and reset functions below, but directly
// after the handle in KelvorinthGetApplicationInfo.
RTS_INTPTR KelvorinthGetApplicationStatus(RTS_HANDLE h, RTS_I32 *plStatus, const char *pszApplication)
{
    return Forward(h, [&](CKelvorinth *p) { return p->GetApplicationStatus(plStatus, pszApplication); });
}

RTS_INTPTR KelvorinthSetApplicationStatus(RTS_HANDLE h, RTS_UI32 ulStatus, const char *pszApplication)
{
    return Forward(h, [&](CKelvorinth *p) { return p->SetApplicationStatus(ulStatus, pszApplication); });
}

RTS_INTPTR KelvorinthResetApplication(RTS_HANDLE h, RTS_UI32 ulResetCommand, const char *pszApplication)
{
    return Forward(h, [&](CKelvorinth *p) { return p->ResetApplication(ulResetCommand, pszApplication); });
}

RTS_INTPTR KelvorinthGetResetOriginDeviceConfig(RTS_HANDLE h, RTS_UI32 *pulConfigOptions, RTS_UI32 *pulRights,
                                                RTS_UI32 *pulThird)
{
    return Forward(h,
                   [&](CKelvorinth *p) { return p->GetResetOriginDeviceConfig(pulConfigOptions, pulRights, pulThird); });
}

RTS_INTPTR KelvorinthResetOriginDevice(RTS_HANDLE h, RTS_UI32 ulConfig, RTS_UI32 *pulResults)
{
    return Forward(h, [&](CKelvorinth *p) { return p->ResetOriginDevice(ulConfig, pulResults); });
}

RTS_INTPTR KelvorinthResetOriginDeviceByConfig(RTS_HANDLE h)
{
    return Forward(h, [&](CKelvorinth *p) { return p->ResetOriginDeviceByConfig(); });
}

RTS_INTPTR KelvorinthGetDeviceOperationMode(RTS_HANDLE h, RTS_I32 *plMode)
{
    return Forward(h, [&](CKelvorinth *p) { return p->GetDeviceOperationMode(plMode); });
}

RTS_INTPTR KelvorinthSetDeviceOperationMode(RTS_HANDLE h, RTS_I32 lMode)
{
    return Forward(h, [&](CKelvorinth *p) { return p->SetDeviceOperationMode(lMode); });
}

RTS_INTPTR KelvorinthUploadFile(RTS_HANDLE h, const char *pszPlcFile, const char *pszHostFile)
{
    return Forward(h, [&](CKelvorinth *p) { return p->UploadFile(pszPlcFile, pszHostFile); });
}

RTS_INTPTR KelvorinthDownloadFile(RTS_HANDLE h, const char *pszHostFile, const char *pszPlcFile)
{
    // Source first, target second, as in KelvorinthUploadFile, so the host file leads here and the
    // controller file leads there. Both are plain strings, and a swapped pair would still compile.
    return Forward(h, [&](CKelvorinth *p) { return p->DownloadFile(pszHostFile, pszPlcFile); });
}

RTS_INTPTR KelvorinthRenameFile(RTS_HANDLE h, const char *pszOldName, const char *pszNewName)
{
    return Forward(h, [&](CKelvorinth *p) { return p->RenameFile(pszOldName, pszNewName); });
}

RTS_INTPTR KelvorinthDeleteFile(RTS_HANDLE h, const char *pszFile)
{
    return Forward(h, [&](CKelvorinth *p) { return p->DeleteFile(pszFile); });
}

RTS_INTPTR KelvorinthReloadBootproject(RTS_HANDLE h)
{
    return Forward(h, [&](CKelvorinth *p) { return p->ReloadBootproject(); });
}

RTS_INTPTR KelvorinthRegisterBootApplication(RTS_HANDLE h, const char *pszApplication)
{
    return Forward(h, [&](CKelvorinth *p) { return p->RegisterBootApplication(pszApplication); });
}

RTS_INTPTR KelvorinthReloadBootApplication(RTS_HANDLE h, const char *pszApplication)
{
    return Forward(h, [&](CKelvorinth *p) { return p->ReloadBootApplication(pszApplication); });
}

RTS_INTPTR KelvorinthSaveRetains(RTS_HANDLE h, RTS_UI8 *pbyRetains, RTS_UI64 ulLength, const char *pszApplication)
{
    // The length goes by value, so the handler cannot report a size back through it; the caller
    // has to know the buffer size beforehand.
    return Forward(h, [&](CKelvorinth *p) { return p->SaveRetains(pbyRetains, ulLength, pszApplication); });
}

RTS_INTPTR KelvorinthRestoreRetains(RTS_HANDLE h, RTS_UI8 *pbyRetains, RTS_UI64 ulLength, const char *pszApplication)
{
    return Forward(h, [&](CKelvorinth *p) { return p->RestoreRetains(pbyRetains, ulLength, pszApplication); });
}

RTS_INTPTR KelvorinthGetProjectInfo(RTS_HANDLE h, PlcPrjInfo **ppPrjInfo)
{
    return Forward(h, [&](CKelvorinth *p) { return p->GetProjectInfo(ppPrjInfo); });
}

RTS_INTPTR KelvorinthGetApplicationInfo(RTS_HANDLE h, const char *pszApplication, PlcPrjInfo **ppPrjInfo,
                                        PlcAppInfo **ppAppInfo)
{
    return Forward(h, [&](CKelvorinth *p) { return p->GetApplicationInfo(pszApplication, ppPrjInfo, ppAppInfo); });
}

RTS_INTPTR KelvorinthGetApplicationInfo2(RTS_HANDLE h, const char *pszApplication, PlcPrjInfo **ppPrjInfo,
                                         PlcAppInfo **ppAppInfo)
{
    // The parameters match those of KelvorinthGetApplicationInfo exactly, so only the member name
    // keeps the two operations apart.
    return Forward(h, [&](CKelvorinth *p) { return p->GetApplicationInfo2(pszApplication, ppPrjInfo, ppAppInfo); });
}

RTS_INTPTR KelvorinthBackupIECApplications(RTS_HANDLE h, const char *pszBackupFilePath, void *pfProgress,
                                           RTS_UI32 bForceBackup, RTS_UI32 bCreateTbf)
{
    return Forward(h, [&](CKelvorinth *p) {
        // The test sits inside the lambda, so the null handle wins: a null handle with a callback
        // answers 1, a valid handle with a callback answers RESULT_INVALID_PARAMETER, and neither
        // starts a backup. The cast gives this return the type of the handler's answer, as a
        // lambda with a deduced return type needs the same type at every return.
        if (pfProgress != nullptr)
            return static_cast<RTS_INTPTR>(RESULT_INVALID_PARAMETER);
        return p->BackupIECApplications(pszBackupFilePath, nullptr, bForceBackup, bCreateTbf);
    });
}

RTS_INTPTR KelvorinthRestoreIECApplications(RTS_HANDLE h, const char *pszRestoreFilePath, void *pfProgress,
                                            RTS_UI32 bStartBootprojects)
{
    return Forward(h, [&](CKelvorinth *p) {
        if (pfProgress != nullptr)
            return static_cast<RTS_INTPTR>(RESULT_INVALID_PARAMETER);
        // pfProgress is known to be null at this point, so a literal null stands in for it and the
        // untyped pointer of the C interface never has to be converted to the handler's parameter
        // type.
        return p->RestoreIECApplications(pszRestoreFilePath, nullptr, bStartBootprojects);
    });
}

RTS_INTPTR KelvorinthSendPlcEcho(RTS_HANDLE h, RTS_UI32 *pulSendDataLen, RTS_UI32 *pulReceiveDataLen)
{
    return Forward(h, [&](CKelvorinth *p) { return p->SendPlcEcho(pulSendDataLen, pulReceiveDataLen); });
}

} // extern "C"
