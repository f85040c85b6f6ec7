// Base class of every controller connection of the client library: the virtual operations in
// their fixed slot order with their defaults, the shared members (configuration copies, logger,
// credentials, byte order, type-name table, symbol table, device and project information) and the
// legacy service defaults that go through the connection's own SendService.
#pragma once

#include "RtsTypes.h"
#include "PlcConfig.h"
#include "PlcTypeDesc.h"
#include "SymbolStorage.h"
#include "TypeTable.h"
#include "PlcComResults.h"
#include "PlcDeviceInfo.h"
#include "PlcProjectInfo.h"
#include "VarValue.h"

#include <stdarg.h>

/* Component id the connections log under. */
#define PLCCOM_LOG_CMPID 42u

/* Reply buffers that SendService allocates are new[] arrays of bytes; the caller releases them
   with delete[]. */
class CPLCComBase {
public:
    // Runs before the body of a derived constructor, so what CPLCComBase3 then writes to shared
    // members, such as m_iInitStatus when encryption cannot be set up, replaces whatever was set
    // here.
    CPLCComBase(const PlcConfig *pConfig, const PlcDeviceDesc *pDevice, RTS_HANDLE hLogger);
    // Virtual, so deleting through a base pointer runs the derived teardown first. The base
    // members still exist during that time, which is why the CPLCComBase3 destructor can still
    // log.
    virtual ~CPLCComBase();

    // Copying is ruled out because the object holds raw pointers, and because CPLCComBase3 hands
    // its own address to a task and to the TLS verify callback. A memberwise copy would share the
    // pointers, while the task went on working for the source object.
    CPLCComBase(const CPLCComBase &) = delete;
    CPLCComBase &operator=(const CPLCComBase &) = delete;

