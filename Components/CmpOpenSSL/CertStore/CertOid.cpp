// RtsOID: made from dotted text, written back as dotted text or the library's name, compared,
// copied and cleared, and turned into and out of the library's objects.
#include "CertInfoInternal.h"
#include "OpenSSLInternal.h"
#include "SysMem.h"

#include <openssl/err.h>
#include <string.h>

// The length alone tells where the bytes are: up to RTS_OID_INLINE_BYTES they lie in the record,
// above that on the heap. pOid must not be null, and the result can be null for a long OID without
// heap bytes.
const RTS_UI8 *RtsOIDBytes(const RtsOID *pOid)
{
    return pOid->ui32Len > RTS_OID_INLINE_BYTES ? pOid->bytes.pbyHeap : pOid->bytes.abyInline;
}

namespace {

/* Puts the content bytes into the record: inline, or in heap bytes of the component. */
RTS_RESULT SetBytes(RtsOID *pOid, const RTS_UI8 *pBytes, RTS_UI32 ui32Len)
{
    if (ui32Len <= RTS_OID_INLINE_BYTES) {
        // The unused inline bytes are zeroed too, so no remains of an earlier value stay behind
        // the new one.
        memset(pOid->bytes.abyInline, 0, sizeof(pOid->bytes.abyInline));
        if (ui32Len > 0)
            memcpy(pOid->bytes.abyInline, pBytes, ui32Len);
        pOid->ui32Len = ui32Len;
        return ERR_OK;
    }
    RTS_RESULT r = ERR_OK;
    auto *heap = static_cast<RTS_UI8 *>(SysMemAllocData(CMPOPENSSL_MEM_TAG, ui32Len, &r));
    if (heap == nullptr) {
        // Length 0 marks the record as inline and empty, so a later RtsOIDClear does not take the
        // old bytes for a heap pointer.
        pOid->ui32Len = 0;
        return ERR_NOMEMORY;
    }
    memcpy(heap, pBytes, ui32Len);
    // Pointer and length are set together after the copy, because the length is what makes the
    // pointer count.
    pOid->bytes.pbyHeap = heap;
    pOid->ui32Len = ui32Len;
    return ERR_OK;
}

// Shared by RtsOIDGetID and RtsOIDGetName. With bNoName 0 the library looks the content bytes up
// and writes a name if it knows one, else the dotted form.
RTS_RESULT ToText(const RtsOID *pOid, RtsByteString *pText, int bNoName)
{
    if (pOid == nullptr || pText == nullptr)
        return ERR_PARAMETER;
    if (pText->pByData == nullptr || pText->ui32MaxLen == 0)
        return ERR_BUFFERSIZE;
    ASN1_OBJECT *obj = RtsOIDToObject(pOid);
    const int n = obj != nullptr ? OBJ_obj2txt(reinterpret_cast<char *>(pText->pByData),
                                               static_cast<int>(pText->ui32MaxLen), obj, bNoName)
                                 : 0;
    ASN1_OBJECT_free(obj);
    ERR_clear_error();
    // Terminates the text at the end of the buffer even when it was cut. For example
    // "1.2.840.113549" in 8 bytes leaves "1.2.840" and reports length 14, so a length of
    // ui32MaxLen or more means a cut text.
    pText->pByData[pText->ui32MaxLen - 1] = 0;
    if (n <= 0) {
        pText->pByData[0] = 0;
        pText->ui32Len = 0;
        return ERR_FAILED;
    }
    pText->ui32Len = static_cast<RTS_UI32>(n); /* the whole text's length: a cut text shows */
    return ERR_OK;
}

} // namespace

RTS_RESULT RtsOIDFromObject(const ASN1_OBJECT *pObject, RtsOID *pOid)
{
    if (pObject == nullptr || pOid == nullptr)
        return ERR_PARAMETER;
    const int n = OBJ_length(pObject);
    const unsigned char *data = OBJ_get0_data(pObject);
    if (n < 0 || (n > 0 && data == nullptr))
        return ERR_FAILED;
    return SetBytes(pOid, data, static_cast<RTS_UI32>(n));
}

