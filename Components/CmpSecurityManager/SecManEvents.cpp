// The registry's side of the settings online service: listing the settings as the virtual section
// "SECURITY" and applying an online change, which is written back to the declaring component's
// section, audited when an audit log is loaded, and announced with the registry's own event.
#include "SecManInternal.h"
#include "CM.h"
#include "CmpMemPool.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"

#include <string.h>

namespace {

// Answers the two settings events against the shared record pool. A list event gets one
// description block per setting, filled with pointers into the setting's record. A write event for
// "SECURITY" goes through Apply, which finds the setting, checks kind and value, then updates the
// record, the settings store and the audit log in that order. If the value really changed, the
// registry's own event is posted, and the outcome goes back in the event's result field. Both
// callbacks return at once while the pool is invalid.
typedef RTS_RESULT (*PF_AUDIT_LOG_ADD)(RTS_UI32 ulSessionId, RTS_UI32 cmpId, RTS_UI32 ulClass, RTS_UI32 ulId,
                                       RTS_UI32 ulReserved, const char *pszFormat, ...);

// Looks the function up on each call and does nothing when no audit log provides it, so a change
// never depends on auditing. The arguments pass on through a C variable argument list and must
// therefore match the format; taking them by value turns a char array into a pointer.
template <typename... Args>
void Audit(RTS_UI32 ulSession, const char *pszFormat, Args... args)
{
    void *p = nullptr;
    if (CMGetAPI2("AuditLogAdd", &p, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) != ERR_OK || p == nullptr)
        return;
    reinterpret_cast<PF_AUDIT_LOG_ADD>(p)(ulSession, CMPID_CmpSecurityManager, 1, 0, 0, pszFormat, args...);
}

// The comparison is case-sensitive, and null does not count as the section.
bool IsSecuritySection(const char *psz) { return psz != nullptr && strcmp(psz, "SECURITY") == 0; }

// SecManFindSetting signals a miss with RTS_INVALID_HANDLE, so the result code decides here and a
// miss becomes a null pointer.
SecuritySetting *FindByIdAndName(RTS_UI32 cmpId, const char *pszName)
{
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = SecManFindSetting(cmpId, pszName, &r);
    return r == ERR_OK ? static_cast<SecuritySetting *>(h) : nullptr;
}

/* Applies the requested value; *pbChanged tells whether the current value changed. */
RTS_RESULT Apply(SETTG_ACCESS_EVENT *ev, bool *pbChanged)
{
    const SETTG_VALUE &v = ev->value;
    *pbChanged = false;
    if (v.pszComponent == nullptr || v.pszKey == nullptr)
        return ERR_PARAMETER;
    CMPID cmpId = 0;
    // The store addresses a setting by section name, the registry by component id, hence the
    // translation before the lookup.
    if (CMGetCmpId(v.pszComponent, &cmpId) != ERR_OK)
        return ERR_PARAMETER;
    SecuritySetting *s = FindByIdAndName(cmpId, v.pszKey);
    if (s == nullptr)
        return ERR_PARAMETER;
    // Loading first makes the comparison and the audit text use the stored value, not merely the
    // declared default.
    SecManLoad(s);
    const bool reqSelectable = (v.ulKind & SETTG_KIND_SELECTABLE) != 0;
    const bool isSelectable = (s->ulFlags & SECMAN_FLAG_SELECTABLE) != 0;
    // A choice and a free value use different members of the request's union, so a request of the
    // other kind must stop before u is read.
    if (reqSelectable != isSelectable)
        return ERR_FAILED;
    if (isSelectable) {
        const char *pszNew = v.u.selectable.pszCurrentChoice;
        // SECMAN_INDEX_NONE (0xFFFFFFFF) cannot index pValues, so without a current value the
        // request ends here.
        if (s->ulCurrent == SECMAN_INDEX_NONE || pszNew == nullptr)
            return ERR_PARAMETER;
        // This name belongs to the declaring component's value table and outlives the change of
        // ulCurrent, so it needs no copy for the audit line.
        const char *pszOld = s->pValues[s->ulCurrent].pszName;
        // Setting the same value again succeeds but leaves *pbChanged false: no store write, no
        // audit entry, no event.
        if (strcmp(pszOld, pszNew) == 0)
            return ERR_OK;
        for (RTS_UI32 i = 0; i < s->ulCount; i++) {
            if (strcmp(s->pValues[i].pszName, pszNew) != 0)
                continue;
            s->ulCurrent = i;
            // The value's name is stored, not its index or number, because SecManLoad matches the
            // stored text against the names.
            SettgSetStringValue(v.pszComponent, s->pszName, s->pValues[i].pszName, (RTS_I32)strlen(s->pValues[i].pszName));
            Audit(ev->ulSessionId, "Setting [%s] %s changed from \"%s\" to \"%s\"", v.pszComponent, s->pszName, pszOld,
                  s->pValues[i].pszName);
            *pbChanged = true;
            return ERR_OK;
        }
        // The requested name is not among the declared values; nothing has been modified.
        return ERR_PARAMETER;
    }
    if (v.u.editable.ulValueType != s->editable.ulType)
        return ERR_PARAMETER;
    if (s->editable.ulType == SECMAN_TYPE_INTEGER) {
        const RTS_I32 iNew = v.u.editable.value.iValue;
        const RTS_I32 iOld = static_cast<RTS_I32>(static_cast<RTS_UI32>(s->editable.current));
        /* A shorter RSA key than the floor would weaken every key the process makes. */
        if (s->cmpId == CMPID_CmpOpenSSL && strcmp(s->pszName, "SECURITY.RSAMinKeyLen") == 0 && iNew < SECMAN_RSA_MIN_KEY_LEN_FLOOR)
            return ERR_PARAMETER;
        if (iNew != iOld) {
            // The cast through the unsigned type keeps the upper 32 bits zero: -1 is held as
            // 0x00000000FFFFFFFF and reads back as -1.
            s->editable.current = static_cast<RTS_UI32>(iNew);
            SettgSetIntValue(v.pszComponent, s->pszName, iNew, 10);
            Audit(ev->ulSessionId, "Setting [%s] %s changed from %d to %d", v.pszComponent, s->pszName, (int)iOld, (int)iNew);
            *pbChanged = true;
        }
        return ERR_OK;
    }
    const char *pszNew = v.u.editable.value.pszValue;
    if (pszNew == nullptr)
        return ERR_PARAMETER;
    const char *pszOld = s->pszCurrentText;
    // A missing current text and an empty new one count as equal.
    if ((pszOld != nullptr && strcmp(pszOld, pszNew) == 0) || (pszOld == nullptr && pszNew[0] == 0))
        return ERR_OK;
    // SecManSetText frees the old text, so the audit line needs a copy taken beforehand. It holds
    // at most 255 characters; the zeroed last byte ends a longer text.
    char old[256] = {};
    const bool bOld = pszOld != nullptr;
    if (bOld)
        strncpy(old, pszOld, sizeof(old) - 1);
    // The record is changed before the store, so running out of memory leaves both with the old
    // text.
    if (!SecManSetText(s, pszNew))
        return ERR_NOMEMORY;
    SettgSetStringValue(v.pszComponent, s->pszName, pszNew, (RTS_I32)strlen(pszNew));
    if (bOld)
        Audit(ev->ulSessionId, "Setting [%s] %s changed from \"%s\" to \"%s\"", v.pszComponent, s->pszName, old, pszNew);
    else
        Audit(ev->ulSessionId, "Setting [%s] %s changed from <DEFAULT> to \"%s\"", v.pszComponent, s->pszName, pszNew);
    *pbChanged = true;
    return ERR_OK;
}

} // namespace

