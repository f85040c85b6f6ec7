// The registry of security settings: declaring, finding, reading and removing settings. The records
// are blocks of one memory pool whose used list is the registry, in the order of registration.
#include "SecManInternal.h"
#include "CM.h"
#include "CMUtils.h"
#include "CmpMemPool.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "SysMem.h"

#include <string.h>

namespace {

// Keeps the declared settings as blocks on the used list of one pool, where the block address
// serves as the handle. Registration fills a zeroed record, appends it to the list and then tries
// to load the stored value; the getters repeat that attempt until it has succeeded once. Handles
// are resolved by searching the list, names by comparing component id and text. A record owns its
// choice table and text copies, while names, descriptions and value tables remain the declaring
// component's. The pool must have been created before these functions can succeed.
void SetResult(RTS_RESULT *p, RTS_RESULT r)
{
    if (p != nullptr)
        *p = r;
}

/* The record behind a handle, checked against the pool's used list. */
SecuritySetting *FromHandle(RTS_HANDLE h)
{
    // The handle is only compared with block addresses and never dereferenced, so a stale or
    // foreign value yields null instead of a wild read.
    if (!RtsHandleValid(g_secman.hPool) || !RtsHandleValid(h))
        return nullptr;
    SecuritySetting *found = nullptr;
    MemPoolLock(g_secman.hPool);
    for (void *b = MemPoolGetFirstBlock(g_secman.hPool, nullptr); b != nullptr && found == nullptr;
         b = MemPoolGetNextBlock(g_secman.hPool, b, nullptr)) {
        if (b == h)
            found = static_cast<SecuritySetting *>(b);
    }
    MemPoolUnlock(g_secman.hPool);
    return found;
}

// Needs a valid pool and a non-null name, which the callers check first. The same name may exist
// once per component, since id and name must both match.
SecuritySetting *Find(RTS_UI32 cmpId, const char *pszName)
{
    SecuritySetting *found = nullptr;
    MemPoolLock(g_secman.hPool);
    for (void *b = MemPoolGetFirstBlock(g_secman.hPool, nullptr); b != nullptr && found == nullptr;
         b = MemPoolGetNextBlock(g_secman.hPool, b, nullptr)) {
        auto *s = static_cast<SecuritySetting *>(b);
        if (s->cmpId == cmpId && s->pszName != nullptr && strcmp(s->pszName, pszName) == 0)
            found = s;
    }
    MemPoolUnlock(g_secman.hPool);
    return found;
}

// The block is not on the used list yet: until the caller appends it, lookups cannot find it, and
// an error path has to give it back with MemPoolPutBlock.
SecuritySetting *NewRecord(RTS_RESULT *pResult)
{
    void *b = MemPoolGetBlock2(g_secman.hPool, 1, SECMAN_CMP_NAME, pResult);
    if (b == nullptr)
        return nullptr;
    // The zeroed pointers let SecManReleaseRecord run on a record that is only partly filled.
    memset(b, 0, sizeof(SecuritySetting));
    return static_cast<SecuritySetting *>(b);
}

// A null text becomes an empty string of one byte, so a null result means one thing only: no
// memory.
char *CopyText(const char *psz)
{
    const RTS_SIZE n = psz != nullptr ? strlen(psz) : 0;
    auto *p = static_cast<char *>(SysMemAllocData(SECMAN_CMP_NAME, n + 1, nullptr));
    if (p != nullptr) {
        if (n != 0)
            memcpy(p, psz, n);
        p[n] = 0;
    }
    return p;
}

} // namespace

// Asks the component manager first and falls back to the static table. A false result also covers
// a table name that could not be copied into nSize bytes.
bool SecManComponentName(RTS_UI32 cmpId, char *pszName, RTS_SIZE nSize)
{
    if (CMGetCmpName(cmpId, pszName, nSize) == ERR_OK)
        return true;
    /* Before the manager lists a component (tests, early hooks) the static table names it. */
#define RTS_SECMAN_NAME_ROW(name, id) {id, #name},
    static constexpr struct {
        RTS_UI32 id;
        const char *pszName;
    } kStatic[] = {RTS_STATIC_COMPONENTS(RTS_SECMAN_NAME_ROW)};
#undef RTS_SECMAN_NAME_ROW
    for (const auto &row : kStatic) {
        if (row.id == cmpId)
            return CMUtlSafeStrCpy(pszName, nSize, row.pszName) == ERR_OK;
    }
    return false;
}

