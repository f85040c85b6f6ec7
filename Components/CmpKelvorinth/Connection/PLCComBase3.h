// V3 connection core: the abstract connection that turns the connection operations into V3 service
// requests (service header plus binary tags), hands them to its transport's SendService3 and reads
// the replies; its device parameters, encrypted-communication task, certificate check and device
// and application services. Whole concerns stand in parts it holds: session and login, boot
// applications and retain, the file services, the backup, the symbol table, the variable lists, the
// type descriptions, the password cipher, the monitoring services, the information services, the
// operating mode and the origin reset, which reach the controller through the link the connection gives them.
#pragma once

#include "PLCComBase.h"
#include "V3SymbolRecords.h"
#include "V3Backup.h"
#include "V3BootRetain.h"
#include "V3FileServices.h"
#include "V3Information.h"
#include "V3Monitoring.h"
#include "V3OperatingMode.h"
#include "V3OriginReset.h"
#include "V3PasswordCipher.h"
#include "V3Session.h"
#include "V3SymbolTable.h"
#include "V3TypeDescriptions.h"
#include "V3VarLists.h"
#include "V3ServiceLink.h"
#include "CmpBinTagUtil.h"
#include "CryptoApi.h"
#include "SysTask.h"
#include "wire/NodeAddress.h"

#include <functional>
#include <memory>
#include <vector>

/* Protocol id of every V3 request. */
#define PLCCOM3_PROTOCOL_ID 0xCD55u
/* Top-level result tag of many replies, and the nested tag of the login-related results. */
#define PLCCOM3_TAG_ERROR 0xFF7Fu
#define PLCCOM3_TAG_LOGIN_RESULT 0xFF82u

/* Callbacks of the application, each called with its user pointer first (the handler). */
typedef RTS_INTPTR (*PF_PLCCOM3_QUERY)(void *pUser, RTS_UINTPTR ulValue1, RTS_UINTPTR ulValue2, RTS_INTPTR lDefault);
typedef RTS_INTPTR (*PF_PLCCOM3_CREDENTIALS)(void *pUser, RTS_UI32 ulKind, char *pszUser, RTS_UI64 ulUserSize,
                                             char *pszPassword, RTS_UI64 ulPasswordSize);
typedef RTS_INTPTR (*PF_PLCCOM3_NEW_USER)(void *pUser, char *pszUser, RTS_UI64 ulUserSize, char *pszPassword,
                                          RTS_UI64 ulPasswordSize, RTS_UI32 *pulFlags);

/* Reply of one exchange: on entry the capacity of the caller's buffer, on success where the reply is
   and its length. */
typedef struct tagPlcReply3 {
    RTS_UI8 *pbyData;
    RTS_UI32 ulLength;
} PlcReply3;

/* The exchange handed to the encrypted-communication task. */
typedef struct tagPlcEncPending3 {
    RTS_UI8 *pbyRequest;
    RTS_UI32 ulRequestSize;
    PlcReply3 *pReply;
    RTS_I32 bCopy;
    long lResult;
} PlcEncPending3;

class CPLCComBase3 : public CPLCComBase {
public:
    using TagWriter = std::function<RTS_RESULT(BTAG_WRITER *)>;
    using TagVisitor = std::function<void(const ReplyTag3 &)>;

    CPLCComBase3(const PlcConfig *pConfig, const PlcDeviceDesc *pDevice, PF_PLCCOM3_QUERY pfQuery, void *pQueryUser,
                 PF_PLCCOM3_CREDENTIALS pfCredentials, void *pCredentialsUser, PF_PLCCOM3_NEW_USER pfNewUser,
                 void *pNewUserUser, RTS_HANDLE hLogger);
    ~CPLCComBase3() override;

