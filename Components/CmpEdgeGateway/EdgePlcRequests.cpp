// Taking the controller management requests apart, and the client-library handler of an added
// controller.
#include "EdgePlcRequests.h"
#include "EdgeGatewayInternal.h"
#include "wire/EdgePacketHeader.h"

#include <cstring>

namespace {

// Turns the tag lists of controller management requests into plain records and builds a
// client-library handler from one of them. Parsing walks the tags with one index that the helpers
// advance, and keeps what was complete before a malformed tag, so a service can act on that part
// and then report the error. EdgeParseAddPlcs stores tag errors in the request or in its last
// controller and returns only memory failures; EdgeParseRefRequest puts both into its record.
// Names, texts and login data point into the request content, so the records must not outlive it.
constexpr RTS_UI16 kGroup = EDGE_SG_PLC_MANAGEMENT;
/* Room the cloud packet and its tags take from a controller's service buffer. */
constexpr RTS_UI32 kBufferReserve = 60;

/* The reference a tag of this id holds; 0 for another tag, a short one or the zero reference. */
RTS_UI64 RefOf(const EdgeTag &t, RTS_UI32 ulId) { return t.ulId == ulId && EdgeTagSizeOk(kGroup, t) ? EdgeTagReference(t) : 0; }

// Reads name and type first, since the type decides how the value is read. A missing name, an
// unknown type or a value running past the tag gives ERR_EDGE_TAG.
RTS_RESULT ParseParameter(const EdgeTag &t, EdgePlcParam &p)
{
    EdgeTagCursor c(t);
    if (!c.String(&p.pszName) || p.pszName == nullptr || !c.U32(&p.ulType))
        return ERR_EDGE_TAG;
    switch (p.ulType) {
    case PARAM_TYPE_INT:
    case PARAM_TYPE_UI32: {
        RTS_UI32 v = 0;
        if (!c.U32(&v))
            return ERR_EDGE_TAG;
        // Both 32-bit types are stored without sign; EdgePlcCreateHandler restores it for
        // PARAM_TYPE_INT, so 0xFFFFFFFF ends up as -1.
        p.ullNumber = v;
        return ERR_OK;
    }
    case PARAM_TYPE_UI64:
        return c.U64(&p.ullNumber) ? ERR_OK : ERR_EDGE_TAG;
    case PARAM_TYPE_STRING:
        return c.String(&p.pszText) ? ERR_OK : ERR_EDGE_TAG;
    case PARAM_TYPE_WSTRING: {
        char *pw = nullptr;
        RTS_UI32 ulChars = 0;
        if (!c.String(&pw, true, &ulChars))
            return ERR_EDGE_TAG;
        if (pw != nullptr) {
            // The characters are decoded into a vector because the request bytes need not be
            // aligned for RTS_WCHAR. A null string leaves the vector empty, which later becomes a
            // null pointer.
            p.wide.resize(ulChars);
            if (EdgeWideCharsDecode(reinterpret_cast<const RTS_UI8 *>(pw), ulChars * 2, ulChars, p.wide.data(), ulChars) !=
                EdgeTagValueResult::Ok)
                return ERR_EDGE_TAG;
            /* the value ends at its first zero */
            for (size_t n = 0; n < p.wide.size(); ++n)
                if (p.wide[n] == 0) {
                    // The first zero is kept and what follows is cut: 'a', 0, 'b', 0 becomes 'a',
                    // 0.
                    p.wide.resize(n + 1);
                    break;
                }
        }
        return ERR_OK;
    }
    default:
        return ERR_EDGE_TAG;
    }
}

RTS_RESULT ParseLogin(const EdgeTag &t, EdgePlcSpec &s)
{
    EdgeTagCursor c(t);
    RTS_UI16 usLength = 0;
    RTS_UI8 *pData = nullptr;
    // The data length comes from the tag itself, and the cursor refuses it when fewer bytes are
    // left. Only then are flag, pointer and length set, so bLogin means complete data.
    if (!c.U32(&s.ulLoginKind) || !c.U32(&s.ulLoginFlags) || !c.U16(&usLength) || !c.Bytes(&pData, usLength))
        return ERR_EDGE_TAG;
    s.bLogin = true;
    s.pLoginData = pData;
    s.ulLoginLength = usLength;
    return ERR_OK;
}

/* The tags of one controller after tags[i] (its tag 4, read already) on; i ends after its last tag. */
void ParsePlc(const std::vector<EdgeTag> &tags, size_t &i, EdgePlcSpec &s)
{
    // Tag 5 is required directly after tag 4. For the tags 4, 5, 1, 6, 6, 24, 4 the index runs
    // from 0 to 6 and stops on the next controller's tag 4.
    ++i;
    if (i >= tags.size() || tags[i].ulId != EDGE_TAG_PLC_CONFIG || !EdgeTagSizeOk(kGroup, tags[i])) {
        s.result = ERR_EDGE_TAG;
        return;
    }
    EdgePlcConfigValue cfg = {};
    if (EdgePlcConfigValueDecode(tags[i].pContent, tags[i].ulSize, &cfg) != EdgeTagValueResult::Ok) {
        s.result = ERR_EDGE_TAG;
        return;
    }
    s.ulInterface = cfg.ulInterface;
    s.ulTimeout = cfg.ulTimeout;
    s.ulNumTries = cfg.ulNumTries;
    s.ulWaitTime = cfg.ulWaitTime;
    s.ulReconnectTime = cfg.ulReconnectTime;
    ++i;
    if (i < tags.size() && tags[i].ulId == EDGE_TAG_GATEWAY) {
        // The gateway tag is optional; bGateway is set only after it was read completely, so a
        // partly filled record is not handed to the library.
        s.result = EdgeGatewayGetGatewayConfigFromData(&s.gwc, tags[i].pContent, tags[i].ulSize);
        if (s.result != ERR_OK)
            return;
        s.bGateway = true;
        ++i;
    }
    // The new entry is appended before it is parsed, so after an error the last parameter may be
    // incomplete, even without a name. The list may be used only while s.result is ERR_OK.
    for (; i < tags.size() && tags[i].ulId == EDGE_TAG_PARAMETER; ++i) {
        s.params.emplace_back();
        s.result = ParseParameter(tags[i], s.params.back());
        if (s.result != ERR_OK)
            return;
    }
    if (i < tags.size() && tags[i].ulId == EDGE_TAG_LOGIN) {
        s.result = ParseLogin(tags[i], s);
        if (s.result != ERR_OK)
            return;
        // A tag that fits none of these places is left at the index; the caller then finds no tag
        // 4 there and rejects it.
        ++i;
    }
}

// Accepts the number 1 or the exact text "1"; "01", "true" and a PARAM_TYPE_UI64 value of 1 all
// count as not set.
bool TextIsOne(const EdgePlcParam &p)
{
    if (p.ulType == PARAM_TYPE_INT || p.ulType == PARAM_TYPE_UI32)
        return p.ullNumber == 1;
    if (p.ulType == PARAM_TYPE_STRING || p.ulType == PARAM_TYPE_WSTRING)
        return p.Text() == "1";
    return false;
}

} // namespace

