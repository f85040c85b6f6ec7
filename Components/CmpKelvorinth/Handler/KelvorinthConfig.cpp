// The handler's configuration operations: reading its section of the configuration file (or of a
// text in memory), setting and handing out the records, the interactive set-up and the saved
// gateway password.
#include "Kelvorinth.h"
#include "PLCComBase.h"
#include "ProfileReader.h"
#include "LogClasses.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Keywords of the "interfacetype" key. They are compared with strcmp, so case matters, and a text
// that is not in this table leaves the interface at IT_INVALID.
const struct {
    const char *pszKeyword;
    RTS_UI32 it;
} kInterfaceTypes[] = {{"YOVA", IT_YOVA},         {"GATEWAY", IT_GATEWAY},         {"SIMULATION", IT_SIMULATION},
                       {"DIRECT", IT_DIRECT},     {"GATEWAY3", IT_GATEWAY3},       {"SIMULATION3", IT_SIMULATION3},
                       {"YOVA3", IT_YOVA3}};

// Empty text becomes a null pointer here, so the record fields filled through ReplaceText hold
// either null or text of at least one character.
char *DupSet(const char *psz) { return (psz != nullptr && psz[0] != '\0') ? strdup(psz) : nullptr; }

// The field must be null or heap memory, because the old text goes to free(). That happens before
// the new text is duplicated, so pszValue must not point into the field being replaced.
void ReplaceText(char *&pszField, const char *pszValue)
{
    free(pszField);
    pszField = DupSet(pszValue);
}

/* One section of one source, read key by key. */
struct SectionReader {
    // Held by reference: the source has to outlive the reader.
    const ProfileSource &src;
    std::string section;

    // A result of 0 counts as "not given". Callers then skip the assignment, and this is how an
    // overlay keeps the values that its source does not mention.
    bool Text(const char *pszKey, char (&value)[PROFILE_VALUE_SIZE]) const
    {
        return ProfileGetString(src, section.c_str(), pszKey, "", value, sizeof(value)) != 0;
    }
    // On false *piValue is left untouched, so a caller can preset a default and ignore the result,
    // as is done with the "PLCs" and "parameters" counts.
    bool Int(const char *pszKey, RTS_I32 *piValue) const
    {
        char value[PROFILE_LINE_SIZE];
        if (!ProfileGetString(src, section.c_str(), pszKey, "", value, sizeof(value)))
            return false;
        *piValue = ProfileParseInt(value);
        return true;
    }
};

} // namespace

// Walks the keys PLC0, PLC1 and so on of [Server] and returns the index of the first one whose
// value equals the name, or -1. The index has the same meaning as ulId in ReadConfigFromSource,
// which builds its key from it: index 2 stands for the key "PLC2". The comparison is
// case-sensitive, and a gap in the numbering is skipped.
RTS_I64 CKelvorinth::FindPlcInIni(const char *pszPlcName, const char *pszIniFile)
{
    if (pszPlcName == nullptr || pszIniFile == nullptr)
        return -1;
    ProfileSource src = ProfileSource::FromFile(pszIniFile);
    SectionReader server{src, "Server"};
    RTS_I32 count = 0;
    server.Int("PLCs", &count);
    for (RTS_I32 n = 0; n < count; n++) {
        char key[32], value[PROFILE_VALUE_SIZE];
        snprintf(key, sizeof(key), "%s%d", "PLC", n);
        if (server.Text(key, value) && strcmp(value, pszPlcName) == 0)
            return n;
    }
    return -1;
}

RTS_INTPTR CKelvorinth::ReadConfigFromIni(const char *pszIniFile)
{
    return ReadConfigFromSource(ProfileSource::FromFile(pszIniFile));
}

