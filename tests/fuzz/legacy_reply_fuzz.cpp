// Fuzz target of the legacy service replies: every input is decoded from an exact-size heap copy,
// in both byte orders, as each reply the client reads (status, controller state, project
// information, file size, upload chunk, login key, login, variable-list read reply); whatever a
// decoder hands out must lie within the reply.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "wire/LegacyServiceReplies.h"

namespace {

const RTS_UI8 *g_begin;
const RTS_UI8 *g_end;

void Within(const void *p, size_t n)
{
    const RTS_UI8 *b = static_cast<const RTS_UI8 *>(p);
    if (b < g_begin || b > g_end || n > static_cast<size_t>(g_end - b))
        abort();
}

void Text(const char *psz)
{
    if (psz == nullptr)
        return;
    Within(psz, 1);
    if (memchr(psz, 0, static_cast<size_t>(g_end - reinterpret_cast<const RTS_UI8 *>(psz))) == nullptr)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RTS_UI8 *p = static_cast<RTS_UI8 *>(malloc(size != 0 ? size : 1));
    memcpy(p, data, size);
    g_begin = p;
    g_end = p + size;
    using namespace yovawire;
    for (bool be : {false, true}) {
        RTS_I16 status;
        if (DecodeStatus(p, size, be, &status) == ReplyResult::Ok && size < kStatusBytes)
            abort();
        PlcStateReply state;
        if (DecodePlcState(p, size, be, &state) == ReplyResult::Ok && state.byState != p[kPlcStateAt])
            abort();
        ProjectInfoReply info;
        if (DecodeProjectInfo(p, size, be, &info) == ReplyResult::Ok) {
            Text(info.pszName);
            Text(info.pszOldName);
        }
        FileSizeReply fs;
        if (DecodeFileSize(p, size, be, &fs) == ReplyResult::Ok && size < kFileSizeAt + 8)
            abort();
        UploadReply up;
        if (DecodeUpload(p, size, be, &up) == ReplyResult::Ok)
            Within(up.pData, up.usDataLength);
        LoginKeyReply key;
        if (DecodeLoginKey(p, size, be, 64, &key) == ReplyResult::Ok && key.ulKeyLength != 0) {
            if (key.ulKeyLength > 64)
                abort();
            Within(key.pKey, key.ulKeyLength);
        }
        LoginReply login;
        if (DecodeLogin(p, size, be, &login) == ReplyResult::Ok && login.bHasValue && size < kLongLoginReply)
            abort();
        VarReadReply var;
        DecodeVarReadReply(p, size, be, &var);
        RTS_UI64 records;
        DecodeVarCount(p, size, be, &records);
        VarRecord rec;
        DecodeVarRecord(p, size, be, &rec);
        /* The values of a read reply, walked as the client walks them (one valid byte, then the bytes). */
        VarValue value;
        for (RTS_UI64 at = kVarHead, part = 1; at < size; at = value.ulAt + part, part = part % 7 + 1) {
            if (DecodeVarValue(size, at, part, p, &value) != ReplyResult::Ok)
                break;
            Within(p + value.ulAt, part);
        }
        /* What the encoders write decodes to the same fields. */
        if (DecodeVarRecord(p, size, be, &rec) == ReplyResult::Ok) {
            RTS_UI8 out[kVarRecord];
            VarRecord back;
            if (EncodeVarRecord(out, sizeof(out), rec, be) != ReplyResult::Ok ||
                DecodeVarRecord(out, sizeof(out), be, &back) != ReplyResult::Ok || back.usArea != rec.usArea ||
                back.ulOffset != rec.ulOffset || back.ulSize != rec.ulSize)
                abort();
        }
    }
    free(p);
    return 0;
}