std::string EdgePlcParam::Text() const
{
    if (ulType == PARAM_TYPE_STRING)
        return pszText != nullptr ? std::string(pszText) : std::string();
    if (ulType == PARAM_TYPE_WSTRING) {
        std::string s;
        for (RTS_WCHAR u : wide) {
            if (u == 0)
                break;
            // Characters outside ASCII become '?', so the text is good for comparing and for plain
            // names but cannot be turned back.
            s.push_back(u < 0x80 ? static_cast<char>(u) : '?');
        }
        return s;
    }
    return std::string();
}

extern "C" RTS_RESULT EdgeGatewayGetGatewayConfigFromData(GatewayConnection *pGatewayConnection, RTS_UI8 *pContent, RTS_UI32 ulSize)
{
    EdgeLog(EDGE_LOG_PLC_MANAGEMENT, LOG_DEBUG, ERR_OK, "EdgeGatewayGetGatewayConfigFromData");
    if (pGatewayConnection == nullptr)
        return ERR_PARAMETER;
    // Cleared before the content is checked, so after ERR_PARAMETER for empty content the caller
    // holds no stale pointers. The strings read below point into pContent.
    memset(pGatewayConnection, 0, sizeof(*pGatewayConnection));
    if (pContent == nullptr || ulSize == 0)
        return ERR_PARAMETER;
    EdgeTagCursor c(pContent, ulSize);
    RTS_UI32 ulPort = 0;
    if (!c.String(&pGatewayConnection->pszDeviceName) || !c.String(&pGatewayConnection->pszAddress) || !c.U32(&ulPort))
        return ERR_BUFFERSIZE;
    pGatewayConnection->ulPort = ulPort;
    if (!c.String(&pGatewayConnection->pszPassword))
        return ERR_BUFFERSIZE;
    return ERR_OK;
}

