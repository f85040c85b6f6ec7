// Component frame of the secure channel: hooks, exports, the communication-mode setting, the
// frame header check and the sizing of usable plaintext.
#include "SecChInternal.h"
#include "CmpChannelServer.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpSecurityManager.h"
#include "CmpSrv.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "ComponentLimits.h"
#include "SysTarget.h"

#include <string.h>

#include <atomic>

namespace {

// Ties the secure channel into the runtime: a hook function starts and stops its parts phase by
// phase, and small functions answer questions about size, mode, frame header and channel status.
// The state shared between them sits in g_secch. Imports have to be resolved before CH_INIT, which
// derives bActive from them; with bActive false, later phases do nothing and the two forwarding
// server calls report ERR_NOT_SUPPORTED. The communication mode is read once when communication
// starts and again on each setting event.
COMPONENT_INIT_RECORD s_cm;

// The setting is registered with an explicit count of 3 and the default text
// "PLAIN_AND_ENCRYPTED", so a changed row here must be matched in the CH_INIT_TASKS branch.
SecuritySettingValue s_modes[] = {
    {SECCH_ONLY_PLAIN, "ONLY_PLAIN", "Only unencrypted communication allowed"},
    {SECCH_PLAIN_AND_ENCRYPTED, "PLAIN_AND_ENCRYPTED",
     "Encrypted and unencrypted communication supported. Can be decided by the online user"},
    {SECCH_ONLY_ENCRYPTED, "ONLY_ENCRYPTED", "Only encrypted communication supported"},
};


void ReadMode()
{
    RTS_RESULT r = ERR_FAILED;
    SecuritySettingValue *v = SecManGetSelectableSetting(g_secch.hSetting, &r);
    // A null value or any result other than ERR_OK yields SECCH_PLAIN_AND_ENCRYPTED, so a mode is
    // in force even when the setting cannot be read.
    g_secch.mode.store(v != nullptr && r == ERR_OK ? v->llValue : SECCH_PLAIN_AND_ENCRYPTED);
}

void OnSettingChanged(EVENT_PARAM *)
{
    ReadMode();
    // A change to SECCH_ONLY_PLAIN requests no certificate check, but it does not withdraw one
    // already requested.
    if (g_secch.mode.load() != SECCH_ONLY_PLAIN)
        g_secch.bCheckNeeded.store(true);
}


} // namespace

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"kSecChValidityMs", kSecChValidityMs,
     "the self-signed certificate the channel makes is valid this long"},
    {"kSecChRenewBeforeMs", kSecChRenewBeforeMs,
     "a certificate in use that ends within this time is renewed"},
    {"kSecChValidityCheckEveryMs", kSecChValidityCheckEveryMs,
     "the certificate in use is looked at again this often"},
    {"kSecChBufferOverhead", kSecChBufferOverhead,
     "a smaller channel buffer has no room for a secure channel: its size is 0"},
    {"kSecChTlsRecordSize", kSecChTlsRecordSize,
     "a buffer holding whole TLS records of this size carries kSecChRecordPlaintext bytes per record"},
};

SecChModule g_secch;

extern "C" {

RTS_UI32 SecChGetSecureChannelSize(RTS_UI32 ulBufferSize)
{
    // This test also protects the unsigned subtraction below from wrapping, which relies on
    // kSecChBufferOverhead being no smaller than the frame header.
    if (ulBufferSize < kSecChBufferOverhead)
        return 0;
    const RTS_UI32 n = ulBufferSize - SECURE_FRAME_HEADER_SIZE;
    // Only whole records count: if n is two and a half times kSecChTlsRecordSize, the division
    // gives 2 and the result is 2 * kSecChRecordPlaintext. The remaining half record is not used.
    if (n >= kSecChTlsRecordSize)
        return (n / kSecChTlsRecordSize) * kSecChRecordPlaintext;
    // Less than one full record fits, so the fixed overhead is taken off the whole buffer; a
    // buffer of exactly kSecChBufferOverhead bytes gives 0.
    return ulBufferSize - kSecChBufferOverhead;
}

RTS_I64 SecChGetCommunicationMode(void) { return g_secch.mode.load(); }

RTS_RESULT SecChCheckFrameHeader(const RTS_UI8 *p, RTS_UI32 ulSize)
{
    SECURE_FRAME_HEADER h;
    if (!SecureFrameDecode(p, ulSize, false, &h))
        return ERR_SECCH_REFUSED;
    // A frame that consists of the header alone is refused too; at least one byte must follow it.
    return SecureFrameHeaderValid(h) && ulSize > SECURE_FRAME_HEADER_SIZE ? ERR_OK : ERR_SECCH_REFUSED;
}

RTS_RESULT SecChServerGetMaxChannels(RTS_UI16 *pusMaxChannels)
{
    if (!g_secch.bActive)
        return ERR_NOT_SUPPORTED;
    return NetServerGetMaxChannels(pusMaxChannels);
}

RTS_RESULT SecChServerGetStatus(RTS_UI16 usChannelId, RTS_UI16 *pusStatus, RTS_UI8 *pbyScale, RTS_UI32 *pulDone, RTS_UI32 *pulTotal)
{
    if (!g_secch.bActive)
        return ERR_NOT_SUPPORTED;
    return NetServerGetStatus(usChannelId, pusStatus, pbyScale, pulDone, pulTotal);
}

static const EXPORT_TABLE_ROW s_appExports[] = {EXPORT_TABLE_END};
static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(SecChServerHandleRequest),  EXPORT_ROW(SecChServerGetRequest),
    EXPORT_ROW(SecChServerFinishRequest),  EXPORT_ROW(SecChServerDropRequest),
    EXPORT_ROW(SecChServerGetMaxChannels),
    EXPORT_ROW(SecChServerGetChannelInfoByIndex), EXPORT_ROW(SecChServerGetStatus),
    EXPORT_ROW(SecChGetSecureChannelSize), EXPORT_ROW(SecChClientInit),
    EXPORT_ROW(SecChClientCleanup),        EXPORT_ROW(SecChClientSendData),
    EXPORT_ROW(SecChClientDataReceived),   EXPORT_TABLE_END,
};