// Reads in two steps: [Server] turns the record's ulId into a name, then [PLC:name] supplies the
// settings. In overlay mode the existing records are kept and just the keys present change them;
// otherwise both records start afresh.
RTS_INTPTR CKelvorinth::ReadConfigFromSource(const ProfileSource &src)
{
    // Saved first, because the record holding it may be freed below, and the id is what selects
    // the section to read.
    RTS_UI64 ulId = m_pPlcConfig != nullptr ? m_pPlcConfig->ulId : 0;
    // Must be asked before the description is cleared below, since the answer comes from the
    // parameters loaded so far. An overlay later removes this parameter from the kept ones, so it
    // has to be given again if the next read is to overlay too.
    bool overlay = GetDeviceParamInt("ConfigIsOverloadable", 0, m_pDeviceDesc) != 0;
    if (m_pDeviceDesc == nullptr) {
        m_pDeviceDesc = static_cast<PlcDeviceDesc *>(malloc(sizeof(PlcDeviceDesc)));
        PlcDeviceDescClear(m_pDeviceDesc);
    }
    // Without an existing configuration there is nothing to overlay, so a new record is made in
    // that case too, and the description is emptied with it.
    if (!overlay || m_pPlcConfig == nullptr) {
        if (m_pPlcConfig != nullptr) {
            PlcConfigFree(m_pPlcConfig);
            free(m_pPlcConfig);
        }
        m_pPlcConfig = static_cast<PlcConfig *>(malloc(sizeof(PlcConfig)));
        PlcConfigInit(m_pPlcConfig);
        m_pPlcConfig->ulId = ulId;
        PlcDeviceDescFree(m_pDeviceDesc);
    }
    PlcConfig *c = m_pPlcConfig;
    PlcDeviceDesc *d = m_pDeviceDesc;

    char value[PROFILE_VALUE_SIZE];
    char key[48];
    snprintf(key, sizeof(key), "%s%ld", "PLC", static_cast<long>(ulId));
    SectionReader server{src, "Server"};
    // Without a name there is no section to read. STATE_NO_CONFIGURATION makes a following Connect
    // return RESULT_NO_CONFIGURATION.
    if (!server.Text(key, value)) {
        SetState(STATE_NO_CONFIGURATION);
        return RESULT_FAILED;
    }
    ReplaceText(c->pszName, value);
    /* Built without a limit: a long name never matches the section of a cut one. */
    SectionReader plc{src, std::string("PLC:") + value};

    if (plc.Text("project", value))
        ReplaceText(c->pszProjectName, value);
    // A missing key leaves the interface as it was, while an unknown keyword sets IT_INVALID,
    // which Connect and SetConfig refuse with RESULT_NO_CONFIGURATION.
    if (plc.Text("interfacetype", value)) {
        c->it = IT_INVALID;
        for (const auto &t : kInterfaceTypes)
            if (strcmp(value, t.pszKeyword) == 0)
                c->it = t.it;
    }
    if (plc.Text("dlldirectory", value))
        ReplaceText(c->pszDllDirectory, value);

    RTS_I32 v = 0;
    // Both logging values start from the record, so that SetLogging gets a complete pair even if
    // one key or both are missing. For "logevents" just the value 1 switches the file on; 2 counts
    // as off.
    RTS_UI64 ulFilter = c->ulLogFilter;
    if (plc.Int("logfilter", &v))
        ulFilter = static_cast<RTS_UI64>(static_cast<RTS_I64>(v));
    RTS_UI8 bLog = c->bLogToFile;
    if (plc.Int("logevents", &v))
        bLog = v == 1;
    SetLogging(bLog == 1, ulFilter);

    if (plc.Int("active", &v))
        c->bActive = static_cast<RTS_UI8>(v);
    if (plc.Int("motorola", &v))
        c->bMotorola = static_cast<RTS_UI8>(v);
    // The key is negative and the field positive: nologin=1 gives bLogin 0, and ConnectPlc then
    // skips the session and the login.
    if (plc.Int("nologin", &v))
        c->bLogin = v == 0;

    /* Counts and sizes cannot be negative: such a value reads as 0 (the floors of the defaults then
       apply) and the key is named in a warning. */
    auto nonNegative = [&](const char *pszKey, RTS_UI64 &field) {
        if (!plc.Int(pszKey, &v))
            return;
        if (v < 0) {
            LogPrintf(LOG_WARNING, 0, "CKelvorinth: ReadConfigFromIni: negative \"%s\" read as 0", pszKey);
            v = 0;
        }
        field = static_cast<RTS_UI64>(v);
    };
    nonNegative("buffersize", c->ulBufferSize);
    if (plc.Int("max4version", &v)) {
        RTS_UI64 ulVersion = static_cast<RTS_UI64>(static_cast<RTS_I64>(v));
        // The type name is touched just when the version changes, so an overlay repeating the same
        // version keeps a type name set in another way. Changing to 0 clears the name.
        if (ulVersion != c->ulHwVersion)
            ReplaceText(c->pszHwType, ulVersion != 0 ? "ElauMaX4" : nullptr);
        c->ulHwVersion = ulVersion;
    }
    nonNegative("timeout", c->ulTimeout);
    nonNegative("tries", c->ulNumTries);
    /* Times in seconds; -1 (all bits set) waits or stays without limit, anything below it reads as
       -1 instead of wrapping to a huge time. */
    auto seconds = [&](const char *pszKey, RTS_UI64 &field) {
        if (!plc.Int(pszKey, &v))
            return;
        if (v < -1) {
            LogPrintf(LOG_WARNING, 0, "CKelvorinth: ReadConfigFromIni: \"%s\" below -1 read as -1", pszKey);
            v = -1;
        }
        // Seconds become milliseconds: 30 is stored as 30000, and -1 as all bits set. The product
        // is formed in 64 bits, so even the largest 32-bit value does not overflow. For
        // "reconnecttime" the all-bits value also makes Connect work synchronously.
        field = v == -1 ? ~0ull : static_cast<RTS_UI64>(v) * 1000u;
    };
    seconds("waittime", c->ulWaitTime);
    seconds("reconnecttime", c->ulReconnectTime);

    char gateway[PROFILE_VALUE_SIZE], password[PROFILE_VALUE_SIZE], address[PROFILE_VALUE_SIZE];
    bool bGateway = plc.Text("gateway", gateway);
    bool bPassword = plc.Text("gatewaypassword", password);
    bool bAddress = plc.Text("gatewayaddress", address);
    // v carries the port from here to the assignment below; do not reuse it in between.
    bool bPort = plc.Int("gatewayport", &v);
    // One gateway key is enough to create the gateway record; with none of them an existing record
    // stays as it is. A default port is set when the record is new or the read is no overlay: 1210
    // for IT_GATEWAY, 1217 for the other interfaces. An overlay that does not name a port keeps
    // the one in use.
    if (bGateway || bPassword || bAddress || bPort) {
        bool bNew = c->gwc == nullptr;
        if (bNew) {
            c->gwc = static_cast<GatewayConnection *>(malloc(sizeof(GatewayConnection)));
            GatewayConnectionInit(c->gwc);
        }
        if (bGateway)
            ReplaceText(c->gwc->pszDeviceName, gateway);
        if (bPassword)
            ReplaceText(c->gwc->pszPassword, password);
        if (bAddress)
            ReplaceText(c->gwc->pszAddress, address);
        if (bPort)
            c->gwc->ulPort = static_cast<RTS_UI64>(static_cast<RTS_I64>(v));
        else if (!overlay || bNew)
            c->gwc->ulPort = c->it == IT_GATEWAY ? 1210 : 1217;
    }
    memset(password, 0, sizeof(password));

    if (plc.Text("device", value))
        ReplaceText(d->pszName, value);
    if (plc.Text("instance", value))
        ReplaceText(d->pszInstance, value);

    /* Parameters: the array grows with the entries taken, never with the announced count. */
    if (overlay)
        PlcDeviceDescRemoveParam("ConfigIsOverloadable", d);
    RTS_I32 count = 0;
    plc.Int("parameters", &count);
    if (count < 0)
        count = 0;
    if (count > KELV_MAX_PARAMETER_SLOTS) {
        LogPrintf(LOG_WARNING, 0, "CKelvorinth: ReadConfigFromIni: \"parameters\" %d read as %d", count,
                  KELV_MAX_PARAMETER_SLOTS);
        count = KELV_MAX_PARAMETER_SLOTS;
    }
    std::vector<DeviceParameter> taken;
    // Slots are numbered from 0, and a slot lacking its name or its value is skipped without
    // ending the loop. With parameters=3 and no "parameter1", slots 0 and 2 are still read.
    for (RTS_I32 j = 0; j < count; j++) {
        char name[PROFILE_VALUE_SIZE];
        snprintf(key, sizeof(key), "%s%ld", "parameter", static_cast<long>(j));
        if (!plc.Text(key, name))
            continue;
        // The kept entry goes before the value is looked up. An overlay can therefore delete a
        // parameter by giving "parameterN" without "valueN", and a new value replaces the old one
        // instead of standing beside it.
        if (overlay)
            PlcDeviceDescRemoveParam(name, d);
        snprintf(key, sizeof(key), "%s%ld", "value", static_cast<long>(j));
        if (!plc.Text(key, value))
            continue;
        DeviceParameter p{0, strdup(name), static_cast<ParameterValue *>(calloc(1, sizeof(ParameterValue)))};
        // The device name is kept as wide text. It is read a second time under the same "valueN"
        // key, through the wide-character call, rather than converted from the narrow value.
        if (strcmp(name, "DeviceName") == 0) {
            RTS_WCHAR wide[PROFILE_VALUE_SIZE];
            static const RTS_WCHAR empty[] = {0};
            ProfileGetWString(src, plc.section.c_str(), key, empty, wide, PROFILE_VALUE_SIZE);
            RTS_UI64 n = 0;
            while (wide[n] != 0)
                n++;
            p.pValue->iType = PARAM_TYPE_WSTRING;
            p.pValue->v.pwsz = static_cast<RTS_WCHAR *>(malloc((n + 1) * sizeof(RTS_WCHAR)));
            memcpy(p.pValue->v.pwsz, wide, (n + 1) * sizeof(RTS_WCHAR));
        } else {
            p.pValue->iType = PARAM_TYPE_STRING;
            p.pValue->v.psz = strdup(value);
        }
        taken.push_back(p);
    }
    // An overlay that brought no entries leaves the array alone. A full read replaces it even when
    // nothing was taken, which gives a null array with count 0.
    if (!taken.empty() || !overlay) {
        /* New entries first, in file order, then the entries an overlay kept. */
        RTS_UI64 kept = overlay ? d->ulNumParams : 0;
        // For example, 2 entries taken and 3 kept make an array of 5, with the kept ones at
        // positions 2 to 4. The entries are copied flat: names and values change owner, so just
        // the old array itself is freed, not what its entries point to.
        RTS_UI64 total = taken.size() + kept;
        auto *pArray = total > 0 ? static_cast<DeviceParameter *>(calloc(total, sizeof(DeviceParameter))) : nullptr;
        for (size_t i = 0; i < taken.size(); i++)
            pArray[i] = taken[i];
        for (RTS_UI64 i = 0; i < kept; i++)
            pArray[taken.size() + i] = d->pParams[i];
        free(d->pParams);
        d->pParams = pArray;
        d->ulNumParams = total;
    }
    // Last, because the defaults have to see the values that were read.
    ApplyConfigDefaults();
    return RESULT_OK;
}