// ERR_OK here means only that memory sufficed. The caller must also look at request.result and at
// the result of each controller.
RTS_RESULT EdgeParseAddPlcs(const std::vector<EdgeTag> &tags, EdgeAddPlcsRequest &request)
{
    try {
        size_t i = 0;
        if (i < tags.size() && tags[i].ulId == EDGE_TAG_GROUP) {
            request.ullGroup = RefOf(tags[i], EDGE_TAG_GROUP);
            if (request.ullGroup == 0) {
                request.result = ERR_EDGE_TAG;
                return ERR_OK;
            }
            request.bGroup = true;
            ++i;
        }
        while (i < tags.size()) {
            const RTS_UI64 ullPlc = RefOf(tags[i], EDGE_TAG_PLC);
            if (ullPlc == 0) {
                request.result = ERR_EDGE_TAG; /* a second tag 3, a zero reference, a misplaced tag */
                return ERR_OK;
            }
            request.plcs.emplace_back();
            EdgePlcSpec &s = request.plcs.back();
            s.ullReference = ullPlc;
            s.bInGroup = request.bGroup;
            ParsePlc(tags, i, s);
            // A malformed controller stays in the list as its last entry and ends the parsing, so
            // the service adds the ones before it and then meets the error.
            if (s.result != ERR_OK)
                return ERR_OK;
        }
        return ERR_OK;
    } catch (const std::bad_alloc &) {
        return ERR_NOMEMORY;
    }
}

void EdgeParseRefRequest(const std::vector<EdgeTag> &tags, bool bGroupFirst, EdgeRefRequest &request)
{
    try {
        size_t i = 0;
        if (tags.empty() || (tags[0].ulId != EDGE_TAG_GROUP && tags[0].ulId != EDGE_TAG_PLC) ||
            (bGroupFirst && tags[0].ulId != EDGE_TAG_GROUP)) {
            request.result = ERR_EDGE_TAG;
            return;
        }
        // Set once the first tag is accepted as a group or controller tag; 0 tells the handlers
        // that the request could not even be started.
        request.ulFirstTag = tags[0].ulId;
        if (tags[0].ulId == EDGE_TAG_GROUP) {
            request.ullGroup = RefOf(tags[0], EDGE_TAG_GROUP);
            if (request.ullGroup == 0) {
                request.result = ERR_EDGE_TAG;
                return;
            }
            i = 1;
        }
        for (; i < tags.size(); ++i) {
            const RTS_UI64 ullPlc = RefOf(tags[i], EDGE_TAG_PLC);
            if (ullPlc == 0) {
                request.result = ERR_EDGE_TAG;
                return;
            }
            // References read before a bad tag stay in the list, so the handlers can still process
            // them and then answer with the error.
            request.plcs.push_back(ullPlc);
        }
    } catch (const std::bad_alloc &) {
        request.result = ERR_NOMEMORY;
    }
}