bool SecManSetText(SecuritySetting *s, const char *pszText)
{
    // The copy is made before the old text is freed, so a failure leaves the setting unchanged.
    char *p = CopyText(pszText);
    if (p == nullptr)
        return false;
    if (s->pszCurrentText != nullptr)
        SysMemFreeData(SECMAN_CMP_NAME, s->pszCurrentText);
    s->pszCurrentText = p;
    // editable.current mirrors the pointer for callers of SecManGetEditableSetting and must change
    // together with pszCurrentText.
    s->editable.current = reinterpret_cast<RTS_UINTPTR>(p);
    return true;
}

void SecManLoad(SecuritySetting *s)
{
    if (s->ulFlags & SECMAN_FLAG_LOADED)
        return;
    char section[32] = {};
    // Without a section name the store cannot be asked. The loaded flag stays clear here, so a
    // later call tries again once the component is known.
    if (!SecManComponentName(s->cmpId, section, sizeof(section)))
        return;
    if (s->ulFlags & SECMAN_FLAG_SELECTABLE) {
        char value[256] = {};
        // One less than the buffer, which keeps the last zero byte as terminator.
        RTS_I32 len = 255;
        if (SettgGetStringValue(section, s->pszName, value, &len, "", 0) == ERR_OK && value[0] != 0) {
            // A stored name that matches none of the declared values leaves the default index in
            // place.
            for (RTS_UI32 i = 0; i < s->ulCount; i++) {
                if (strcmp(s->pValues[i].pszName, value) == 0) {
                    s->ulCurrent = i;
                    break;
                }
            }
        }
    } else if (s->editable.ulType == SECMAN_TYPE_INTEGER) {
        RTS_I32 v = 0;
        // If the read does not return ERR_OK, the declared default stays current.
        if (SettgGetIntValue(section, s->pszName, &v, 0, 0) == ERR_OK)
            s->editable.current = static_cast<RTS_UI32>(v);
    } else {
        char value[256] = {};
        RTS_I32 len = 255;
        if (SettgGetStringValue(section, s->pszName, value, &len, "", 0) == ERR_OK)
            SecManSetText(s, value);
    }
    // Set whether or not a stored value was found, so the store is read once per setting. From
    // then on the record counts, and an online change has to update it as well as the store.
    s->ulFlags |= SECMAN_FLAG_LOADED;
}

// Frees what the registry allocated itself. pszName, pszDescription and pValues belong to the
// declaring component and are left alone. Clearing the pointers makes a repeated call harmless.
void SecManReleaseRecord(SecuritySetting *s)
{
    if (s->pChoices != nullptr)
        SysMemFreeData(SECMAN_CMP_NAME, s->pChoices);
    if (s->pszCurrentText != nullptr)
        SysMemFreeData(SECMAN_CMP_NAME, s->pszCurrentText);
    if (s->pszDefaultText != nullptr)
        SysMemFreeData(SECMAN_CMP_NAME, s->pszDefaultText);
    s->pChoices = nullptr;
    s->pszCurrentText = s->pszDefaultText = nullptr;
}

extern "C" {

RTS_HANDLE SecManFindSetting(RTS_UI32 cmpId, const char *pszName, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(g_secman.hPool)) {
        SetResult(pResult, ERR_NOTINITIALIZED);
        return RTS_INVALID_HANDLE;
    }
    // A null name is reported like an unknown one, with ERR_NO_OBJECT.
    SecuritySetting *s = pszName != nullptr ? Find(cmpId, pszName) : nullptr;
    SetResult(pResult, s != nullptr ? ERR_OK : ERR_NO_OBJECT);
    return s != nullptr ? static_cast<RTS_HANDLE>(s) : RTS_INVALID_HANDLE;
}