static RTS_RESULT CmpSecureChannelImports(void)
{
    static const char *const kNames[4] = {"SysTargetGetSerialNumber", "SysTargetGetDeviceName", "SysTargetGetVendorName",
                                          "SysTargetGetNodeName"};
    // A name that is not found does not fail this step; its slot decides later, in CH_INIT,
    // whether the component becomes active.
    for (int i = 0; i < 4; i++)
        g_secch.pfImports[i] = CmpImportOptional<void *>(s_cm, kNames[i]);
    return ERR_OK;
}

static RTS_RESULT CmpSecureChannelHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    if (ulHook == CH_INIT) {
        g_secch.bActive = true;
        // One null slot is enough to leave the component inactive: with three of the four names
        // found, bActive ends up false, yet CH_INIT still returns ERR_OK.
        for (void *pf : g_secch.pfImports)
            g_secch.bActive = g_secch.bActive && pf != nullptr;
        return ERR_OK;
    }
    // Exit phases are skipped as well, which fits, since an inactive component has opened no
    // events and registered no setting.
    if (!g_secch.bActive)
        return ERR_OK;
    switch (ulHook) {
    case CH_INIT3: {
        // The result is kept until the events are opened, so the subscriptions are made even if
        // the server init fails, and their own outcome does not affect what is returned.
        RTS_RESULT r = SecChServerInit();
        g_secch.hEventClose = EventOpenWithCallback(EVT_CloseChannel, CMPID_CmpChannelServer, SecChOnChannelClosed);
        g_secch.hEventStore = EventOpenWithCallback(0x10001u, CMPID_CmpOpenSSL, SecChOnStoreChanged);
        g_secch.hEventSecMan = EventOpenWithCallback(SECMAN_EVENT_SETTING_CHANGED, CMPID_CmpSecurityManager, OnSettingChanged);
        g_secch.hEventNodeName = EventOpenWithCallback(EVT_SysTarget_NodeNameChanged, CMPID_SysTarget, SecChOnNodeNameChanged);
        return r;
    }
    case CH_INIT_TASKS:
        // Without a successful certificate init the setting is not registered, and the phase still
        // reports ERR_OK.
        if (SecChCertificateInit() == ERR_OK)
            g_secch.hSetting = SecManRegisterSelectableSetting(CMPID_CmpSecureChannel, "SECURITY.CommunicationMode",
                                                               "Communication mode for online communication",
                                                               "PLAIN_AND_ENCRYPTED", s_modes, 3, nullptr);
        return ERR_OK;
    case CH_INIT_COMM:
        // Has to come after CH_INIT_TASKS, where the setting handle read here is obtained.
        ReadMode();
        if (g_secch.mode.load() != SECCH_ONLY_PLAIN)
            g_secch.bCheckNeeded.store(true);
        return ERR_OK;
    case CH_COMM_CYCLE:
        SecChCheckCertificate();
        return ERR_OK;
    case CH_EXIT_COMM:
        // The server side is shut down before the context is freed; keep this order.
        SecChServerExit();
        SecChFreeContext();
        return ERR_OK;
    case CH_EXIT_TASKS:
        SecChCertificateExit();
        if (RtsHandleValid(g_secch.hSetting))
            SecManUnregisterSetting(g_secch.hSetting);
        // Resetting the handle keeps a repeated exit from unregistering the same setting twice.
        g_secch.hSetting = RTS_INVALID_HANDLE;
        return ERR_OK;
    case CH_EXIT3:
        // Each close names the same callback that was passed at the matching open in CH_INIT3, so
        // the two lists must be changed together.
        EventCloseWithCallback(&g_secch.hEventClose, SecChOnChannelClosed);
        EventCloseWithCallback(&g_secch.hEventStore, SecChOnStoreChanged);
        EventCloseWithCallback(&g_secch.hEventSecMan, OnSettingChanged);
        EventCloseWithCallback(&g_secch.hEventNodeName, SecChOnNodeNameChanged);
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

COMPONENT_FRAME(CmpSecureChannel, .pCm = &s_cm, .pAppExports = s_appExports, .pExports = s_exports, .pfImports = CmpSecureChannelImports,
                .pfHook = CmpSecureChannelHook);

} // extern "C"