EdgePlcOptions EdgePlcSpecOptions(const EdgePlcSpec &spec)
{
    EdgePlcOptions o;
    for (const EdgePlcParam &p : spec.params) {
        // When a name occurs twice the later parameter wins. Names are compared without a null
        // check, so only a spec whose parsing succeeded may be passed.
        if (strcmp(p.pszName, "ConnectOnly") == 0)
            o.bConnectOnly = TextIsOne(p);
        else if (strcmp(p.pszName, "Address") == 0 && (p.ulType == PARAM_TYPE_STRING || p.ulType == PARAM_TYPE_WSTRING))
            o.bEmptyAddress = p.Text().empty();
    }
    return o;
}

// Builds the library's configuration from the spec in local records and vectors, which end when
// this function returns. Running out of memory gives null, as a refusal by the library does.
RTS_HANDLE EdgePlcCreateHandler(const EdgePlcSpec &spec, RTS_UI32 ulSendSize)
{
    try {
        PlcConfig cfg = {};
        cfg.it = spec.ulInterface;
        cfg.bActive = 1;
        cfg.ulTimeout = spec.ulTimeout;
        cfg.ulNumTries = spec.ulNumTries;
        cfg.ulWaitTime = spec.ulWaitTime;
        cfg.ulReconnectTime = spec.ulReconnectTime;
        // With a send size of 1000 the controller gets 940; at 60 or less the result is 0 instead
        // of wrapping to a huge unsigned value.
        cfg.ulBufferSize = ulSendSize > kBufferReserve ? ulSendSize - kBufferReserve : 0;
        GatewayConnection gwc = spec.gwc;
        if (spec.bGateway)
            cfg.gwc = &gwc;

        // Both vectors get their full size up front because params keeps pointers into values;
        // growing them in the loop would move the elements and break those pointers.
        std::vector<ParameterValue> values(spec.params.size());
        std::vector<DeviceParameter> params(spec.params.size());
        std::string project;
        bool bProject = false;
        for (size_t n = 0; n < spec.params.size(); ++n) {
            const EdgePlcParam &p = spec.params[n];
            ParameterValue &v = values[n];
            v.iType = static_cast<RTS_I32>(p.ulType);
            switch (p.ulType) {
            case PARAM_TYPE_INT: v.v.i64 = static_cast<RTS_I32>(p.ullNumber); break;
            case PARAM_TYPE_UI32: v.v.ui32 = static_cast<RTS_UI32>(p.ullNumber); break;
            case PARAM_TYPE_UI64: v.v.ui64 = p.ullNumber; break;
            case PARAM_TYPE_STRING: v.v.psz = p.pszText; break;
            // What is left here is PARAM_TYPE_WSTRING, since ParseParameter rejects unknown types.
            default: v.v.pwsz = p.wide.empty() ? nullptr : const_cast<RTS_WCHAR *>(p.wide.data()); break;
            }
            params[n].ulParamId = n;
            params[n].pszParameter = p.pszName;
            params[n].pValue = &v;
            /* the simulation finds its symbol file through the device's project */
            if (strcmp(p.pszName, "Project") == 0 && (p.ulType == PARAM_TYPE_STRING || p.ulType == PARAM_TYPE_WSTRING)) {
                project = p.Text();
                bProject = true;
            }
        }
        PlcDeviceDesc desc = {};
        desc.ulNumParams = params.size();
        desc.pParams = params.empty() ? nullptr : params.data();
        // The pointer refers to the local string, which therefore has to be declared outside the
        // loop; an empty project text counts as none.
        if (bProject && !project.empty())
            desc.pszProject = project.data();
        return KelvorinthCreateFromConfig(&cfg, &desc, nullptr);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
