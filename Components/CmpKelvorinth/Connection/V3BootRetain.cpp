// V3 boot-application and retain services: registering and reloading boot applications, saving and
// restoring the retain data of one application or of every application on the controller.
#include "V3BootRetain.h"
#include "V3ServiceLink.h"
#include "LogClasses.h"
#include "PlcComResults.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

using namespace v3svc;
// Sends boot-application and retain requests to the controller and splits the outcome in two: the
// return value tells whether the exchange worked, *piResult what the device made of the request.
// Registering and reloading share BootAppService; saving and restoring share RetainExchange, which
// for a named application normally runs between AppLogin and AppLogout. Without a name, and
// without a backup step, both retain operations go through RetainForAll, which calls them back
// with the listed names, so a change to either one also affects the run over all applications.
constexpr RTS_UI16 kServiceBootReload = 38;
constexpr RTS_UI16 kServiceBootRegister = 39;
constexpr RTS_UI16 kServiceRetainSave = 54;
constexpr RTS_UI16 kServiceRetainRestore = 55;
constexpr RTS_UI32 kTagAppContainer = 0x81;
constexpr RTS_UI32 kTagAppName = 0x10;
constexpr RTS_UI32 kTagRetainFile = 0x13;
constexpr RTS_UI32 kTagBackupStep = 0x14;
constexpr RTS_UI32 kTagAppByName = 0x70;
/* Device results of the retain services. */
constexpr RTS_UI16 kRetainNoFile = 50;
constexpr RTS_UI16 kRetainDenied = 25;
constexpr RTS_UI16 kRetainSizeMismatch = 0x50A;

void SetResult(RTS_I32 *piResult, long lResult)
{
    if (piResult != nullptr)
        *piResult = static_cast<RTS_I32>(lResult);
}

/* The file name a caller hands in: the text up to its NUL, never beyond the buffer. */
std::string GivenFile(const RTS_UI8 *pbyBuffer, RTS_UI64 ulLength)
{
    if (pbyBuffer == nullptr || ulLength == 0)
        return {};
    const char *p = reinterpret_cast<const char *>(pbyBuffer);
    // A buffer of 8 bytes without a zero gives 8 characters. The name is copied because
    // RetainExchange may write the device's file name into the same buffer.
    return std::string(p, strnlen(p, static_cast<size_t>(ulLength)));
}

// Null and empty mean the same to the retain operations: no particular application.
bool NoApplication(const char *pszApplication) { return pszApplication == nullptr || pszApplication[0] == '\0'; }

} // namespace

RTS_RESULT V3BootRetain::PutAppName(BTAG_WRITER *w, const char *pszApplication)
{
    RTS_RESULT x = BTagWriterStartTag(w, kTagAppContainer, BTAG_ALIGN_4, 0);
    if (x == ERR_OK)
        x = V3ServiceLink::PutString(w, kTagAppName, pszApplication, BTAG_ALIGN_4_OFFSET_2);
    // The container is closed only if the name went in; otherwise the first error is returned, and
    // the request callback passes it on to Exchange.
    return x == ERR_OK ? BTagWriterEndTag(w, kTagAppContainer) : x;
}

/* ---- boot applications ---- */

long V3BootRetain::BootAppService(const char *pszOperation, RTS_UI16 usService, const char *pszApplication, RTS_I32 *piResult)
{
    // Stays a failure unless the reply has a top-level tag 1 of at least two bytes holding 0; a
    // reply without that tag is therefore not taken for success.
    RTS_I32 iResult = PLCCOM_FAILED;
    long r = m_link.Exchange(kGroupApp, usService, [&](BTAG_WRITER *w) {
        // A null application sends the request without a name container, which is how
        // ReloadBootproject asks for a reload.
        return pszApplication != nullptr ? PutAppName(w, pszApplication) : ERR_OK;
    });
    /* A reply of another service still means the request went out: the device just did not do it. */
    const long online = r == 0 || m_c.ReplyRejected() ? PLCCOM_OK : PLCCOM_FAILED;
    if (r == 0)
        m_link.Walk([&](const ReplyTag3 &t) {
            // The size is tested first because ReadU16 takes two bytes from the tag.
            if (t.ulParent == kTop && t.ulTag == 1 && t.ulSize >= 2)
                iResult = m_link.ReadU16(t, 0) == 0 ? PLCCOM_OK : PLCCOM_FAILED;
        });
    SetResult(piResult, iResult);
    return m_link.ExitLine(pszOperation, online, iResult);
}

long V3BootRetain::BootAppRegister(const char *pszApplication, RTS_I32 *piResult)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->BootAppRegister(): pszApplication=%p",
               static_cast<const void *>(pszApplication));
    // Nothing has been sent at this point, so the online result stays OK and only the operation
    // result carries the error.
    if (pszApplication == nullptr) {
        SetResult(piResult, PLCCOM_INVALID_PARAMETER);
        return m_link.ExitLine("BootAppRegister", PLCCOM_OK, PLCCOM_INVALID_PARAMETER);
    }
    return BootAppService("BootAppRegister", kServiceBootRegister, pszApplication, piResult);
}