void SecManOnList(EVENT_PARAM *p)
{
    if (p == nullptr || p->pParameter == nullptr || !RtsHandleValid(g_secman.hPool))
        return;
    auto *ev = static_cast<SETTG_LIST_EVENT *>(p->pParameter);
    // A null or empty filter asks for all sections and therefore includes this one.
    if (ev->pszFilter != nullptr && ev->pszFilter[0] != 0 && !IsSecuritySection(ev->pszFilter))
        return;
    if (!RtsHandleValid(ev->hDescriptionPool))
        return;
    MemPoolLock(g_secman.hPool);
    for (void *b = MemPoolGetFirstBlock(g_secman.hPool, nullptr); b != nullptr; b = MemPoolGetNextBlock(g_secman.hPool, b, nullptr)) {
        auto *s = static_cast<SecuritySetting *>(b);
        RTS_RESULT r = ERR_OK;
        // The blocks come from the caller's pool. If it runs out, the listing ends early and the
        // entries appended so far remain.
        auto *v = static_cast<SETTG_VALUE *>(MemPoolGetBlock2(ev->hDescriptionPool, 1, SECMAN_CMP_NAME, &r));
        if (v == nullptr)
            break;
        memset(v, 0, sizeof(*v));
        // The name is written into the record because the entry carries only a pointer, which must
        // stay valid after this callback returns.
        char *pszCmp = s->szComponent;
        if (!SecManComponentName(s->cmpId, pszCmp, SECMAN_COMPONENT_NAME_SIZE))
            pszCmp[0] = 0;
        SecManLoad(s);
        v->pszComponent = pszCmp;
        v->pszKey = const_cast<char *>(s->pszName);
        v->pszDescription = const_cast<char *>(s->pszDescription);
        // The mask strips internal bits such as SECMAN_FLAG_LOADED: flags 0x11 are sent as 0x1.
        v->ulKind = s->ulFlags & (SECMAN_FLAG_SELECTABLE | SECMAN_FLAG_EDITABLE);
        if (s->ulFlags & SECMAN_FLAG_SELECTABLE) {
            v->u.selectable.pszCurrentChoice =
                s->ulCurrent != SECMAN_INDEX_NONE ? const_cast<char *>(s->pValues[s->ulCurrent].pszName) : nullptr;
            v->u.selectable.ulNumChoices = s->ulCount;
            v->u.selectable.pChoices = s->pChoices;
        } else {
            v->u.editable.ulValueType = s->editable.ulType;
            if (s->editable.ulType == SECMAN_TYPE_INTEGER) {
                v->u.editable.ulLength = sizeof(RTS_I32);
                v->u.editable.value.iValue = static_cast<RTS_I32>(static_cast<RTS_UI32>(s->editable.current));
                v->u.editable.value2.iValue = static_cast<RTS_I32>(static_cast<RTS_UI32>(s->editable.defaultValue));
            } else {
                v->u.editable.value.pszValue = s->pszCurrentText;
                v->u.editable.value2.pszValue = s->pszDefaultText;
                // The length leaves out the terminator, and a missing text counts as 0.
                v->u.editable.ulLength = s->pszCurrentText != nullptr ? strlen(s->pszCurrentText) : 0;
            }
        }
        // Appended last, so that the list receives only completed entries.
        MemPoolAppendUsedBlock(v);
    }
    MemPoolUnlock(g_secman.hPool);
}