// The record keeps the pointers to name, description and value table without copying them, so they
// have to stay valid until the setting is unregistered.
RTS_HANDLE SecManRegisterSelectableSetting(RTS_UI32 cmpId, const char *pszName, const char *pszDescription,
                                           const char *pszDefaultValueName, SecuritySettingValue *pValues,
                                           RTS_UI32 ulNumOfValues, RTS_RESULT *pResult)
{
    if (pszName == nullptr || pValues == nullptr || ulNumOfValues == 0) {
        SetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    // Checking the names up front lets the later strcmp calls on pValues do without null checks.
    for (RTS_UI32 i = 0; i < ulNumOfValues; i++) {
        if (pValues[i].pszName == nullptr) {
            SetResult(pResult, ERR_PARAMETER);
            return RTS_INVALID_HANDLE;
        }
    }
    if (!RtsHandleValid(g_secman.hPool)) {
        SetResult(pResult, ERR_NOTINITIALIZED);
        return RTS_INVALID_HANDLE;
    }
    // A second declaration gets the existing handle along with ERR_DUPLICATE; the first
    // declaration's values and default stay in force.
    if (SecuritySetting *existing = Find(cmpId, pszName)) {
        SetResult(pResult, ERR_DUPLICATE);
        return existing;
    }
    RTS_RESULT r = ERR_NOMEMORY;
    SecuritySetting *s = NewRecord(&r);
    auto *choices = s != nullptr ? static_cast<SETTG_CHOICE *>(SysMemAllocData(SECMAN_CMP_NAME, sizeof(SETTG_CHOICE) * ulNumOfValues, nullptr))
                                 : nullptr;
    // Covers both failures, since choices is null as well when no record was obtained. A record
    // already taken goes back to the pool.
    if (choices == nullptr) {
        if (s != nullptr)
            MemPoolPutBlock(s);
        SetResult(pResult, ERR_NOMEMORY);
        return RTS_INVALID_HANDLE;
    }
    for (RTS_UI32 i = 0; i < ulNumOfValues; i++) {
        choices[i].ulNotSent = 0;
        // Only the low 32 bits of the value's number fit into the listing's choice.
        choices[i].ulChoice = static_cast<RTS_UI32>(pValues[i].llValue);
        choices[i].pszName = const_cast<char *>(pValues[i].pszName);
        choices[i].pszDescription = const_cast<char *>(pValues[i].pszDescription);
    }
    s->pszName = pszName;
    s->pszDescription = pszDescription;
    s->cmpId = cmpId;
    s->ulFlags = SECMAN_FLAG_SELECTABLE;
    s->pValues = pValues;
    s->pChoices = choices;
    s->ulCount = ulNumOfValues;
    // With values A, B, C and default name B both indexes become 1. If no name matches, there is
    // no current value and ulDefault stays 0, so SecManGetSelectableSetting returns the first
    // entry.
    s->ulCurrent = SECMAN_INDEX_NONE;
    s->ulDefault = 0;
    if (pszDefaultValueName != nullptr) {
        for (RTS_UI32 i = 0; i < ulNumOfValues; i++) {
            if (strcmp(pValues[i].pszName, pszDefaultValueName) == 0) {
                s->ulCurrent = s->ulDefault = i;
                break;
            }
        }
    }
    // The record goes on the list once its fields are set, because a walk under the pool lock may
    // read it from this moment on.
    MemPoolAppendUsedBlock(s);
    SecManLoad(s);
    SetResult(pResult, ERR_OK);
    return s;
}

RTS_HANDLE SecManRegisterEditableSetting(RTS_UI32 cmpId, const char *pszName, const char *pszDescription,
                                         RTS_UI32 ulType, RTS_UINTPTR defaultValue, RTS_RESULT *pResult)
{
    if (pszName == nullptr) {
        SetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    if (!RtsHandleValid(g_secman.hPool)) {
        SetResult(pResult, ERR_NOTINITIALIZED);
        return RTS_INVALID_HANDLE;
    }
    if (SecuritySetting *existing = Find(cmpId, pszName)) {
        SetResult(pResult, ERR_DUPLICATE);
        return existing;
    }
    RTS_RESULT r = ERR_NOMEMORY;
    SecuritySetting *s = NewRecord(&r);
    if (s == nullptr) {
        SetResult(pResult, ERR_NOMEMORY);
        return RTS_INVALID_HANDLE;
    }
    s->pszName = pszName;
    s->pszDescription = pszDescription;
    s->cmpId = cmpId;
    s->ulFlags = SECMAN_FLAG_EDITABLE;
    s->editable.ulType = ulType;
    // For a text, defaultValue carries a pointer to the string; for an integer it is the number
    // itself.
    if (ulType & SECMAN_TYPE_TEXT) {
        const char *pszDefault = reinterpret_cast<const char *>(defaultValue);
        // Default and current text are separate copies, because a change frees the current one
        // while the default must survive.
        s->pszDefaultText = CopyText(pszDefault);
        if (s->pszDefaultText == nullptr || !SecManSetText(s, pszDefault)) {
            // Either copy may have failed; the release frees whichever exists before the block
            // goes back.
            SecManReleaseRecord(s);
            MemPoolPutBlock(s);
            SetResult(pResult, ERR_NOMEMORY);
            return RTS_INVALID_HANDLE;
        }
        s->editable.defaultValue = reinterpret_cast<RTS_UINTPTR>(s->pszDefaultText);
    } else {
        // The cast clears the upper 32 bits, the form in which the readers expect a signed
        // integer.
        s->editable.current = s->editable.defaultValue = static_cast<RTS_UI32>(defaultValue);
    }
    MemPoolAppendUsedBlock(s);
    SecManLoad(s);
    SetResult(pResult, ERR_OK);
    return s;
}

RTS_RESULT SecManUnregisterSetting(RTS_HANDLE hSetting)
{
    if (!RtsHandleValid(g_secman.hPool))
        return ERR_NOTINITIALIZED;
    if (!RtsHandleValid(hSetting))
        return ERR_PARAMETER;
    // Search and removal share one lock, so two callers with the same handle cannot both take the
    // record. That is why FromHandle, which unlocks before it returns, is not used here.
    MemPoolLock(g_secman.hPool);
    SecuritySetting *found = nullptr;
    for (void *b = MemPoolGetFirstBlock(g_secman.hPool, nullptr); b != nullptr && found == nullptr;
         b = MemPoolGetNextBlock(g_secman.hPool, b, nullptr)) {
        if (b == hSetting)
            found = static_cast<SecuritySetting *>(b);
    }
    if (found != nullptr)
        MemPoolRemoveUsedBlock(found);
    MemPoolUnlock(g_secman.hPool);
    if (found == nullptr)
        return ERR_PARAMETER;
    // The record is off the list by now, so its memory can be freed without holding the lock.
    SecManReleaseRecord(found);
    // Wipes the remaining borrowed pointers and flags before the block returns to the pool.
    memset(found, 0, sizeof(*found));
    MemPoolPutBlock(found);
    return ERR_OK;
}

SecuritySettingValue *SecManGetSelectableSetting(RTS_HANDLE hSetting, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(g_secman.hPool)) {
        SetResult(pResult, ERR_NOTINITIALIZED);
        return nullptr;
    }
    SecuritySetting *s = FromHandle(hSetting);
    // The kind is checked because an editable record has no value table to point into.
    if (s == nullptr || !(s->ulFlags & SECMAN_FLAG_SELECTABLE)) {
        SetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    // With CreateAllOnStartup set, this one setting is forced to its "YES" entry on each read,
    // whatever the store says. Only the record changes; nothing is written back. If the table has
    // no "YES", the normal path below applies.
    if (g_secman.iCreateAllOnStartup != 0 && strcmp(s->pszName, "SECURITY.CreateSelfSignedCert") == 0) {
        for (RTS_UI32 i = 0; i < s->ulCount; i++) {
            if (strcmp(s->pValues[i].pszName, "YES") == 0) {
                s->ulCurrent = i;
                SetResult(pResult, ERR_OK);
                return &s->pValues[i];
            }
        }
    }
    SecManLoad(s);
    SetResult(pResult, ERR_OK);
    /* Without a current value the declared default stands, never a null entry. */
    return &s->pValues[s->ulCurrent != SECMAN_INDEX_NONE ? s->ulCurrent : s->ulDefault];
}

SecurityEditableValue *SecManGetEditableSetting(RTS_HANDLE hSetting, RTS_RESULT *pResult)
{
    if (!RtsHandleValid(g_secman.hPool)) {
        SetResult(pResult, ERR_NOTINITIALIZED);
        return nullptr;
    }
    SecuritySetting *s = FromHandle(hSetting);
    if (s == nullptr || !(s->ulFlags & SECMAN_FLAG_EDITABLE)) {
        SetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    SecManLoad(s);
    SetResult(pResult, ERR_OK);
    // Points into the record itself, so it is valid until the setting is unregistered and shows
    // later changes. A text pointer read from current must not be kept, because SecManSetText
    // frees the old text.
    return &s->editable;
}

RTS_RESULT SecManFillCertificateInfo(RTS_UI32, void *)
{
    return ERR_NOTIMPLEMENTED;
}

RTS_RESULT SecManCheckTlsContext(RTS_UI32, const char *, RTS_UI32)
{
    return ERR_OK;
}

} // extern "C"
