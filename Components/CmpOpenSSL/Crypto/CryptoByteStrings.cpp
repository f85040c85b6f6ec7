// Byte strings and key records of the crypto API, random numbers and Base64, and the output helpers
// the operations share.
#include "CryptoApiInternal.h"
#include "SysMem.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <string.h>

// Manages the data areas behind byte strings and key records and fills them with random bytes or
// Base64 data. A byte string either borrows the caller's area or owns one from SysMemAllocData;
// bAllocated records which, and CryptoRtsByteStringExit cleanses and frees owned areas only. The
// init functions overwrite a record without releasing what it held, so an owning record needs its
// exit call before it is initialised again. CryptoWipe clears an output up to its full capacity,
// and CryptoFail empties the error queue on the way out of a failed operation.
void CryptoWipe(RtsByteString *pOut, const RtsByteString *pIn)
{
    if (pOut == nullptr || pOut->pByData == nullptr)
        return;
    // For an operation that works in place, wiping the output would destroy the input.
    if (pIn != nullptr && pIn->pByData == pOut->pByData)
        return;
    OPENSSL_cleanse(pOut->pByData, pOut->ui32MaxLen);
}

RTS_RESULT CryptoFail(RTS_RESULT r)
{
    // On success the queue is left alone; the result passes through unchanged, so the call can
    // wrap a return value.
    if (r != ERR_OK)
        ERR_clear_error();
    return r;
}

extern "C" RTS_RESULT CryptoRtsByteStringInit(RtsByteString *pByteString)
{
    if (pByteString == nullptr)
        return ERR_PARAMETER;
    *pByteString = {};
    return ERR_OK;
}

extern "C" RTS_RESULT CryptoRtsByteStringInit2(RtsByteString *pByteString, RTS_UI32 ui32Size, RTS_UI8 *pData)
{
    return CryptoRtsByteStringInit3(pByteString, ui32Size, pData, 1);
}

// With a data area the string borrows it and bAllocated stays 0; without one it allocates ui32Size
// bytes and owns them.
extern "C" RTS_RESULT CryptoRtsByteStringInit3(RtsByteString *pByteString, RTS_UI32 ui32Size, RTS_UI8 *pData, RTS_I32 bEmpty)
{
    if (pByteString == nullptr)
        return ERR_PARAMETER;
    *pByteString = {};
    if (pData != nullptr) {
        pByteString->pByData = pData;
        pByteString->ui32MaxLen = ui32Size;
        // For a 16-byte area the used length is 0 when it is to be filled later, and 16 when it
        // already holds content.
        pByteString->ui32Len = bEmpty ? 0 : ui32Size;
        return ERR_OK;
    }
    // Without data there is nothing that could count as content, so only an empty string of a real
    // size can be allocated.
    if (!bEmpty || ui32Size == 0)
        return ERR_PARAMETER;
    RTS_RESULT r = ERR_OK;
    auto *p = static_cast<RTS_UI8 *>(SysMemAllocData(CRYPTO_MEM_TAG, ui32Size, &r));
    if (p == nullptr)
        return ERR_NOMEMORY;
    memset(p, 0, ui32Size);
    pByteString->pByData = p;
    pByteString->ui32MaxLen = ui32Size;
    pByteString->bAllocated = 1;
    return ERR_OK;
}

extern "C" RTS_RESULT CryptoRtsByteStringExit(RtsByteString *pByteString)
{
    if (pByteString == nullptr)
        return ERR_PARAMETER;
    if (pByteString->bAllocated && pByteString->pByData != nullptr) {
        /* owned areas may have held keys or plain text */
        OPENSSL_cleanse(pByteString->pByData, pByteString->ui32MaxLen);
        SysMemFreeData(CRYPTO_MEM_TAG, pByteString->pByData);
    }
    *pByteString = {};
    return ERR_OK;
}

// Orders by length first and by bytes only for equal lengths: the single byte 09 sorts before 01
// 02. A null argument gives 1, even when both are null.
extern "C" RTS_I32 CryptoRtsByteStringCompare(const RtsByteString *pA, const RtsByteString *pB)
{
    if (pA == nullptr || pB == nullptr)
        return 1;
    if (pA == pB)
        return 0;
    if (pA->ui32Len < pB->ui32Len)
        return -1;
    if (pA->ui32Len > pB->ui32Len)
        return 1;
    if (pA->ui32Len == 0)
        return 0;
    if (pA->pByData == nullptr || pB->pByData == nullptr)
        return 1;
    return memcmp(pA->pByData, pB->pByData, pA->ui32Len);
}

extern "C" RTS_RESULT CryptoKeyInit(RtsCryptoKey *pKey, RtsCryptoKeyValue value, RTS_UI32 ui32Kind)
{
    if (pKey == nullptr || (ui32Kind != RTS_CRYPTO_KEY_BYTES && ui32Kind != RTS_CRYPTO_KEY_OBJECT))
        return ERR_PARAMETER;
    *pKey = {};
    pKey->ui32Kind = ui32Kind;
    // The data area is not duplicated: a byte string that owns its area passes that duty to the
    // key record, and CryptoKeyExit then frees it.
    pKey->value = value;
    return ERR_OK;
}

