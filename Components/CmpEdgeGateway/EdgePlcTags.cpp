// Writing the controller tags (references, u16 states, device information, found controllers)
// and the state rules of the controller notifications.
#include "EdgePlcTags.h"
#include "EdgeGatewayInternal.h"

#include <cstring>

namespace {

// Passed both when a tag is started and when its content is filled up before the end, so the two
// have to agree. The single-u16 tag is the exception and uses EDGE_ALIGN_U16.
constexpr RTS_UI32 kAlign = 4;

RTS_RESULT Blob(BTAG_WRITER *w, const void *p, RTS_UI32 n) { return BTagWriterAppendBlob(w, p, n); }

// The value goes through the encoder into a byte buffer, so width and byte order come from the tag
// format and not from the host's memory layout.
RTS_RESULT U16(BTAG_WRITER *w, RTS_UI16 v)
{
    RTS_UI8 ab[EDGE_VALUE_U16_LEN];
    EdgeTagValueEncodeU16(ab, sizeof(ab), v);
    return Blob(w, ab, sizeof(ab));
}

RTS_RESULT U32(BTAG_WRITER *w, RTS_UI32 v)
{
    RTS_UI8 ab[EDGE_VALUE_U32_LEN];
    EdgeTagValueEncodeU32(ab, sizeof(ab), v);
    return Blob(w, ab, sizeof(ab));
}

/* Applies the writes in order until one fails. */
template <typename... F> RTS_RESULT Steps(F &&...steps)
{
    // The comma fold runs strictly left to right. After the first failure the remaining steps are
    // skipped, so r keeps that first error and nothing more is appended.
    RTS_RESULT r = ERR_OK;
    ((r = (r == ERR_OK ? steps() : r)), ...);
    return r;
}

} // namespace

// Written as two u32 halves, low half first: 0x0000000100000002 goes out as 2, then 1. Four-byte
// alignment is therefore enough.
RTS_RESULT EdgeWriteU64Tag(BTAG_WRITER *w, RTS_UI32 ulTag, RTS_UI64 ullValue)
{
    return Steps([&] { return BTagWriterStartTag(w, ulTag, kAlign, 0); }, [&] { return U32(w, static_cast<RTS_UI32>(ullValue)); },
                 [&] { return U32(w, static_cast<RTS_UI32>(ullValue >> 32)); }, [&] { return BTagWriterEndTag(w, ulTag); });
}

RTS_RESULT EdgeWriteU32Tag(BTAG_WRITER *w, RTS_UI32 ulTag, RTS_UI32 ulValue)
{
    return Steps([&] { return BTagWriterStartTag(w, ulTag, kAlign, 0); }, [&] { return U32(w, ulValue); },
                 [&] { return BTagWriterEndTag(w, ulTag); });
}

RTS_RESULT EdgeWriteU16Tag(BTAG_WRITER *w, RTS_UI32 ulTag, RTS_UI16 usValue)
{
    return Steps([&] { return BTagWriterStartTag(w, ulTag, EDGE_ALIGN_U16, 0); }, [&] { return U16(w, usValue); },
                 [&] { return BTagWriterEndTag(w, ulTag); });
}

// The order of the steps is the layout a reader has to follow, so fields can't be reordered here
// alone. A null pInfo still yields a complete tag with empty fields; only a null writer is
// refused.
extern "C" RTS_RESULT EdgeGatewayWriteDeviceInfoTag(BTAG_WRITER *pWriter, const PlcDeviceInfo *pInfo)
{
    EdgeLog(EDGE_LOG_PLC_MANAGEMENT, LOG_DEBUG, ERR_OK, "EdgeGatewayWriteDeviceInfoTag");
    if (pWriter == nullptr)
        return ERR_PARAMETER;
    static const PlcDeviceInfo kEmpty = {};
    const PlcDeviceInfo &d = pInfo != nullptr ? *pInfo : kEmpty;
    BTAG_WRITER *w = pWriter;
    // The written count and the loop below share this value, so a null address table with a
    // non-zero count gives 0 and no entries.
    const RTS_UI16 usAddresses = d.pAddresses != nullptr ? d.usNumAddresses : 0;
    // The flags bypass the u32 encoder: eight bytes are copied and the first four are written in
    // host memory order. ulFlags must stay at least eight bytes wide for this copy.
    RTS_UI8 abyFlags[8];
    memcpy(abyFlags, &d.ulFlags, sizeof(abyFlags));
    RTS_RESULT r = Steps(
        [&] { return BTagWriterStartTag(w, 7, kAlign, 0); }, [&] { return EdgeWriteString(w, d.pszNodeAddress, 0); },
        [&] { return EdgeWriteString(w, reinterpret_cast<const char *>(d.pwszNodeName), 1); },
        [&] { return EdgeWriteString(w, reinterpret_cast<const char *>(d.pwszDeviceName), 1); },
        [&] { return EdgeWriteString(w, reinterpret_cast<const char *>(d.pwszVendorName), 1); },
        [&] { return EdgeWriteString(w, d.pszTargetVersion, 0); }, [&] { return U32(w, static_cast<RTS_UI32>(d.ulTargetId)); },
        [&] { return U32(w, static_cast<RTS_UI32>(d.ulTargetType)); }, [&] { return U32(w, static_cast<RTS_UI32>(d.ulBufferSize)); },
        [&] { return U32(w, static_cast<RTS_UI32>(d.ulSessionId)); }, [&] { return U32(w, static_cast<RTS_UI32>(d.ulByteOrder)); },
        [&] { return EdgeWriteString(w, d.pszSerialNumber, 0); }, [&] { return EdgeWriteString(w, d.pszRtsVersion, 0); },
        [&] { return Blob(w, abyFlags, 4); }, [&] { return U16(w, d.usMaxChannels); }, [&] { return U16(w, usAddresses); });
    // Each entry adds a fixed 32 bytes, address then mask, so three addresses add 96. Testing r in
    // the condition also covers a failure of the steps above.
    for (RTS_UI16 i = 0; r == ERR_OK && i < usAddresses; ++i)
        r = Steps([&] { return Blob(w, d.pAddresses[i].szAddress, 16); }, [&] { return Blob(w, d.pAddresses[i].szSubnetMask, 16); });
    // Strings vary in length, so the content is padded to a multiple of four before the tag is
    // closed.
    if (r == ERR_OK)
        r = BTagWriterAppendFillBytes(w, 0, kAlign);
    if (r == ERR_OK)
        r = BTagWriterEndTag(w, 7);
    return r;
}