    /* ---- operations of the connection contract ---- */
    long Open() override { return PLCCOM_FAILED; }
    long Close() override { return PLCCOM_FAILED; }
    long CreateSession(const char *pszProduct, const char *pszVendor, const char *pszVersion, RTS_UI16 usClientType) override;
    long Login() override;
    long Logout() override;
    long AddUser(const char *pszUser, const char *pszPassword, RTS_I32 iFlags) override;
    long CheckConnectResult() override;
    long CheckProjectIds() override;
    long CheckConnection() override;
    long GetProjectName(char *pszBuffer, RTS_UI64 ulSize) override;
    long GetPlcStatus(RTS_I32 *piStatus) override;
    long SetPlcStatus(RTS_I32 iStatus) override;
    long ResetPlc(RTS_I32 iCommand) override;
    long GetApplicationList(char ***pppszApplications, RTS_UI64 *pulCount) override;
    long CheckAppFileConsistency(RTS_I32 *piResult, const char *pszApplication, RTS_I32 *piBootResult,
                                 RTS_I32 *piArchiveResult) override;
    long GetAppFileGUIDs(const char *pszAppFile, RTS_GUID *pCodeGuid, RTS_GUID *pDataGuid) override;
    long GetApplicationStatus(RTS_I32 *piStatus, const char *pszApplication) override;
    long SetApplicationStatus(RTS_I32 iStatus, const char *pszApplication) override;
    long ResetApplication(RTS_I32 iCommand, const char *pszApplication) override;
    long GetResetOriginDeviceConfig(RTS_UI32 *pulOptions, RTS_UI32 *pulRights, RTS_UI32 *pulThird,
                                    RTS_I32 *piResult) override;
    /* The names of the origin reset (GetResetOriginDeviceConfig keeps them). */
    char **GetResetOriginNames(RTS_UI64 *pulCount);
    long ResetOriginDevice(RTS_UI32 ulConfig, RTS_UI32 *pulResults, RTS_I32 *piResult) override;
    long GetDeviceOpMode(RTS_I32 *piMode) override;
    long SetDeviceOpMode(RTS_I32 iMode, RTS_I32 *piResult) override;
    /* Backup of the controller's applications and files into a host directory with its description
       file, and the restore of such a backup. */
    long ApplicationsBackup(const char *pszPath, RTS_I32 bForce, RTS_I32 bCreateArchive, RTS_I32 *piResult) override;
    long ApplicationsRestore(const char *pszPath, RTS_I32 bStartBootProjects, RTS_I32 *piResult) override;