void SecManOnWrite(EVENT_PARAM *p)
{
    if (p == nullptr || p->pParameter == nullptr || !RtsHandleValid(g_secman.hPool))
        return;
    auto *ev = static_cast<SETTG_ACCESS_EVENT *>(p->pParameter);
    // Writes to other sections return with ev->result untouched, which leaves them to the settings
    // store.
    if (!IsSecuritySection(ev->pszCategory))
        return;
    bool bChanged = false;
    RTS_RESULT r = Apply(ev, &bChanged);
    // Listeners hear of real changes only. Rewriting the current value posts nothing, yet it is
    // still answered with ERR_ALREADY_DONE below.
    if (r == ERR_OK && bChanged && RtsHandleValid(g_secman.hEventChanged)) {
        RTS_UI8 byParam = 0;
        EVENT_PARAM param = {};
        param.EventId = SECMAN_EVENT_SETTING_CHANGED;
        param.CmpIdProvider = CMPID_CmpSecurityManager;
        param.usParamId = 1;
        param.usVersion = 1;
        param.pParameter = &byParam;
        EventPost(g_secman.hEventChanged, &param);
    }
    /* 56 tells the settings store that the value has been written here already. */
    ev->result = r == ERR_OK ? ERR_ALREADY_DONE : r;
}