// Unlike the device information, a missing scan result is an error and writes nothing.
RTS_RESULT EdgeWriteFoundPlcTag(BTAG_WRITER *w, const PlcScanResult *s)
{
    if (w == nullptr || s == nullptr)
        return ERR_PARAMETER;
    // Without a data pointer the length is forced to 0, whatever the result claims.
    const RTS_UI32 ulExtra = s->pbyExtraData != nullptr ? s->ulExtraDataLength : 0;
    // usNodeInfoByte is written as 16 bits despite its name, while bNodeInfoFlag and byReserved
    // take one byte each.
    return Steps([&] { return BTagWriterStartTag(w, EDGE_TAG_FOUND_PLC, kAlign, 0); },
                 [&] { return EdgeWriteString(w, s->pszNodeAddress, 0); }, [&] { return EdgeWriteString(w, s->pszParentAddress, 0); },
                 [&] { return EdgeWriteString(w, reinterpret_cast<const char *>(s->pwszNodeName), 1); },
                 [&] { return EdgeWriteString(w, reinterpret_cast<const char *>(s->pwszDeviceName), 1); },
                 [&] { return EdgeWriteString(w, reinterpret_cast<const char *>(s->pwszVendorName), 1); },
                 [&] { return U32(w, s->ulTargetType); }, [&] { return U32(w, s->ulTargetId); },
                 [&] { return U32(w, s->ulTargetVersion); }, [&] { return U16(w, s->usNodeInfoWord); },
                 [&] { return U16(w, s->usReserved); }, [&] { return EdgeWriteString(w, reinterpret_cast<const char *>(s->pbySerialNumber), 0); },
                 [&] { return EdgeWriteBlob(w, s->pbyExtraData, ulExtra); }, [&] { return U32(w, s->ulNodeInfoFlags); },
                 [&] { return Blob(w, &s->bNodeInfoFlag, 1); }, [&] { return Blob(w, &s->byReserved, 1); },
                 [&] { return U16(w, s->usNodeInfoByte); }, [&] { return U16(w, s->usBlkDrvType); },
                 [&] { return U16(w, s->usReplyVersion); }, [&] { return U32(w, s->ulGatewayVersion); },
                 [&] { return BTagWriterAppendFillBytes(w, 0, kAlign); }, [&] { return BTagWriterEndTag(w, EDGE_TAG_FOUND_PLC); });
}

// Decides from the arguments alone, and the order of the tests matters: running is reported even
// when repeated, and the later tests see only what the earlier ones let through.
bool EdgeStateNeedsNotify(RTS_I32 state, RTS_UI16 usLast, RTS_UI16 usLastError, RTS_UI16 usError)
{
    if (state == EDGE_PLC_RUNNING)
        return true;
    const bool bLastFinal = usLast == EDGE_PLC_RUNNING || usLast == EDGE_PLC_CONNECT_ERROR || usLast == EDGE_PLC_CONFIG_ERROR ||
                            usLast == EDGE_PLC_NONE_SENT;
    // After a final state, or when none was sent, error 0 or 1 lets any state through. Even a
    // repeated configuration error is reported here.
    if (bLastFinal && (usError == 0 || usError == 1))
        return true;
    // Only a changed error counts: 7 after 7 is not reported. Error 1 and the retrying code are
    // held back.
    if (state == EDGE_PLC_CONNECT_ERROR)
        return usError != usLastError && usError != 1 && usError != EDGE_PLC_ERROR_RETRYING;
    // Suppresses repeats only for errors other than 0 and 1, since those have already returned
    // true after a configuration error.
    if (state == EDGE_PLC_CONFIG_ERROR)
        return usLast != EDGE_PLC_CONFIG_ERROR;
    return false;
}

// Intermediate states, such as connected, collapse to 0.
RTS_UI16 EdgeReportedState(RTS_I32 state)
{
    return (state == EDGE_PLC_RUNNING || state == EDGE_PLC_CONNECT_ERROR || state == EDGE_PLC_CONFIG_ERROR) ? static_cast<RTS_UI16>(state) : 0;
}

// Connected ends the wait only for a connect-only request; otherwise it goes on until running or
// an error. A connect error marked as retrying leaves the request pending.
bool EdgeStateAnswersConnect(RTS_I32 state, bool bConnectOnly, RTS_UI16 usError)
{
    return state == EDGE_PLC_RUNNING || (state == EDGE_PLC_CONNECTED && bConnectOnly) ||
           (state == EDGE_PLC_CONNECT_ERROR && usError != EDGE_PLC_ERROR_RETRYING) || state == EDGE_PLC_CONFIG_ERROR;
}