    /* Symbols and variable lists (IEC variable access, group 9); GetTypes is not supported. */
    long LoadSymbols() override;
    long DeleteSymbols() override;
    long GetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols) override;
    long GetTypes(PlcTypeDesc **ppTypes, RTS_UI64 *pulNumOfTypes) override;
    long GetSymbol(const char *pszName, SymbolEntry *pSymbol) override;
    long GetSymbolAddress(RTS_UI64 ulIndex, char *pszBuffer, RTS_I64 lLength) override;
    /* The elements of an array or structure as a list of this connection, released with
       ReleaseExpandedSymbols (or by DeleteSymbols). */
    long ExpandSymbol(const char *pszName, SymbolEntry **ppElements, RTS_UI64 *pulCount) override;
    long ReleaseExpandedSymbols(SymbolEntry *pElements) override;
    /* The description of a type (cached, else fetched): 0 found, 1 failure, -1 invalid parameter.
       The description stays owned by the cache. */
    long GetTypeDesc(RTS_UI64 ulInterface, RTS_UI64 ulTypeNode, V3TypeDesc **ppTypeDesc);
    /* Type text and type code of a type class; 1, or 0 when an output pointer is null. */
    long GetIecTypeDesc(RTS_UI64 ulInterface, RTS_UI64 ulTypeNode, RTS_I32 iTypeClass, RTS_UI64 ulSize,
                        const char **ppszType, RTS_UI64 *pulTypeCode);
    void *DefineVarList(const char **ppszNames, RTS_UI64 ulCount, RTS_I32 bDataChange, RTS_UI64 ulFlags,
                        RTS_I64 *plResult) override;
    long DeleteVarList(void *pVarList, RTS_I32 bDeleteLocalListOnly) override;
    long SendVarList(void *pVarList, RTS_HANDLE hEvent, RTS_HANDLE hSem, RTS_I32 *piDone, RTS_I32 bGetChangedValues,
                     RTS_UI64 *pulVarFlags) override;
    long ReadVarList(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount) override;
    long GetVarListValues(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount) override;
    long WriteVarList(void *pVarList, RTS_UI64 ulCount, const void *const *ppValues, const RTS_UI64 *pulSizes) override;
    long AddVarsToVarList(void *pVarList, const char **ppszNames, RTS_UI64 ulCount, VarValue ***pppValues) override;
    long RemoveVarsFromVarList(void *pVarList, const RTS_UI64 *pulIndices, RTS_UI64 ulCount, VarValue ***pppValues) override;
    /* Sizes of the variables ulFlags .. ulFlags + ulSize - 1 into the same positions of the array. */
    long CopyVarListIndices(void *pVarList, RTS_UI64 *pulArray, RTS_UI64 ulSize, RTS_UI64 ulFlags) override;
    long GetChangedVarList(void *pVarList, RTS_UI64 *pulVarFlags, VarValue ***pppValues, RTS_UI64 *pulCount,
                           RTS_UI64 **ppulChanged, RTS_UI64 *pulNumChanged) override;
    /* Defines a new list (handle none) or adds the names to the list the handle holds. */
    long DefineVarListBase(void **phVarList, const char **ppszNames, RTS_UI64 ulCount, RTS_I32 bDataChange,
                           VarValue ***pppValues, RTS_UI64 ulOptions);
    long WriteVars(const char **ppszNames, RTS_UI64 ulCount, const void *const *ppValues,
                   const RTS_UI64 *pulSizes) override;
    /* Raw pass-through of a complete request. Without a reply pointer the reply is dropped; a null
       buffer pointer gets a new[] buffer of the connection's buffer size (the caller's, freed with
       delete[]); a given buffer comes with its capacity in the reply length. */
    long SendService(const RTS_UI8 *pbyRequest, RTS_UI64 ulRequestSize, RTS_UI8 **ppbyReply,
                     RTS_UI64 *pulReplySize) override;
    RTS_UI64 GetSessionId() override { return m_session.SessionId(); }
    /* The login method the controller asked for at session creation. */
    RTS_UI32 AuthType() const { return m_session.AuthType(); }
    /* Files and directories of the controller. A listing handed out is released with NameListFree
       and delete. */
    long UploadFile(const char *pszPlcFile, const char *pszHostFile, RTS_I32 *piResult, RTS_I32 iFlag) override;
    long DownloadFile(const char *pszHostFile, const char *pszPlcFile, RTS_I32 *piResult, RTS_I32 iFlag) override;
    long FileRename(const char *pszOldName, const char *pszNewName, RTS_I32 *piResult) override;
    long FileDelete(const char *pszName, RTS_I32 *piResult) override;
    long CreateDirectory(const char *pszDirectory, RTS_I32 *piResult) override;
    long RenameDirectory(const char *pszOldName, const char *pszNewName, RTS_I32 *piResult) override;
    long DeleteDirectory(const char *pszDirectory, RTS_I32 *piResult) override;
    long ReadDirectory(NameList **ppList, const char *pszDirectory, RTS_I32 *piResult) override;
    /* Boot applications and retain data of the controller. RetainSaveStep is RetainSave with a
       backup step: 0 is the plain save; 1 and 2 are the steps of an application backup, sent in
       tag 0x14 (without an application nothing but that step goes out). */
    long ReloadBootproject(RTS_I32 *piResult) override;
    long BootAppRegister(const char *pszApplication, RTS_I32 *piResult) override;
    long BootAppReload(const char *pszApplication, RTS_I32 *piResult) override;
    long RetainSave(RTS_UI8 *pbyBuffer, RTS_UI64 ulLength, const char *pszApplication, RTS_I32 *piResult) override;
    long RetainRestore(RTS_UI8 *pbyBuffer, RTS_UI64 ulLength, const char *pszApplication, RTS_I32 *piResult) override;
    long RetainSaveStep(RTS_UI8 *pbyBuffer, RTS_UI64 ulLength, const char *pszApplication, RTS_UI16 usBackupStep,
                        RTS_I32 *piResult);
    /* Project and application information (the records stay the connection's and are replaced at
       each call; a device error inside the record gives a null record with success), renaming the
       controller and the echo. */
    long GetPrjInfo3(PlcPrjInfo **ppPrjInfo) override;
    long GetAppInfo(const char *pszApplication, PlcPrjInfo **ppPrjInfo, PlcAppInfo **ppAppInfo) override;
    long RenamePlc(const RTS_WCHAR *pwszNewName) override;
    long SendEcho(RTS_UI32 *pulSendLength, RTS_UI32 *pulReceiveLength, RTS_I32 *piResult) override;

    /* ---- operations the V3 layer adds ---- */
    /* The transport: sends the request and waits for its reply (copy flag 0: the reply stays in the
       transport's memory; 1: it is copied into the buffer the record names). */
    virtual long SendService3(RTS_UI8 *pbyRequest, RTS_UI32 ulRequestSize, PlcReply3 *pReply, RTS_I32 bCopy) = 0;
    /* Monitoring twins of the symbol and variable-list operations (the symbols of the application's
       symbol file, host-only lists read and written by address), carried out by the part
       V3Monitoring; expanding symbols and changed values are not supported. */
    virtual long MONILoadSymbols();
    virtual long MONIDeleteSymbols();
    virtual long MONIGetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols);
    virtual long MONIGetSymbolAddress(RTS_UI64 ulIndex, char *pszBuffer, RTS_I64 lLength);
    virtual long MONICheckProjectIds();
    virtual long MONIExpandSymbol(const char *pszName, SymbolEntry **ppElements, RTS_UI64 *pulCount);
    virtual long MONIReleaseExpandedSymbols(SymbolEntry *pElements);
    virtual long MONIGetTypes(PlcTypeDesc **ppTypes, RTS_UI64 *pulNumOfTypes);
    virtual void *MONIDefineVarList(const char **ppszNames, RTS_UI64 ulCount, RTS_I32 bDataChange, RTS_UI64 ulFlags,
                                    RTS_I64 *plResult);
    virtual long MONIDeleteVarList(void *pVarList, RTS_I32 bDeleteLocalListOnly);
    virtual long MONIAddVarsToVarList(void *pVarList, const char **ppszNames, RTS_UI64 ulCount, VarValue ***pppValues);
    virtual long MONIRemoveVarsFromVarList(void *pVarList, const RTS_UI64 *pulIndices, RTS_UI64 ulCount,
                                           VarValue ***pppValues);
    virtual long MONICopyVarListIndices(void *pVarList, RTS_UI64 *pulArray, RTS_UI64 ulSize, RTS_UI64 ulFlags);
    virtual long MONISendVarList(void *pVarList, RTS_HANDLE hEvent, RTS_HANDLE hSem, RTS_I32 *piDone,
                                 RTS_I32 bGetChangedValues, RTS_UI64 *pulVarFlags);
    virtual long MONIGetVarListValues(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount);
    virtual long MONIGetChangedVarList(void *pVarList, RTS_UI64 *pulVarFlags, VarValue ***pppValues,
                                       RTS_UI64 *pulCount, RTS_UI64 **ppulChanged, RTS_UI64 *pulNumChanged);
    virtual long MONIWriteVarList(void *pVarList, RTS_UI64 ulCount, const void *const *ppValues,
                                  const RTS_UI64 *pulSizes);
    virtual long MONIWriteVars(const char **ppszNames, RTS_UI64 ulCount, const void *const *ppValues,
                               const RTS_UI64 *pulSizes);
    /* Converts a value between the controller's and the host's byte order by its type code: 0, or
       -2 for a code without a known element layout (structures, pointers, arrays of NONE or BIT). */
    long MONISwapBytes(void *pValue, RTS_UI64 ulTypeCode, RTS_UI64 ulLength, RTS_UI8 byElementSize);

    /* ---- helpers of the V3 services ---- */
    /* Builds the request (header, then the tags of the step), sends it and checks the reply header;
       0 with m_Reply set, the send hook's negative result, or -1 for a rejected reply. */
    long ExchangeService(RTS_UI16 usGroup, RTS_UI16 usService, const TagWriter &writeTags);
    /* Walks the tags of the last reply in order, nested tags before their children. */
    void WalkReply(const TagVisitor &visit);
    long SendRequest(RTS_UI8 *pbyRequest, RTS_UI32 ulRequestSize, PlcReply3 *pReply, RTS_I32 bCopy);
    static RTS_RESULT TlsVerifyCallback(RTS_HANDLE hCert, RTS_RESULT verifyResult, void *pConnection);
    static RTS_RESULT ScramblePassword(const char *pszPassword, RTS_UI8 *pbyOut, RTS_UI32 *pulLength, RTS_UI32 ulMethod,
                                       RTS_UI32 ulChallenge, const char *pszKey);
    static RTS_RESULT CreateChallenge(RTS_UI32 *pulChallenge);

    long AppLogin(const char *pszApplication, RTS_UI32 *pulAppSessionId, RTS_GUID *pCodeGuid, RTS_GUID *pDataGuid);
    long AppLogout(RTS_UI32 ulAppSessionId);
    long CheckForces(const char *pszApplication);
    /* Logs in to the application, runs the work with its session id, logs out; the login's error
       when it fails. */
    long InAppSession(const char *pszApplication, RTS_GUID *pDataGuid, const std::function<long(RTS_UI32)> &work);
    /* The nested tag 129 holding the application session id (tag 17). */
    RTS_RESULT PutAppSession(BTAG_WRITER *w, RTS_UI32 ulApp);
    /* The exit line of an operation ("successful" or "failed, lResult=..."); returns the result. */
    long LogExit(const char *pszOperation, long lResult);

    /* Writer helpers: a data tag of a u32 / u16 in the controller's byte order, a string with its NUL
       and zero fill, raw bytes padded to 4. */
    RTS_RESULT PutU32(BTAG_WRITER *w, RTS_UI32 ulTag, RTS_UI32 v);
    RTS_RESULT PutU16(BTAG_WRITER *w, RTS_UI32 ulTag, RTS_UI16 v);
    static RTS_RESULT PutString(BTAG_WRITER *w, RTS_UI32 ulTag, const char *psz, RTS_UI32 ulAlignment);
    static RTS_RESULT PutBytes(BTAG_WRITER *w, RTS_UI32 ulTag, const void *p, RTS_UI32 n, RTS_UI32 ulAlignment);
    /* Reader helpers: the integer at an offset of a content, 0 when the content is too short. */
    /* Whether the controller's byte order is not this host's. */
    bool ReplySwapped() const;
    RTS_UI16 ReadU16(const ReplyTag3 &t, RTS_UI32 ulOffset = 0);
    RTS_UI32 ReadU32(const ReplyTag3 &t, RTS_UI32 ulOffset = 0);
    bool ReplyIs(RTS_UI16 usGroup, RTS_UI16 usService) const;
    /* The last exchange got a reply, but not one of the request's group and service. */
    bool ReplyRejected() const { return m_bReplyRejected; }

