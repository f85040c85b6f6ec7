// Application backup and restore of a V3 controller as a part of its connection: the backup into a
// host directory with its description file and the restore of such a backup, each carried out
// through the connection operations the part is given.
#pragma once

#include "RtsTypes.h"
#include "SymbolStorage.h"

#include <stdarg.h>

struct tagPlcDeviceInfo;

/* The connection operations a backup or restore uses, in the connection's own semantics. */
class V3BackupConnection {
public:
    virtual long GetDeviceInfo(struct tagPlcDeviceInfo **ppDeviceInfo) = 0;
    virtual long GetApplicationList(char ***pppszApplications, RTS_UI64 *pulCount) = 0;
    virtual long GetApplicationStatus(RTS_I32 *piStatus, const char *pszApplication) = 0;
    virtual long SetApplicationStatus(RTS_I32 iStatus, const char *pszApplication) = 0;
    virtual long CheckAppFileConsistency(RTS_I32 *piResult, const char *pszApplication, RTS_I32 *piBootResult,
                                         RTS_I32 *piArchiveResult) = 0;
    virtual long GetDeviceOpMode(RTS_I32 *piMode) = 0;
    virtual long ResetOriginDevice(RTS_UI32 ulConfig, RTS_UI32 *pulResults, RTS_I32 *piResult) = 0;
    virtual long ReloadBootproject(RTS_I32 *piResult) = 0;
    virtual long BootAppRegister(const char *pszApplication, RTS_I32 *piResult) = 0;
    virtual long RetainRestore(RTS_UI8 *pbyBuffer, RTS_UI64 ulLength, const char *pszApplication, RTS_I32 *piResult) = 0;
    virtual long RetainSaveStep(RTS_UI8 *pbyBuffer, RTS_UI64 ulLength, const char *pszApplication, RTS_UI16 usBackupStep,
                                RTS_I32 *piResult) = 0;
    virtual long UploadFile(const char *pszPlcFile, const char *pszHostFile, RTS_I32 *piResult, RTS_I32 iFlag) = 0;
    virtual long DownloadFile(const char *pszHostFile, const char *pszPlcFile, RTS_I32 *piResult, RTS_I32 iFlag) = 0;
    virtual long ReadDirectory(NameList **ppList, const char *pszDirectory, RTS_I32 *piResult) = 0;
    virtual void LogV(RTS_I32 iClass, RTS_I32 iErrorId, const char *pszFormat, va_list args) = 0;

    void Log(RTS_I32 iClass, RTS_I32 iErrorId, const char *pszFormat, ...) __attribute__((format(printf, 4, 5)))
    {
        va_list args;
        va_start(args, pszFormat);
        LogV(iClass, iErrorId, pszFormat, args);
        va_end(args);
    }

protected:
    V3BackupConnection() = default;
    ~V3BackupConnection() = default;
    V3BackupConnection(const V3BackupConnection &) = delete;
    V3BackupConnection &operator=(const V3BackupConnection &) = delete;
};

class V3Backup {
public:
    explicit V3Backup(V3BackupConnection &connection) : m_c(connection) {}
    V3Backup(const V3Backup &) = delete;
    V3Backup &operator=(const V3Backup &) = delete;

    /* The connection's ApplicationsBackup and ApplicationsRestore, with their entry and exit lines. */
    long Backup(const char *pszPath, RTS_I32 bForce, RTS_I32 bCreateArchive, RTS_I32 *piResult);
    long Restore(const char *pszPath, RTS_I32 bStartBootProjects, RTS_I32 *piResult);

private:
    V3BackupConnection &m_c;
};