    /* ---- virtual operations, in slot order ---- */
    virtual RTS_I32 GetInitStatus();
    // The declaration order fixes the slot numbers. Inserting, removing or moving a virtual here
    // shifts every slot after it, so all users of the class must then be rebuilt together.
    virtual long ScanNetwork(void *pOwner, void *pfFound);
    virtual long SetConfigInteractive(PlcConfig *pConfig, PlcDeviceDesc *pDevice);
    virtual void SetLogger(RTS_HANDLE hLogger);
    virtual void SetLogging(RTS_I32 bLogToFile, RTS_UI64 ulLogFilter);
    // The format attribute counts the implicit this as argument 1, so pszFormat is argument 4 and
    // the variable arguments start at 5. Dropping the attribute would lose the compile-time check
    // of format strings against their arguments.
    virtual long Log(RTS_I32 iClass, RTS_I32 iErrorId, const char *pszFormat, ...) __attribute__((format(printf, 4, 5)));
    virtual long Open() = 0;
    virtual long Close() = 0;
    virtual long CreateSession(const char *pszProduct, const char *pszVendor, const char *pszVersion, RTS_UI16 usClientType);
    virtual long Login() = 0;
    virtual long Logout() = 0;
    virtual long AddUser(const char *pszUser, const char *pszPassword, RTS_I32 iFlags);
    virtual long CheckConnectResult();
    virtual long SetProjectName(const char *pszProjectName);
    virtual long CheckProjectIds() = 0;
    virtual long CheckConnection();
    virtual RTS_UI64 GetProjectId();
    // Pure, so each connection has to answer it, even if only with a refusal: CPLCComBase3 returns
    // PLCCOM_FAILED without touching the buffer.
    virtual long GetProjectName(char *pszBuffer, RTS_UI64 ulSize) = 0;
    virtual long GetPlcStatus(RTS_I32 *piStatus);
    virtual long SetPlcStatus(RTS_I32 iStatus);
    virtual long ResetPlc(RTS_I32 iCommand);
    virtual long GetApplicationList(char ***pppszApplications, RTS_UI64 *pulCount);
    virtual long CheckAppFileConsistency(RTS_I32 *piResult, const char *pszApplication, RTS_I32 *piBootResult,
                                         RTS_I32 *piArchiveResult);
    virtual long GetAppFileGUIDs(const char *pszAppFile, RTS_GUID *pCodeGuid, RTS_GUID *pDataGuid);
    virtual long GetApplicationStatus(RTS_I32 *piStatus, const char *pszApplication);
    virtual long SetApplicationStatus(RTS_I32 iStatus, const char *pszApplication);
    virtual long ResetApplication(RTS_I32 iCommand, const char *pszApplication);
    virtual long GetResetOriginDeviceConfig(RTS_UI32 *pulOptions, RTS_UI32 *pulRights, RTS_UI32 *pulThird,
                                            RTS_I32 *piResult);
    virtual long ResetOriginDevice(RTS_UI32 ulConfig, RTS_UI32 *pulResults, RTS_I32 *piResult);
    virtual long GetDeviceOpMode(RTS_I32 *piMode);
    virtual long SetDeviceOpMode(RTS_I32 iMode, RTS_I32 *piResult);
    virtual long LoadSymbols() = 0;
    virtual long LoadSymbolsOffline();
    virtual long DeleteSymbols() = 0;
    virtual long GetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols) = 0;
    virtual long GetSymbolAddress(RTS_UI64 ulIndex, char *pszBuffer, RTS_I64 lLength);
    virtual long GetSymbol(const char *pszName, SymbolEntry *pSymbol);
    virtual long ExpandSymbol(const char *pszName, SymbolEntry **ppElements, RTS_UI64 *pulCount);
    virtual long ReleaseExpandedSymbols(SymbolEntry *pElements);
    virtual long GetTypes(PlcTypeDesc **ppTypes, RTS_UI64 *pulNumOfTypes);
    // The returned list is an opaque handle that the other list operations take back as void *.
    // The compiler therefore cannot tell a list from any other pointer, and callers must keep
    // track of which handle belongs to which connection.
    virtual void *DefineVarList(const char **ppszNames, RTS_UI64 ulCount, RTS_I32 bDataChange, RTS_UI64 ulFlags,
                                RTS_I64 *plResult) = 0;
    virtual long DeleteVarList(void *pVarList, RTS_I32 bDeleteLocalListOnly) = 0;
    virtual long AddVarsToVarList(void *pVarList, const char **ppszNames, RTS_UI64 ulCount, VarValue ***pppValues);
    virtual long RemoveVarsFromVarList(void *pVarList, const RTS_UI64 *pulIndices, RTS_UI64 ulCount,
                                       VarValue ***pppValues);
    virtual long CopyVarListIndices(void *pVarList, RTS_UI64 *pulArray, RTS_UI64 ulSize, RTS_UI64 ulFlags);
    virtual long SendVarList(void *pVarList, RTS_HANDLE hEvent, RTS_HANDLE hSem, RTS_I32 *piDone,
                             RTS_I32 bGetChangedValues, RTS_UI64 *pulVarFlags) = 0;
    virtual long ReadVarList(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount) = 0;
    virtual long GetVarListValues(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount) = 0;
    virtual long GetChangedVarList(void *pVarList, RTS_UI64 *pulVarFlags, VarValue ***pppValues, RTS_UI64 *pulCount,
                                   RTS_UI64 **ppulChanged, RTS_UI64 *pulNumChanged);
    virtual long WriteVarList(void *pVarList, RTS_UI64 ulCount, const void *const *ppValues,
                              const RTS_UI64 *pulSizes) = 0;
    virtual long WriteVars(const char **ppszNames, RTS_UI64 ulCount, const void *const *ppValues,
                           const RTS_UI64 *pulSizes) = 0;
    // In CPLCComBase3 the reply arguments work in two ways. If *ppbyReply is null, the method
    // allocates the buffer and hands it over on success; if it is set, it is the caller's buffer
    // and *pulReplySize must hold its capacity on entry. On return *pulReplySize is the reply
    // length, or 0 after a failed exchange.
    virtual long SendService(const RTS_UI8 *pbyRequest, RTS_UI64 ulRequestSize, RTS_UI8 **ppbyReply,
                             RTS_UI64 *pulReplySize) = 0;
    virtual long SetMotorola(RTS_I64 lMotorola);
    virtual long SetTimeout(RTS_UI64 ulTimeout);
    virtual RTS_UI64 GetTimeout();
    virtual RTS_UI64 GetNumTries();
    virtual RTS_I64 GetChannelHandle();
    virtual long SetCredentials(const char *pszUser, RTS_UI64 ulUserSize, const char *pszPassword,
                                RTS_UI64 ulPasswordSize);
    virtual long SaveCredentials();
    virtual long RestoreCredentials();
    // The controller path comes first here and the host path first in DownloadFile. Both are const
    // char *, so swapped arguments compile without a warning.
    virtual long UploadFile(const char *pszPlcFile, const char *pszHostFile, RTS_I32 *piResult, RTS_I32 iFlag);
    virtual long DownloadFile(const char *pszHostFile, const char *pszPlcFile, RTS_I32 *piResult, RTS_I32 iFlag);
    virtual long FileRename(const char *pszOldName, const char *pszNewName, RTS_I32 *piResult);
    virtual long FileDelete(const char *pszName, RTS_I32 *piResult);
    virtual long CreateDirectory(const char *pszDirectory, RTS_I32 *piResult);
    virtual long RenameDirectory(const char *pszOldName, const char *pszNewName, RTS_I32 *piResult);
    virtual long DeleteDirectory(const char *pszDirectory, RTS_I32 *piResult);
    virtual long ReadDirectory(NameList **ppList, const char *pszDirectory, RTS_I32 *piResult);
    virtual long ReloadBootproject(RTS_I32 *piResult);
    virtual long BootAppRegister(const char *pszApplication, RTS_I32 *piResult);
    virtual long BootAppReload(const char *pszApplication, RTS_I32 *piResult);
    // Has no parameter for a backup step; CPLCComBase3 serves this slot as step 0 of its own
    // RetainSaveStep.
    virtual long RetainSave(RTS_UI8 *pbyBuffer, RTS_UI64 ulLength, const char *pszApplication, RTS_I32 *piResult);
    virtual long RetainRestore(RTS_UI8 *pbyBuffer, RTS_UI64 ulLength, const char *pszApplication, RTS_I32 *piResult);
    virtual long SendEcho(RTS_UI32 *pulSendLength, RTS_UI32 *pulReceiveLength, RTS_I32 *piResult);
    virtual long GetPrjInfo3(PlcPrjInfo **ppPrjInfo);
    virtual long GetAppInfo(const char *pszApplication, PlcPrjInfo **ppPrjInfo, PlcAppInfo **ppAppInfo);
    virtual long ApplicationsBackup(const char *pszPath, RTS_I32 bForce, RTS_I32 bCreateArchive, RTS_I32 *piResult);
    virtual long ApplicationsRestore(const char *pszPath, RTS_I32 bStartBootProjects, RTS_I32 *piResult);
    virtual RTS_UI64 GetSessionId();
    virtual long GetDeviceInfo(PlcDeviceInfo **ppDeviceInfo);
    virtual long RenamePlc(const RTS_WCHAR *pwszNewName);
    virtual long ReadV2DevInfo();
    virtual void ClearDeviceInfo();

    /* ---- helpers of the derived classes ---- */
    long SwapBytes(void *pBuffer, RTS_UI64 n);
    long SwapArray(void *pBuffer, RTS_UI64 ulElementSize, RTS_UI64 ulCount);
    RTS_UI16 Swap16(RTS_UI16 v);
    RTS_I32 Swap16Signed(RTS_UI16 v);
    // CPLCComBase3::PutU32 calls this on each value without testing the byte order itself, so the
    // decision whether bytes really change places rests here.
    RTS_UI32 Swap32(RTS_UI32 v);
    RTS_I32 Swap32Signed(RTS_UI32 v);
    RTS_UI64 GetTypeIdByName(const char *pszType, RTS_UI64 ulSize);
    void FreeProjectInfo();
    void FreeApplicationInfo();
    static RTS_I32 IsValidName(const char *pszText, RTS_I64 lLength);
    // CPLCComBase3 declares a PutBytes with other parameters, which hides this one inside that
    // class; a call from there needs the CPLCComBase:: qualifier. The cursor is passed by address
    // so that it can be moved.
    static void PutBytes(RTS_UI8 **ppCursor, const void *pSource, RTS_UI64 n);
    static void GetBytes(void *pDestination, const RTS_UI8 **ppCursor, RTS_UI64 n);