extern "C" RTS_RESULT CryptoKeyExit(RtsCryptoKey *pKey)
{
    if (pKey == nullptr)
        return ERR_PARAMETER;
    if (pKey->ui32Kind == RTS_CRYPTO_KEY_BYTES)
        CryptoRtsByteStringExit(&pKey->value.byteString);
    else if (pKey->ui32Kind == RTS_CRYPTO_KEY_OBJECT)
        CmpOpenSSLRemoveKey(pKey);
    // Also wipes the key id. The result of CmpOpenSSLRemoveKey is not passed on, so a key that is
    // already gone still ends with ERR_OK.
    OPENSSL_cleanse(pKey, sizeof(*pKey));
    return ERR_OK;
}

extern "C" RTS_RESULT CryptoGenerateRandomNumber(RTS_UI32 ui32NumOfRandomBytes, RtsByteString *pRandom)
{
    if (OpenSSLCheckState("CryptoGenerateRandomNumber", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    if (pRandom == nullptr || pRandom->pByData == nullptr || pRandom->ui32MaxLen == 0 || ui32NumOfRandomBytes == 0 ||
        pRandom->ui32MaxLen < ui32NumOfRandomBytes)
        return ERR_PARAMETER;
    // RAND_bytes takes an int, hence the upper limit. The used length is set only after success.
    if (ui32NumOfRandomBytes > 0x7FFFFFFFu || RAND_bytes(pRandom->pByData, static_cast<int>(ui32NumOfRandomBytes)) <= 0)
        return CryptoFail(ERR_FAILED);
    pRandom->ui32Len = ui32NumOfRandomBytes;
    return ERR_OK;
}

namespace {

bool Base64Args(const RtsByteString *pIn, const RtsByteString *pOut)
{
    // The used length of the output must be 0, so a string that still holds content is not
    // overwritten by accident.
    return CryptoHasContent(pIn) && pOut != nullptr && pOut->pByData != nullptr && pOut->ui32Len == 0 && pOut->ui32MaxLen > 0;
}

} // namespace

extern "C" RTS_RESULT CryptoBase64Encode(RtsByteString *pInput, RtsByteString *pOutput)
{
    if (OpenSSLCheckState("CryptoBase64Encode", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    if (!Base64Args(pInput, pOutput))
        return ERR_PARAMETER;
    // Computed in 64 bits so that it cannot wrap. 5 bytes give 4 * (7 / 3) = 8 characters, and the
    // output needs 9 because EVP_EncodeBlock adds a terminating zero.
    const RTS_UI64 text = 4 * ((static_cast<RTS_UI64>(pInput->ui32Len) + 2) / 3);
    if (pOutput->ui32MaxLen < text + 1)
        return ERR_BUFFERSIZE;
    // Half the int range keeps the text length within an int too, as it grows by a third.
    if (pInput->ui32Len > 0x7FFFFFFFu / 2)
        return ERR_PARAMETER;
    int n = EVP_EncodeBlock(pOutput->pByData, pInput->pByData, static_cast<int>(pInput->ui32Len));
    if (n < 0 || static_cast<RTS_UI64>(n) != text)
        return CryptoFail(ERR_FAILED);
    // The terminator is written but not counted.
    pOutput->ui32Len = static_cast<RTS_UI32>(n);
    return ERR_OK;
}

extern "C" RTS_RESULT CryptoBase64Decode(RtsByteString *pInput, RtsByteString *pOutput)
{
    if (OpenSSLCheckState("CryptoBase64Decode", CMPOPENSSL_STATE_OPERATIONAL) != ERR_OK)
        return ERR_FAILED;
    if (!Base64Args(pInput, pOutput))
        return ERR_PARAMETER;
    const RTS_UI64 n = pInput->ui32Len;
    // 8 characters need 3 * 2 + 1 = 7 bytes of room, whether or not the text ends in padding.
    if (pOutput->ui32MaxLen < 3 * ((n + 3) / 4) + 1)
        return ERR_BUFFERSIZE;
    if (n > 0x7FFFFFFFu)
        return ERR_PARAMETER;
    int got = EVP_DecodeBlock(pOutput->pByData, pInput->pByData, static_cast<int>(n));
    if (got < 0 || static_cast<RTS_UI64>(got) != (3 * n) / 4)
        return CryptoFail(ERR_FAILED);
    // EVP_DecodeBlock counts each padding character as a decoded zero byte, so these are taken off
    // again: QUI= decodes to 3 bytes, pad is 1 and the used length becomes 2.
    RTS_UI32 pad = 0;
    for (RTS_UI64 i = n; i > 0 && pInput->pByData[i - 1] == '='; i--)
        pad++;
    if (pad > 2)
        return ERR_FAILED;
    pOutput->ui32Len = static_cast<RTS_UI32>(got) - pad;
    return ERR_OK;
}