protected:
    void ReadDeviceParameters(const PlcDeviceDesc *pDevice);
    void SetupEncryption(const PlcDeviceDesc *pDevice);
    static RTS_RESULT EncryptedCommunicationThread(TASK_BODY_PARAM *pParam);
    long IdentifyDevice();
    /* The exit line of an operation with its online result and lResult; returns the online result. */
    long FileExit(const char *pszOperation, long lOnline, RTS_I32 iResult);
    /* A service-layer error (tag 0xFF7F) of these services: 0x302, and for the information
       services 0x301, the device does not offer the service (-2); any other non-zero -1; 0 leaves
       the result as it is. */
    static long ServiceLayerError(RTS_UI16 usError, long lCurrent, bool bGroupMissingToo);
    void FreeApplicationList();
    RTS_UI32 RtsCoreVersion() const;
    /* Whether a line of this class would be written at all (texts made only for the log are
       skipped otherwise). */
    bool LogOn(RTS_UI32 ulClass) const;

    char *m_pszIpAddress = nullptr;
    RTS_UI16 m_usPort = 0;
    PEER_ADDRESS m_PlcAddress{};
    RTS_UI8 *m_pbyRequest = nullptr;
    RTS_UI32 m_ulRequestSize = 0;
    PlcReply3 m_Reply{};
    RTS_WCHAR *m_pwszNodeName = nullptr;
    RTS_UI32 m_ulResolveNameState = 0;
    RTS_UI32 m_ulNodesFound = 0;
    RTS_UI64 m_ulResolveTimeout = 5000;
    RTS_UI64 m_ulResolveStart = 0;
    RTS_UI32 m_ulResolveAddrState = 0;
    RTS_UI64 m_ulResolveAddrStart = 0;
    RTS_UI32 m_bClientAddressResolution = 0;
    RTS_UI32 m_bRecallAddressInformation = 0;
    char **m_ppszApplications = nullptr;
    RTS_UI32 m_ulNumOfApplications = 0;
    char *m_pszApplicationName = nullptr;
    RTS_UI32 m_bApplicationNameGiven = 0;
    RTS_UI32 m_bAddressGivenEmpty = 0;
    RTS_UI32 m_ulAddressType = 0;
    RTS_UI32 m_bEncrypt = 0;
    char *m_pszCipherSuite = nullptr;
    RTS_HANDLE m_hTlsContext = RTS_INVALID_HANDLE;
    PF_PLCCOM3_QUERY m_pfnQuery = nullptr;
    void *m_pQueryUser = nullptr;
    PF_PLCCOM3_CREDENTIALS m_pfnRequestCredentials = nullptr;
    void *m_pRequestCredentialsUser = nullptr;
    PF_PLCCOM3_NEW_USER m_pfnRequestNewUser = nullptr;
    void *m_pRequestNewUserUser = nullptr;
    RTS_HANDLE m_hEncTask = RTS_INVALID_HANDLE;
    RTS_HANDLE m_hEncRequestEvent = RTS_INVALID_HANDLE;
    RTS_HANDLE m_hEncDoneEvent = RTS_INVALID_HANDLE;
    PlcEncPending3 m_EncPending{};

    /* The symbol table's record of the name (case ignored), or null. */
    V3SymbolRecord *FindRecord(const std::string &name);
    /* The symbol table (its records, roots and symbol set id). */
    V3SymbolTable &Symbols() { return m_symbols; }

