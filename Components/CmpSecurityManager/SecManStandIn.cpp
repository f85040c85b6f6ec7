// STAND-IN until the registry component is built (its files replace this one): the settings of
// this process are kept in a small fixed table; values are read once from the settings store, in
// the declaring component's section under the setting's name. No events, shell or audit entries.
#include "CmpSecurityManager.h"
#include "CM.h"
#include "CMUtils.h"
#include "CmpSettings.h"
#include "ComponentIds.h"

#include <string.h>

#include <mutex>
#include <string>

namespace {

// Registration sets exactly one of kSelectable and kEditable, and each getter refuses a handle of
// the other kind. Load adds kLoaded later, so the flags are tested bit by bit and not compared as
// a whole.
constexpr RTS_UI32 kSelectable = 0x1, kEditable = 0x2, kLoaded = 0x10;
// Marks a selectable setting without a chosen value. It has to be ruled out before ulCurrent is
// used as an index into pValues.
constexpr RTS_UI32 kNone = 0xFFFFFFFFu;
// With 32 slots in use, the next new registration fails with ERR_NOMEMORY until a setting is
// unregistered.
constexpr int kMaxSettings = 32;

// One slot of the table; its address is the handle given to callers. The name, description and
// value array are kept as the caller's pointers, not copied, so they must outlive the
// registration.
struct Setting {
    const char *pszName;
    const char *pszDescription;
    RTS_UI32 cmpId;
    RTS_UI32 ulFlags;
    /* selectable */
    RTS_UI32 ulCurrent;
    RTS_UI32 ulDefault;
    RTS_UI32 ulCount;
    SecuritySettingValue *pValues;
    /* editable */
    SecurityEditableValue editable;
    // These two strings own the text that editable.current and editable.defaultValue point to.
    // Whoever assigns one of them must set the matching pointer again, because the assignment can
    // move the buffer.
    std::string current;
    std::string defaultText;
};

// Taken by every exported function that touches the table. It is recursive, so a call made under
// the lock may enter this component again on the same thread.
std::recursive_mutex s_lock;
Setting s_settings[kMaxSettings];
bool s_used[kMaxSettings];

void SetResult(RTS_RESULT *p, RTS_RESULT r)
{
    if (p != nullptr)
        *p = r;
}

// Compares the handle with the addresses of the used slots and never dereferences it, so a null,
// invalid or foreign handle simply gives nullptr.
Setting *FromHandle(RTS_HANDLE h)
{
    for (int i = 0; i < kMaxSettings; i++) {
        if (s_used[i] && h == &s_settings[i])
            return &s_settings[i];
    }
    return nullptr;
}

// A setting is identified by component id and name together, so two components may use the same
// name. The comparison is case-sensitive and pszName must not be null.
Setting *Find(RTS_UI32 cmpId, const char *pszName)
{
    for (int i = 0; i < kMaxSettings; i++) {
        if (s_used[i] && s_settings[i].cmpId == cmpId && strcmp(s_settings[i].pszName, pszName) == 0)
            return &s_settings[i];
    }
    return nullptr;
}

Setting *NewSetting()
{
    for (int i = 0; i < kMaxSettings; i++) {
        if (!s_used[i]) {
            s_used[i] = true;
            // Clears whatever the slot held before, so a registration has to fill in only the
            // fields of its own kind.
            s_settings[i] = Setting{};
            return &s_settings[i];
        }
    }
    return nullptr;
}

/* Name of the declaring component: as the manager knows it, else as the static table names it. */
bool ComponentName(RTS_UI32 cmpId, char *pszName, RTS_SIZE nSize)
{
    // The buffer receives the name that Load uses as the section. False means that neither source
    // knows the id or that the name could not be copied.
    if (CMGetCmpName(cmpId, pszName, nSize) == ERR_OK)
        return true;
// Turns each row of the component list into an id and the name as text, the order the struct below
// expects.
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

/* Reads the value once from the declaring component's section. */
void Load(Setting *s)
{
    // The flag makes this a single read: later calls return at once and the value from the first
    // read stays.
    if (s->ulFlags & kLoaded)
        return;
    char section[32] = {};
    // Returns without setting kLoaded, so a component whose name is not known yet gets another try
    // at the next getter call. Until then the default applies.
    if (!ComponentName(s->cmpId, section, sizeof(section)))
        return;
    if (s->ulFlags & kSelectable) {
        char value[256] = {};
        // One less than the buffer, which starts zeroed, so the last byte stays a terminator.
        RTS_I32 len = 255;
        if (SettgGetStringValue(section, s->pszName, value, &len, "", 0) == ERR_OK && value[0] != 0) {
            // The store holds the name of the value, not its index. With values "OFF" and "ON", a
            // stored "ON" sets ulCurrent to 1; a name that matches nothing leaves the default in
            // place.
            for (RTS_UI32 i = 0; i < s->ulCount; i++) {
                if (s->pValues[i].pszName != nullptr && strcmp(s->pValues[i].pszName, value) == 0) {
                    s->ulCurrent = i;
                    break;
                }
            }
        }
    } else if (s->editable.ulType == SECMAN_TYPE_INTEGER) {
        RTS_I32 v = 0;
        // The cast through 32 bits keeps the upper half of a 64-bit field zero: a stored -1
        // becomes 0xFFFFFFFF.
        if (SettgGetIntValue(section, s->pszName, &v, 0, 0) == ERR_OK)
            s->editable.current = static_cast<RTS_UI32>(v);
    } else {
        char value[256] = {};
        RTS_I32 len = 255;
        if (SettgGetStringValue(section, s->pszName, value, &len, "", 0) == ERR_OK) {
            s->current = value;
            // The pointer is taken after the assignment, since the string may have moved to a new
            // buffer.
            s->editable.current = reinterpret_cast<RTS_UINTPTR>(s->current.c_str());
        }
    }
    s->ulFlags |= kLoaded;
}

} // namespace

extern "C" {

// Only looks the setting up and does not trigger a load. A null name is reported like an unknown
// one, with ERR_NO_OBJECT.
RTS_HANDLE SecManFindSetting(RTS_UI32 cmpId, const char *pszName, RTS_RESULT *pResult)
{
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    Setting *s = pszName != nullptr ? Find(cmpId, pszName) : nullptr;
    SetResult(pResult, s != nullptr ? ERR_OK : ERR_NO_OBJECT);
    return s != nullptr ? static_cast<RTS_HANDLE>(s) : RTS_INVALID_HANDLE;
}

RTS_HANDLE SecManRegisterSelectableSetting(RTS_UI32 cmpId, const char *pszName, const char *pszDescription,
                                           const char *pszDefaultValueName, SecuritySettingValue *pValues,
                                           RTS_UI32 ulNumOfValues, RTS_RESULT *pResult)
{
    if (pszName == nullptr || pValues == nullptr || ulNumOfValues == 0) {
        SetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    // Checked up front because the default search below passes each name to strcmp.
    for (RTS_UI32 i = 0; i < ulNumOfValues; i++) {
        if (pValues[i].pszName == nullptr) {
            SetResult(pResult, ERR_PARAMETER);
            return RTS_INVALID_HANDLE;
        }
    }
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    // A second registration changes nothing: the caller gets ERR_DUPLICATE together with the
    // usable handle of the first one.
    if (Setting *existing = Find(cmpId, pszName)) {
        SetResult(pResult, ERR_DUPLICATE);
        return existing;
    }
    Setting *s = NewSetting();
    if (s == nullptr) {
        SetResult(pResult, ERR_NOMEMORY);
        return RTS_INVALID_HANDLE;
    }
    s->pszName = pszName;
    s->pszDescription = pszDescription;
    s->cmpId = cmpId;
    s->ulFlags = kSelectable;
    s->pValues = pValues;
    s->ulCount = ulNumOfValues;
    // Stays kNone if no default is named or the name matches no value; the stored value read by
    // Load can still select one.
    s->ulCurrent = kNone;
    s->ulDefault = 0;
    if (pszDefaultValueName != nullptr) {
        for (RTS_UI32 i = 0; i < ulNumOfValues; i++) {
            if (strcmp(pValues[i].pszName, pszDefaultValueName) == 0) {
                s->ulCurrent = s->ulDefault = i;
                break;
            }
        }
    }
    Load(s);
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
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (Setting *existing = Find(cmpId, pszName)) {
        SetResult(pResult, ERR_DUPLICATE);
        return existing;
    }
    Setting *s = NewSetting();
    if (s == nullptr) {
        SetResult(pResult, ERR_NOMEMORY);
        return RTS_INVALID_HANDLE;
    }
    s->pszName = pszName;
    s->pszDescription = pszDescription;
    s->cmpId = cmpId;
    s->ulFlags = kEditable;
    s->editable.ulType = ulType;
    if (ulType & SECMAN_TYPE_TEXT) {
        const char *pszDefault = reinterpret_cast<const char *>(defaultValue);
        // A null default text is kept as an empty string, so both pointers below lead to a
        // terminated text.
        s->defaultText = pszDefault != nullptr ? pszDefault : "";
        s->current = s->defaultText;
        s->editable.current = reinterpret_cast<RTS_UINTPTR>(s->current.c_str());
        s->editable.defaultValue = reinterpret_cast<RTS_UINTPTR>(s->defaultText.c_str());
    } else {
        s->editable.current = s->editable.defaultValue = static_cast<RTS_UI32>(defaultValue);
    }
    Load(s);
    SetResult(pResult, ERR_OK);
    return s;
}

RTS_RESULT SecManUnregisterSetting(RTS_HANDLE hSetting)
{
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    Setting *s = FromHandle(hSetting);
    if (s == nullptr)
        return ERR_PARAMETER;
    *s = Setting{};
    // The slot index comes from the pointer difference. From here on FromHandle rejects the
    // handle, until NewSetting hands out the slot again.
    s_used[s - s_settings] = false;
    return ERR_OK;
}

SecuritySettingValue *SecManGetSelectableSetting(RTS_HANDLE hSetting, RTS_RESULT *pResult)
{
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    Setting *s = FromHandle(hSetting);
    if (s == nullptr || !(s->ulFlags & kSelectable)) {
        SetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    Load(s);
    SetResult(pResult, ERR_OK);
    // A null return with ERR_OK means that the setting exists but has no value selected. Otherwise
    // the result points into the array passed at registration.
    return s->ulCurrent != kNone ? &s->pValues[s->ulCurrent] : nullptr;
}

SecurityEditableValue *SecManGetEditableSetting(RTS_HANDLE hSetting, RTS_RESULT *pResult)
{
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    Setting *s = FromHandle(hSetting);
    if (s == nullptr || !(s->ulFlags & kEditable)) {
        SetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    Load(s);
    SetResult(pResult, ERR_OK);
    // Points into the table slot itself, so it is valid only while the setting stays registered.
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