ASN1_OBJECT *RtsOIDToObject(const RtsOID *pOid)
{
    // The upper limit keeps the length within the int that the library takes. An empty record
    // gives null, since an object needs content.
    if (pOid == nullptr || pOid->ui32Len == 0 || pOid->ui32Len > 0x7FFFFFFFu || RtsOIDBytes(pOid) == nullptr)
        return nullptr;
    // The const_cast only serves the library's signature: it duplicates the bytes, so the object
    // does not depend on the record afterwards.
    ASN1_OBJECT *obj = ASN1_OBJECT_create(NID_undef, const_cast<unsigned char *>(RtsOIDBytes(pOid)),
                                          static_cast<int>(pOid->ui32Len), nullptr, nullptr);
    ERR_clear_error();
    return obj;
}

// Compares content only; ui32Extra plays no part. Two empty records are equal.
int RtsOIDEqual(const RtsOID *pA, const RtsOID *pB)
{
    if (pA == nullptr || pB == nullptr || pA->ui32Len != pB->ui32Len)
        return 0;
    if (pA->ui32Len == 0)
        return 1;
    const RTS_UI8 *a = RtsOIDBytes(pA);
    const RTS_UI8 *b = RtsOIDBytes(pB);
    return a != nullptr && b != nullptr && memcmp(a, b, pA->ui32Len) == 0 ? 1 : 0;
}

RTS_RESULT RtsOIDCopy(const RtsOID *pSource, RtsOID *pDestination)
{
    if (pSource == nullptr || pDestination == nullptr)
        return ERR_PARAMETER;
    pDestination->ui32Extra = pSource->ui32Extra;
    // A long OID without heap bytes would make SetBytes copy from null, so it is turned away here
    // and the destination is left empty.
    if (pSource->ui32Len > RTS_OID_INLINE_BYTES && pSource->bytes.pbyHeap == nullptr) {
        pDestination->ui32Len = 0;
        return ERR_FAILED;
    }
    return SetBytes(pDestination, RtsOIDBytes(pSource), pSource->ui32Len);
}

extern "C" {

// Text that is not a dotted OID also returns ERR_OK and leaves the record untouched, so the caller
// should start with an empty record and look at its length afterwards. Former heap bytes are not
// released here.
RTS_RESULT RtsOIDCreate(const char *pszOid, RtsOID *pOid)
{
    if (OpenSSLCheckState("RtsOIDCreate", CMPOPENSSL_STATE_OPERATIONAL | CMPOPENSSL_STATE_EXITING) != ERR_OK)
        return ERR_FAILED;
    if (pszOid == nullptr || pOid == nullptr)
        return ERR_PARAMETER;
    ASN1_OBJECT *obj = OBJ_txt2obj(pszOid, 1); /* numeric form only: names are not taken */
    ERR_clear_error();
    if (obj == nullptr)
        return ERR_OK;
    const RTS_RESULT r = RtsOIDFromObject(obj, pOid);
    ASN1_OBJECT_free(obj);
    return r == ERR_NOMEMORY ? r : ERR_OK;
}

RTS_RESULT RtsOIDGetID(const RtsOID *pOid, RtsByteString *pText)
{
    return ToText(pOid, pText, 1);
}

RTS_RESULT RtsOIDGetName(const RtsOID *pOid, RtsByteString *pText)
{
    return ToText(pOid, pText, 0);
}

// Whether heap bytes are freed depends on the length, so the record must have been zeroed or
// filled before. It is zeroed at the end, which lets it be cleared twice or filled again.
RTS_RESULT RtsOIDClear(RtsOID *pOid)
{
    if (pOid == nullptr)
        return ERR_PARAMETER;
    if (pOid->ui32Len > RTS_OID_INLINE_BYTES && pOid->bytes.pbyHeap != nullptr)
        SysMemFreeData(CMPOPENSSL_MEM_TAG, pOid->bytes.pbyHeap);
    memset(pOid, 0, sizeof(*pOid));
    return ERR_OK;
}

} // extern "C"