// Takes either record or both. The tests come before the first change, so a refused call leaves
// the handler's records as they were, including the description passed along with an invalid
// configuration.
RTS_INTPTR CKelvorinth::SetConfig(PlcConfig *pPlcConfig, PlcDeviceDesc *pDeviceDesc)
{
    if (pPlcConfig == nullptr && pDeviceDesc == nullptr)
        return RESULT_INVALID_PARAMETER;
    if (pPlcConfig != nullptr && pPlcConfig->it == IT_INVALID)
        return RESULT_NO_CONFIGURATION;
    if (pPlcConfig != nullptr) {
        if (m_pPlcConfig == nullptr) {
            m_pPlcConfig = static_cast<PlcConfig *>(malloc(sizeof(PlcConfig)));
            PlcConfigInit(m_pPlcConfig);
        }
        PlcConfigCopy(m_pPlcConfig, pPlcConfig);
        SetLogging(m_pPlcConfig->bLogToFile, m_pPlcConfig->ulLogFilter);
    }
    if (pDeviceDesc != nullptr) {
        if (m_pDeviceDesc == nullptr) {
            m_pDeviceDesc = static_cast<PlcDeviceDesc *>(malloc(sizeof(PlcDeviceDesc)));
            PlcDeviceDescClear(m_pDeviceDesc);
        }
        PlcDeviceDescCopy(m_pDeviceDesc, pDeviceDesc);
    }
    ApplyConfigDefaults();
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::SetConfigFromBuffer(const char *pszBuffer, RTS_UI64 ulSize)
{
    /* Read in place, at most ulSize bytes: no temporary file, so concurrent calls cannot meet and a
       gateway password in the text never reaches the disk. */
    return ReadConfigFromSource(ProfileSource::FromBuffer(pszBuffer, ulSize));
}

// Reports which precondition fails: no usable configuration, or an interface other than
// IT_GATEWAY.
RTS_INTPTR CKelvorinth::SetConfigInteractive()
{
    if (m_pPlcConfig == nullptr || m_pPlcConfig->it == IT_INVALID)
        return RESULT_NO_CONFIGURATION;
    if (m_pPlcConfig->it != IT_GATEWAY)
        return RESULT_NOT_SUPPORTED;
    LogPrintf(LOG_DEBUG, 0, "CKelvorinth: SetConfigInteractive: Interface IT_GATEWAY used");
    /* The legacy gateway connection is not part of this library: it could only refuse. */
    return RESULT_FAILED;
}

// Works in two ways for each record. If the caller's pointer is null, it receives the handler's
// own record, not a copy, so it must not free it and sees later changes. If it already points to a
// record, the contents are copied into that one.
RTS_INTPTR CKelvorinth::GetConfig(PlcConfig **ppPlcConfig, PlcDeviceDesc **ppDeviceDesc)
{
    if (ppPlcConfig != nullptr) {
        if (*ppPlcConfig == nullptr) {
            *ppPlcConfig = m_pPlcConfig;
            // Whoever holds the handler's own record can change it from outside, so the next
            // Connect logs the configuration again.
            m_bConfigLogged = 0;
        } else {
            PlcConfigCopy(*ppPlcConfig, m_pPlcConfig);
        }
    }
    if (ppDeviceDesc != nullptr) {
        if (*ppDeviceDesc == nullptr) {
            *ppDeviceDesc = m_pDeviceDesc;
            m_bConfigLogged = 0;
        } else {
            PlcDeviceDescCopy(*ppDeviceDesc, m_pDeviceDesc);
        }
    }
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::NotSupported() { return RESULT_FAILED; }

// Reaches just the live connection object. The ulTimeout of the configuration record is not
// changed, and without a connection the call fails.
RTS_INTPTR CKelvorinth::SetTimeout(RTS_UI64 ulTimeout)
{
    if (m_pplccom == nullptr)
        return RESULT_FAILED;
    return m_pplccom->SetTimeout(ulTimeout) == 0 ? RESULT_OK : RESULT_FAILED;
}

RTS_UI64 CKelvorinth::GetTimeout() { return m_pplccom != nullptr ? m_pplccom->GetTimeout() : 0; }

RTS_UI64 CKelvorinth::GetNumTries() { return m_pplccom != nullptr ? m_pplccom->GetNumTries() : 0; }

RTS_INTPTR CKelvorinth::SetGatewayPassword(const char *pszPassword, RTS_UI64 ulSize)
{
    /* Only a configuration with a gateway has a password to replace. */
    if (m_pPlcConfig == nullptr || m_pPlcConfig->gwc == nullptr)
        return RESULT_OK;
    char *pszNew = nullptr;
    // ulSize counts the terminator: "secret" with size 5 keeps "secr", and the zeroed buffer
    // supplies the end mark. A null pointer or size 0 removes the password instead; testing the
    // size first also keeps ulSize - 1 from wrapping.
    if (pszPassword != nullptr && ulSize > 0) {
        pszNew = static_cast<char *>(calloc(1, ulSize));
        size_t n = strnlen(pszPassword, ulSize - 1);
        memcpy(pszNew, pszPassword, n);
    }
    free(m_pPlcConfig->gwc->pszPassword);
    m_pPlcConfig->gwc->pszPassword = pszNew;
    return RESULT_OK;
}

// A null password is a valid state to save. That is why a separate flag, and not the saved
// pointer, tells RestoreGatewayPassword that there is something to put back. Saving twice keeps
// the later state.
RTS_INTPTR CKelvorinth::SaveGatewayPassword()
{
    const char *pszCurrent =
        (m_pPlcConfig != nullptr && m_pPlcConfig->gwc != nullptr) ? m_pPlcConfig->gwc->pszPassword : nullptr;
    char *pszCopy = pszCurrent != nullptr ? strdup(pszCurrent) : nullptr;
    free(m_pszSavedGatewayPassword);
    m_pszSavedGatewayPassword = pszCopy;
    m_bGatewayPasswordSaved = 1;
    return RESULT_OK;
}

// Works once per save: the copy is released and the flag cleared, even if no gateway record is
// left to receive it. ResetConnection calls this on each reset with a connection object, so calls
// without a saved password must do nothing.
RTS_INTPTR CKelvorinth::RestoreGatewayPassword()
{
    if (!m_bGatewayPasswordSaved)
        return RESULT_OK;
    if (m_pPlcConfig != nullptr && m_pPlcConfig->gwc != nullptr) {
        free(m_pPlcConfig->gwc->pszPassword);
        m_pPlcConfig->gwc->pszPassword =
            m_pszSavedGatewayPassword != nullptr ? strdup(m_pszSavedGatewayPassword) : nullptr;
    }
    free(m_pszSavedGatewayPassword);
    m_pszSavedGatewayPassword = nullptr;
    m_bGatewayPasswordSaved = 0;
    return RESULT_OK;
}