private:
    RTS_UI16 m_usLastGroup = 0;
    RTS_UI16 m_usLastService = 0;
    bool m_bReplyValid = false;
    bool m_bReplyRejected = false;
    RTS_UI8 *m_replyBody = nullptr;
    RTS_UI32 m_ulReplyBodySize = 0;

    /* The link the parts reach the controller through: this connection's exchange, reply walk,
       byte order and log. */
    class Link final : public V3ServiceLink {
    public:
        explicit Link(CPLCComBase3 &c) : m_c(c) {}
        long Exchange(RTS_UI16 usGroup, RTS_UI16 usService, const TagWriter &writeTags) override
        {
            return m_c.ExchangeService(usGroup, usService, writeTags);
        }
        void Walk(const TagVisitor &visit) override { m_c.WalkReply(visit); }
        bool Swapped() const override { return m_c.ReplySwapped(); }
        RTS_UI32 ReplyLength() const override { return m_c.m_Reply.ulLength; }
        void LogV(RTS_I32 iClass, RTS_I32 iErrorId, const char *pszFormat, va_list args) override
        {
            m_c.LogV(iClass, iErrorId, pszFormat, args);
        }

    private:
        CPLCComBase3 &m_c;
    };
    /* The connection operations a backup or restore uses, each this connection's own. */
    class BackupOps final : public V3BackupConnection {
    public:
        explicit BackupOps(CPLCComBase3 &c) : m_c(c) {}
        long GetDeviceInfo(PlcDeviceInfo **pp) override { return m_c.GetDeviceInfo(pp); }
        long GetApplicationList(char ***ppp, RTS_UI64 *pul) override { return m_c.GetApplicationList(ppp, pul); }
        long GetApplicationStatus(RTS_I32 *pi, const char *psz) override { return m_c.GetApplicationStatus(pi, psz); }
        long SetApplicationStatus(RTS_I32 i, const char *psz) override { return m_c.SetApplicationStatus(i, psz); }
        long CheckAppFileConsistency(RTS_I32 *pi, const char *psz, RTS_I32 *piBoot, RTS_I32 *piArchive) override
        {
            return m_c.CheckAppFileConsistency(pi, psz, piBoot, piArchive);
        }
        long GetDeviceOpMode(RTS_I32 *pi) override { return m_c.GetDeviceOpMode(pi); }
        long ResetOriginDevice(RTS_UI32 ul, RTS_UI32 *pul, RTS_I32 *pi) override { return m_c.ResetOriginDevice(ul, pul, pi); }
        long ReloadBootproject(RTS_I32 *pi) override { return m_c.ReloadBootproject(pi); }
        long BootAppRegister(const char *psz, RTS_I32 *pi) override { return m_c.BootAppRegister(psz, pi); }
        long RetainRestore(RTS_UI8 *pby, RTS_UI64 ul, const char *psz, RTS_I32 *pi) override
        {
            return m_c.RetainRestore(pby, ul, psz, pi);
        }
        long RetainSaveStep(RTS_UI8 *pby, RTS_UI64 ul, const char *psz, RTS_UI16 us, RTS_I32 *pi) override
        {
            return m_c.RetainSaveStep(pby, ul, psz, us, pi);
        }
        long UploadFile(const char *pszPlc, const char *pszHost, RTS_I32 *pi, RTS_I32 i) override
        {
            return m_c.UploadFile(pszPlc, pszHost, pi, i);
        }
        long DownloadFile(const char *pszHost, const char *pszPlc, RTS_I32 *pi, RTS_I32 i) override
        {
            return m_c.DownloadFile(pszHost, pszPlc, pi, i);
        }
        long ReadDirectory(NameList **pp, const char *psz, RTS_I32 *pi) override { return m_c.ReadDirectory(pp, psz, pi); }
        void LogV(RTS_I32 iClass, RTS_I32 iErrorId, const char *pszFormat, va_list args) override
        {
            m_c.LogV(iClass, iErrorId, pszFormat, args);
        }

    private:
        CPLCComBase3 &m_c;
    };
    /* The connection operations the variable lists use. */
    class VarListOps final : public V3VarListConnection {
    public:
        explicit VarListOps(CPLCComBase3 &c) : m_c(c) {}
        long GetSymbols(SymbolEntry **pp, RTS_UI64 *pul) override { return m_c.GetSymbols(pp, pul); }
        long GetSymbol(const char *psz, SymbolEntry *p) override { return m_c.GetSymbol(psz, p); }
        bool ReplyRejected() const override { return m_c.ReplyRejected(); }

    private:
        CPLCComBase3 &m_c;
    };
    /* What the boot-application and retain part uses of this connection. */
    class BootRetainOps final : public V3BootRetainConnection {
    public:
        explicit BootRetainOps(CPLCComBase3 &c) : m_c(c) {}
        long AppLogin(const char *psz, RTS_UI32 *pul) override { return m_c.AppLogin(psz, pul, nullptr, nullptr); }
        long AppLogout(RTS_UI32 ul) override { return m_c.AppLogout(ul); }
        long GetApplicationList(char ***ppp, RTS_UI64 *pul) override { return m_c.GetApplicationList(ppp, pul); }
        RTS_RESULT PutAppSession(BTAG_WRITER *w, RTS_UI32 ul) override { return m_c.PutAppSession(w, ul); }
        bool ReplyRejected() const override { return m_c.ReplyRejected(); }
        long ServiceLayerError(RTS_UI16 us, long l) override { return CPLCComBase3::ServiceLayerError(us, l, false); }

    private:
        CPLCComBase3 &m_c;
    };
    /* What the session part uses of this connection. */
    class SessionOps final : public V3SessionConnection {
    public:
        explicit SessionOps(CPLCComBase3 &c) : m_c(c) {}
        PlcDeviceInfo &DeviceInfo() override { return m_c.m_deviceInfo; }
        void ClearDeviceInfo() override { m_c.ClearDeviceInfo(); }
        bool BigEndian() const override { return m_c.m_lMotorola != 0; }
        RTS_UI32 BufferSize() const override { return m_c.m_ulBufferSize; }
        std::string NodeAddressText() const override;
        const char *User() const override { return m_c.m_pszUser; }
        const char *Password() const override { return m_c.m_pszPassword; }
        bool ReplyRejected() const override { return m_c.ReplyRejected(); }
        bool LogOn(RTS_UI32 ulClass) const override { return m_c.LogOn(ulClass); }

    private:
        CPLCComBase3 &m_c;
    };
    Link m_link{*this};
    BackupOps m_backupOps{*this};
    VarListOps m_varListOps{*this};
    BootRetainOps m_bootRetainOps{*this};
    /* Boot applications and retain data. */
    V3BootRetain m_bootRetain{m_link, m_bootRetainOps};
    /* The parts that hold whole concerns of the connection. */
    V3FileServices m_files{m_link};
    V3Backup m_backup{m_backupOps};
    /* The type descriptions and the type texts built from them; valid until DeleteSymbols. */
    V3TypeDescriptions m_types{m_link, m_bClientAddressResolution};
    /* The symbol table, its roots and symbol set id and the expanded lists handed out. */
    V3SymbolTable m_symbols{m_link, m_types, m_bClientAddressResolution};
    /* The variable lists, over the symbol table. */
    V3VarLists m_varLists{m_link, m_varListOps, m_symbols, m_iHostMotorola, m_bClientAddressResolution,
                          m_bRecallAddressInformation};
    /* The password block of the encrypted login, with the controller's key of the last one. */
    V3PasswordCipher m_cipher;
    SessionOps m_sessionOps{*this};
    /* What the monitoring services use of this connection: its settings and its own operations. */
    class MonitoringOps final : public V3MonitoringConnection {
    public:
        explicit MonitoringOps(CPLCComBase3 &c) : m_c(c) {}
        const char *GivenApplicationName() const override
        {
            return m_c.m_bApplicationNameGiven != 0 ? m_c.m_pszApplicationName : nullptr;
        }
        const char *SymbolFilePath() const override { return m_c.m_pszSymbolFilePath; }
        const char *ProjectName() const override { return m_c.m_pszProjectName; }
        RTS_UI32 BufferSize() const override { return m_c.m_ulBufferSize; }
        long LoadSymbols() override { return m_c.LoadSymbols(); }
        long GetApplicationStatus(RTS_I32 *pi, const char *psz) override { return m_c.GetApplicationStatus(pi, psz); }
        long UploadFile(const char *pszPlc, const char *pszHost, RTS_I32 *pi, RTS_I32 i) override
        {
            return m_c.UploadFile(pszPlc, pszHost, pi, i);
        }
        long AppLogin(const char *psz, RTS_UI32 *pul, RTS_GUID *pCode, RTS_GUID *pData) override
        {
            return m_c.AppLogin(psz, pul, pCode, pData);
        }
        long AppLogout(RTS_UI32 ul) override { return m_c.AppLogout(ul); }
        bool ReplyIs(RTS_UI16 usGroup, RTS_UI16 usService) const override { return m_c.ReplyIs(usGroup, usService); }

    private:
        CPLCComBase3 &m_c;
    };
    MonitoringOps m_monitoringOps{*this};
    /* The monitoring services: the symbol file, its application session and the monitoring lists. */
    V3Monitoring m_monitoring{m_link, m_monitoringOps};
    /* What the information services use of this connection: its record slots and sessions. */
    class InformationOps final : public V3InformationConnection {
    public:
        explicit InformationOps(CPLCComBase3 &c) : m_c(c) {}
        PlcPrjInfo *NewProjectInfo() override;
        void DropProjectInfo() override { m_c.FreeProjectInfo(); }
        PlcPrjInfo *ProjectInfo() override { return m_c.m_pPrjInfo; }
        PlcAppInfo *NewApplicationInfo() override;
        void DropApplicationInfo() override { m_c.FreeApplicationInfo(); }
        PlcAppInfo *ApplicationInfo() override { return m_c.m_pAppInfo; }
        long AppLogin(const char *psz, RTS_UI32 *pul, RTS_GUID *pCode, RTS_GUID *pData) override
        {
            return m_c.AppLogin(psz, pul, pCode, pData);
        }
        long AppLogout(RTS_UI32 ul) override { return m_c.AppLogout(ul); }
        bool ReplyRejected() const override { return m_c.ReplyRejected(); }

    private:
        CPLCComBase3 &m_c;
    };
    InformationOps m_informationOps{*this};
    /* The project and application records, renaming the controller and the echo. */
    V3Information m_information{m_link, m_informationOps};
    /* What the origin reset uses of this connection: its operating mode and runtime version. */
    class OriginResetOps final : public V3OriginResetConnection {
    public:
        explicit OriginResetOps(CPLCComBase3 &c) : m_c(c) {}
        long GetDeviceOpMode(RTS_I32 *pi) override { return m_c.GetDeviceOpMode(pi); }
        RTS_UI32 RtsCoreVersion() const override { return m_c.RtsCoreVersion(); }

    private:
        CPLCComBase3 &m_c;
    };
    OriginResetOps m_originResetOps{*this};
    /* What a change of the operating mode checks through this connection. */
    class OperatingModeOps final : public V3OperatingModeConnection {
    public:
        explicit OperatingModeOps(CPLCComBase3 &c) : m_c(c) {}
        long GetApplicationList(char ***ppp, RTS_UI64 *pul) override { return m_c.GetApplicationList(ppp, pul); }
        long GetApplicationStatus(RTS_I32 *pi, const char *psz) override { return m_c.GetApplicationStatus(pi, psz); }
        long CheckAppFileConsistency(RTS_I32 *pi, const char *psz, RTS_I32 *piBoot, RTS_I32 *piArchive) override
        {
            return m_c.CheckAppFileConsistency(pi, psz, piBoot, piArchive);
        }
        long CheckForces(const char *psz) override { return m_c.CheckForces(psz); }

    private:
        CPLCComBase3 &m_c;
    };
    OperatingModeOps m_operatingModeOps{*this};
    /* The operating mode and its change. */
    V3OperatingMode m_opMode{m_link, m_operatingModeOps};
    /* The origin reset, with the names of what it resets. */
    V3OriginReset m_originReset{m_link, m_originResetOps};

protected:
    /* Session and login, with the session id and the login method. */
    V3Session m_session{m_link, m_sessionOps, m_cipher};
};