protected:
    // Takes a started va_list because the variable arguments of Log cannot be passed on as "...";
    // whoever starts the list also has to end it.
    long LogV(RTS_I32 iClass, RTS_I32 iErrorId, const char *pszFormat, va_list args);

    RTS_I64 m_lId = -1;
    // The pointer members start as null through their initialisers, so a constructor that skips a
    // part, for example because no device was given, leaves no indeterminate pointer for the
    // teardown.
    char *m_pszProjectName = nullptr;
    char *m_pszSymbolFilePath = nullptr;
    char *m_pszDllDirectory = nullptr;
    RTS_I64 m_lChannel = -1;
    RTS_UI64 m_ulTimeout = 10000;
    RTS_UI64 m_ulNumTries = 3;
    // Size of the connection's request buffer and the upper bound of a request. While it is not
    // larger than SERVICE_HEADER_SIZE, CPLCComBase3::ExchangeService refuses to send, because no
    // room for a body would remain.
    RTS_UI32 m_ulBufferSize = 0;
    // Byte order of the controller, used as a truth value and compared with m_iHostMotorola. Bytes
    // are swapped only when the two differ: 1 against 0 swaps, 1 against 1 does not.
    RTS_I64 m_lMotorola = 0;
    RTS_I32 m_iHostMotorola = 0;
    // Starts as not ready. CPLCComBase3 sets PLCCOMSTATUS_NO_ENCRYPTION_POSSIBLE when the TLS
    // context, the task or one of its events cannot be created; a constructor has no return value,
    // so this is how the failure can be asked for.
    RTS_I32 m_iInitStatus = PLCCOMSTATUS_NOT_READY;
    RTS_UI64 m_ulLogFilter = 0;
    RTS_HANDLE m_hLogger = nullptr;
    RTS_I32 m_bLogToFile = 0;
    HashTable m_typeTable;
    RTS_UI64 m_ulProjectId = 0;
    RTS_UI64 m_ulNumOfSymbols = 0;
    SymbolEntry *m_pSymbols = nullptr;
    PlcPrjInfo *m_pPrjInfo = nullptr;
    PlcAppInfo *m_pAppInfo = nullptr;
    // May be null. CPLCComBase3 tests it before putting it in front of the name of its encryption
    // task.
    char *m_pszPlcName = nullptr;
    PlcDeviceInfo m_deviceInfo{};
    char *m_pszUser = nullptr;
    char *m_pszPassword = nullptr;
    char *m_pszSavedUser = nullptr;
    char *m_pszSavedPassword = nullptr;
    PlcTypeDesc *m_pTypes = nullptr;
    RTS_UI64 m_ulNumOfTypes = 0;

private:
    /* Sends a legacy request; the reply (or null) is owned by the caller. */
    long Legacy(const RTS_UI8 *pbyRequest, RTS_UI64 ulSize, RTS_UI8 **ppbyReply, RTS_UI64 *pulReplySize);
};