long V3BootRetain::BootAppReload(const char *pszApplication, RTS_I32 *piResult)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->BootAppReload(): pszApplication=%p",
               static_cast<const void *>(pszApplication));
    return BootAppService("BootAppReload", kServiceBootReload, pszApplication, piResult);
}

long V3BootRetain::ReloadBootproject(RTS_I32 *piResult) { return BootAppReload(nullptr, piResult); }

/* ---- retain data ---- */

long V3BootRetain::RetainExchange(bool bRestore, RTS_UI32 ulAppSession, RTS_UI16 usBackupStep, const char *pszByName,
                                  const char *pszFile, RTS_UI8 *pbyBuffer, RTS_UI64 ulLength, RTS_I32 *piResult)
{
    // Exactly one selector goes into the request: the application name if given, else the backup
    // step if not 0, else the application session. The caller's *piResult must be set beforehand,
    // as it is the starting value for the evaluation of the reply.
    long r = m_link.Exchange(kGroupApp, bRestore ? kServiceRetainRestore : kServiceRetainSave, [&](BTAG_WRITER *w) {
        RTS_RESULT x;
        if (pszByName != nullptr) {
            x = m_link.PutString(w, kTagAppByName, pszByName, BTAG_ALIGN_4);
        } else if (usBackupStep != 0) {
            // PutBytes gets the raw bytes, so the step is turned here for a device of the other
            // byte order: 1 goes out as 0x0100.
            const RTS_UI16 step = m_link.Swapped() ? __builtin_bswap16(usBackupStep) : usBackupStep;
            x = m_link.PutBytes(w, kTagBackupStep, &step, sizeof(step), BTAG_ALIGN_4_OFFSET_2);
        } else {
            x = m_c.PutAppSession(w, ulAppSession);
        }
        if (x == ERR_OK && pszFile != nullptr && pszFile[0] != '\0')
            x = m_link.PutString(w, kTagRetainFile, pszFile, BTAG_ALIGN_4_OFFSET_2);
        return x;
    });
    // Without a usable reply *piResult keeps the caller's value.
    if (r != 0)
        return r;
    RTS_I32 iResult = *piResult;
    m_link.Walk([&](const ReplyTag3 &t) {
        if (t.ulParent != kTop)
            return;
        if (t.ulTag == kTagRetainFile) {
            if (pbyBuffer == nullptr || ulLength == 0)
                return;
            // Bounded by the tag size, since the name in the reply need not end with a zero.
            const size_t n = strnlen(reinterpret_cast<const char *>(t.pData), t.ulSize);
            // The length is at least 1 here, so the subtraction cannot wrap. A name that is too
            // long leaves the buffer untouched.
            if (n < ulLength - 1) {
                memcpy(pbyBuffer, t.pData, n);
                pbyBuffer[n] = 0;
            } else {
                iResult = PLCCOM_BUFFER_SMALL;
            }
        } else if (t.ulTag == kTagError) {
            // Applied whatever was found before, whereas tag 1 below counts only while the result
            // is still OK and so cannot hide an earlier error.
            iResult = static_cast<RTS_I32>(m_c.ServiceLayerError(m_link.ReadU16(t, 0), iResult));
        } else if (t.ulTag == 1 && iResult == PLCCOM_OK) {
            const RTS_UI16 e = m_link.ReadU16(t, 0);
            if (e == 0)
                return;
            // Code 50 means the same in both directions. Codes 25 and 0x50A are told apart on a
            // restore only; a save answered with 25 ends as PLCCOM_FAILED.
            if (e == kRetainNoFile)
                iResult = PLCCOM_FILE_OPEN;
            else if (bRestore && e == kRetainDenied)
                iResult = PLCCOM_APPLICATION_LIST_DENIED;
            else if (bRestore && e == kRetainSizeMismatch)
                iResult = PLCCOM_RETAIN_SIZE;
            else
                iResult = PLCCOM_FAILED;
        }
    });
    *piResult = iResult;
    return r;
}

