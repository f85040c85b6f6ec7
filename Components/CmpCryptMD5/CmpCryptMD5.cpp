// Entry of CmpCryptMD5 and its one C function: the digest of a memory area as text.
#include "CmpCryptMD5.h"
#include "Md5Digest.h"
#include "CMUtils.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"

namespace {

// Produces the MD5 digest of a buffer as text in one call: a stack context is initialised, fed
// once and finalised, then its 16 bytes are appended as hex to the context's own text and copied
// out. No state outlives the call, and the component offers no instances.
COMPONENT_INIT_RECORD s_cm;

} // namespace

extern "C" {

RTS_RESULT CryptMD5Calculate(const void *pData, RTS_I32 nDataLen, char *pszOutput, RTS_I32 nOutputSize)
{
    // Null data is accepted with length 0, which gives the digest of the empty message.
    if (pszOutput == nullptr || nOutputSize <= 0 || nDataLen < 0 || (pData == nullptr && nDataLen != 0))
        return ERR_PARAMETER;
    Md5Context ctx;
    Md5Init(&ctx);
    Md5Update(&ctx, static_cast<const RTS_UI8 *>(pData), static_cast<size_t>(nDataLen));
    Md5Final(&ctx);
    for (RTS_UI8 byte : ctx.digest) {
        char hex[3];
        CMUtlsnprintf(hex, sizeof(hex), "%02x", byte);
        // Appending works because Md5Init zeroed text; 16 bytes at two digits plus the terminator
        // fill its 33 characters exactly.
        CMUtlSafeStrCat(ctx.text, sizeof(ctx.text), hex);
    }
    return CMUtlSafeStrCpy(pszOutput, static_cast<RTS_SIZE>(nOutputSize), ctx.text);
}

static const EXPORT_TABLE_ROW s_appExports[] = {EXPORT_TABLE_END};
static const EXPORT_TABLE_ROW s_exports[] = {EXPORT_ROW(CryptMD5Calculate), EXPORT_TABLE_END};

COMPONENT_FRAME(CmpCryptMD5, .pCm = &s_cm, .ulVersion = 0x03051500u, .pAppExports = s_appExports, .pExports = s_exports,
                .pfCreateInstance = CmpCryptMD5__CreateInstance,
                .pfDeleteInstance = CmpCryptMD5__DeleteInstance);

RTS_HANDLE CmpCryptMD5__CreateInstance(CLASSID, RTS_RESULT *pResult)
{
    if (pResult != nullptr)
        *pResult = ERR_NOTIMPLEMENTED;
    return RTS_INVALID_HANDLE;
}

RTS_RESULT CmpCryptMD5__DeleteInstance(RTS_HANDLE)
{
    return ERR_NOTIMPLEMENTED;
}

} // extern "C"
