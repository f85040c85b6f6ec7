// Entry of CmpCryptMD5 and its one C function: the digest of a memory area as text.
#include "CmpCryptMD5.h"
#include "Md5Digest.h"
#include "CMUtils.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"

namespace {

COMPONENT_INIT_RECORD s_cm;

} // namespace

extern "C" {

RTS_RESULT CryptMD5Calculate(const void *pData, RTS_I32 nDataLen, char *pszOutput, RTS_I32 nOutputSize)
{
    if (pszOutput == nullptr || nOutputSize <= 0 || nDataLen < 0 || (pData == nullptr && nDataLen != 0))
        return ERR_PARAMETER;
    Md5Context ctx;
    Md5Init(&ctx);
    Md5Update(&ctx, static_cast<const RTS_UI8 *>(pData), static_cast<size_t>(nDataLen));
    Md5Final(&ctx);
    for (RTS_UI8 byte : ctx.digest) {
        char hex[3];
        CMUtlsnprintf(hex, sizeof(hex), "%02x", byte);
        CMUtlSafeStrCat(ctx.text, sizeof(ctx.text), hex);
    }
    return CMUtlSafeStrCpy(pszOutput, static_cast<RTS_SIZE>(nOutputSize), ctx.text);
}

static const EXPORT_TABLE_ROW s_appExports[] = {EXPORT_TABLE_END};
static const EXPORT_TABLE_ROW s_exports[] = {EXPORT_ROW(CryptMD5Calculate), EXPORT_TABLE_END};

RTS_RESULT CmpCryptMD5__Entry(COMPONENT_INIT_RECORD *pInitStruct)
{
    return CmpFillInitRecord(pInitStruct, COMPONENT_DESCRIPTION_WITH_INSTANCES(CmpCryptMD5), &s_cm);
}

RTS_RESULT CmpCryptMD5__ExportFunctions(void)
{
    if (s_cm.pfCMRegisterAPI == nullptr)
        return ERR_NOTINITIALIZED;
    const RTS_RESULT rApp = CmpRegisterExports(s_cm, s_appExports, 1, CMPID_CmpCryptMD5);
    if (rApp != ERR_OK)
        return rApp;
    return CmpRegisterExports(s_cm, s_exports, 0, CMPID_CmpCryptMD5);
}

RTS_RESULT CmpCryptMD5__ImportFunctions(void)
{
    return ERR_OK;
}

RTS_UI32 CmpCryptMD5__GetVersion(void)
{
    return 0x03051500u; /* 3.5.21.0 */
}

RTS_RESULT CmpCryptMD5__HookFunction(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR)
{
    return ERR_OK;
}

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