// Runs one retain operation for each listed application. A list that cannot be fetched is an
// online failure with its reason in *piResult; an empty list is PLCCOM_NO_PROJECT with the online
// result OK.
long V3BootRetain::RetainForAll(bool bRestore, RTS_I32 *piResult)
{
    char **ppsz = nullptr;
    RTS_UI64 n = 0;
    long r = m_c.GetApplicationList(&ppsz, &n);
    if (r != 0) {
        *piResult = static_cast<RTS_I32>(r);
        return PLCCOM_FAILED;
    }
    if (n == 0 || ppsz == nullptr) {
        *piResult = PLCCOM_NO_PROJECT;
        return PLCCOM_OK;
    }
    /* Copies: a restore may fetch the list again and replace the kept names. */
    std::vector<std::string> names;
    for (RTS_UI64 i = 0; i < n; i++)
        if (ppsz[i] != nullptr)
            names.emplace_back(ppsz[i]);
    long online = PLCCOM_OK;
    RTS_I32 first = PLCCOM_OK;
    for (const std::string &name : names) {
        RTS_I32 one = PLCCOM_OK;
        online = bRestore ? RetainRestore(nullptr, 0, name.c_str(), &one) : RetainSaveStep(nullptr, 0, name.c_str(), 0, &one);
        // Keeps the first error while the remaining applications are still handled: results OK,
        // PLCCOM_FILE_OPEN, PLCCOM_NO_PROJECT report PLCCOM_FILE_OPEN. Only an online failure ends
        // the loop early.
        if (first == PLCCOM_OK)
            first = one;
        if (online != 0)
            break;
    }
    *piResult = first;
    return online;
}

long V3BootRetain::RetainSaveStep(RTS_UI8 *pbyBuffer, RTS_UI64 ulLength, const char *pszApplication, RTS_UI16 usBackupStep,
                                  RTS_I32 *piResult)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->RetainSave(): pszRetainFile=%p, lBufferLen=%d, pszApplication=%p",
               static_cast<const void *>(pbyBuffer), static_cast<int>(ulLength), static_cast<const void *>(pszApplication));
    const std::string file = GivenFile(pbyBuffer, ulLength);
    // The inner methods write through this local without a null check; the caller's pointer, which
    // may be null, is served once at the end by SetResult.
    RTS_I32 iResult = PLCCOM_OK;
    long online = PLCCOM_OK;
    if (NoApplication(pszApplication) && usBackupStep == 0) {
        // A single file name cannot stand for all applications, so it is refused before anything
        // is sent.
        if (!file.empty())
            iResult = PLCCOM_INVALID_PARAMETER;
        else
            online = RetainForAll(false, &iResult);
    } else if (NoApplication(pszApplication)) {
        online = RetainExchange(false, 0, usBackupStep, nullptr, file.c_str(), pbyBuffer, ulLength, &iResult);
    } else {
        RTS_UI32 ulApp = 0;
        long login = m_c.AppLogin(pszApplication, &ulApp);
        // These two login results are answers about the application and go into the operation
        // result; any other login error is an online failure.
        if (login == PLCCOM_APPLICATION_LIST_DENIED || login == PLCCOM_NO_PROJECT) {
            iResult = static_cast<RTS_I32>(login);
        } else if (login != 0) {
            online = login;
        } else {
            online = RetainExchange(false, ulApp, usBackupStep, nullptr, file.c_str(), pbyBuffer, ulLength, &iResult);
            // Follows every successful login, whatever the exchange returned, so the application
            // session is not left open.
            m_c.AppLogout(ulApp);
        }
    }
    SetResult(piResult, iResult);
    return m_link.ExitLine("RetainSave", online, iResult);
}

long V3BootRetain::RetainRestore(RTS_UI8 *pbyBuffer, RTS_UI64 ulLength, const char *pszApplication, RTS_I32 *piResult)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->RetainRestore(): pszRetainFile=%p, lBufferLen=%d, pszApplication=%p",
               static_cast<const void *>(pbyBuffer), static_cast<int>(ulLength), static_cast<const void *>(pszApplication));
    const std::string file = GivenFile(pbyBuffer, ulLength);
    RTS_I32 iResult = PLCCOM_OK;
    long online = PLCCOM_OK;
    if (NoApplication(pszApplication)) {
        if (!file.empty())
            iResult = PLCCOM_INVALID_PARAMETER;
        else
            online = RetainForAll(true, &iResult);
    } else {
        RTS_UI32 ulApp = 0;
        long login = m_c.AppLogin(pszApplication, &ulApp);
        if (login == 0) {
            online = RetainExchange(true, ulApp, 0, nullptr, file.c_str(), pbyBuffer, ulLength, &iResult);
            m_c.AppLogout(ulApp);
        } else if (login == PLCCOM_APPLICATION_LIST_DENIED) {
            iResult = PLCCOM_APPLICATION_LIST_DENIED;
        } else if (login == PLCCOM_NO_PROJECT) {
            /* An application the controller does not hold can still get its retain data by name,
               but only onto an empty controller. */
            RTS_UI64 n = 0;
            // The list must have been read and be empty. If the controller holds some other
            // application, the result is PLCCOM_NO_PROJECT. No login took place, so the request
            // carries the name instead of a session and there is nothing to log out from.
            if (m_c.GetApplicationList(nullptr, &n) == 0 && n == 0)
                online = RetainExchange(true, 0, 0, pszApplication, file.c_str(), pbyBuffer, ulLength, &iResult);
            else
                iResult = PLCCOM_NO_PROJECT;
        } else {
            online = login;
        }
    }
    SetResult(piResult, iResult);
    return m_link.ExitLine("RetainRestore", online, iResult);
}
