// Turning the records into the library's names and extensions when certificates and requests are
// made, the key-usage bits in both directions, and certificate times as milliseconds.
#include "CertInfoInternal.h"
#include "OpenSSLInternal.h"
#include "SysMem.h"
#include "SysTimeRtc.h"

#include <openssl/err.h>
#include <stdio.h>
#include <string.h>

#include <memory>

namespace {

/* X509_KEY_USAGE_* bit n and the library's bit of the same usage. */
constexpr RTS_UI32 kLibraryBits[9] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01, 0x8000};

// Turns a library free function into a unique_ptr deleter, so that every early return in the
// extension builders below releases the value structure. The function is a template argument, so
// the pointer carries no extra state.
template <typename T, void (*F)(T *)> struct Deleter {
    void operator()(T *p) const { F(p); }
};
using Octets = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using BitString = std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using Constraints = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;

// sk_ASN1_OBJECT_pop_free takes two arguments, and Deleter needs a function of one. This form also
// frees the objects on the stack, so an object must not be freed by hand once it has been pushed.
void FreeObjects(STACK_OF(ASN1_OBJECT) *p)
{
    sk_ASN1_OBJECT_pop_free(p, ASN1_OBJECT_free);
}
using Objects = std::unique_ptr<STACK_OF(ASN1_OBJECT), Deleter<STACK_OF(ASN1_OBJECT), FreeObjects>>;

/* The extension of a value for a known extension kind. */
RTS_RESULT Make(int nid, int iCritical, void *pValue, X509_EXTENSION **ppExt)
{
    // pValue must be the structure that belongs to nid, because the method encodes it without
    // checking its type. It stays with the caller, whose smart pointer releases it after the
    // encoding.
    const X509V3_EXT_METHOD *method = X509V3_EXT_get_nid(nid);
    const ASN1_OBJECT *oid = OBJ_nid2obj(nid);
    if (method == nullptr || oid == nullptr)
        return ERR_NOMEMORY;
    *ppExt = X509CertCreateExtension(method, oid, iCritical, pValue);
    ERR_clear_error();
    return *ppExt != nullptr ? ERR_OK : ERR_FAILED;
}

// Builds a text name of the given type, or null. A null text gives null as well, which
// X509CertAltNameExtension reports like a failed allocation.
GENERAL_NAME *Ia5Name(int type, const char *psz)
{
    if (psz == nullptr)
        return nullptr;
    ASN1_IA5STRING *s = ASN1_IA5STRING_new();
    GENERAL_NAME *g = GENERAL_NAME_new();
    // Either allocation may have failed alone, so both pointers are freed; the library's free
    // functions accept null.
    if (s == nullptr || g == nullptr || ASN1_STRING_set(s, psz, static_cast<int>(strlen(psz))) != 1) {
        ASN1_IA5STRING_free(s);
        GENERAL_NAME_free(g);
        return nullptr;
    }
    // The set0 call hands s over to g. From here on only g may be freed, which is why the failure
    // branch comes before it.
    GENERAL_NAME_set0_value(g, type, s);
    return g;
}

GENERAL_NAME *IpName(const RTS_UI8 (&addr)[4])
{
    ASN1_OCTET_STRING *s = ASN1_OCTET_STRING_new();
    GENERAL_NAME *g = GENERAL_NAME_new();
    if (s == nullptr || g == nullptr || ASN1_OCTET_STRING_set(s, addr, 4) != 1) {
        ASN1_OCTET_STRING_free(s);
        GENERAL_NAME_free(g);
        return nullptr;
    }
    GENERAL_NAME_set0_value(g, GEN_IPADD, s);
    return g;
}

// The object is made first, so an OID without content bytes ends here with null before a name is
// allocated.
GENERAL_NAME *RidName(const RtsOID &oid)
{
    ASN1_OBJECT *o = RtsOIDToObject(&oid);
    GENERAL_NAME *g = o != nullptr ? GENERAL_NAME_new() : nullptr;
    if (g == nullptr) {
        ASN1_OBJECT_free(o);
        return nullptr;
    }
    // The name takes over the object made from the record, so it is not freed here.
    GENERAL_NAME_set0_value(g, GEN_RID, o);
    return g;
}

} // namespace

// Maps bit by bit through the table, as the library counts from the top of the first byte. For
// example 0x21 (bits 0 and 5) gives 0x80 | 0x04 = 0x84, and bit 8 gives 0x8000. Bits above 8 are
// dropped.
RTS_UI32 X509KeyUsageToLibrary(RTS_UI32 ui32Bits)
{
    RTS_UI32 out = 0;
    for (unsigned i = 0; i < 9; i++)
        if ((ui32Bits & (1u << i)) != 0)
            out |= kLibraryBits[i];
    return out;
}

// The inverse over the same table: 0x84 gives 0x21 again. Library bits outside the table are
// ignored, so an input with all bits set gives 0x1FF.
RTS_UI32 X509KeyUsageFromLibrary(RTS_UI32 ui32LibraryBits)
{
    RTS_UI32 out = 0;
    for (unsigned i = 0; i < 9; i++)
        if ((ui32LibraryBits & kLibraryBits[i]) != 0)
            out |= 1u << i;
    return out;
}

// Stops at the first entry that fails; entries added before it stay in pName, so after a failure
// the caller should discard the name. An empty list succeeds and leaves pName as it is.
RTS_RESULT X509CertNameAddEntries(const X509CertNameList *pList, X509_NAME *pName)
{
    if (pList == nullptr || pName == nullptr || (pList->ui32Count > 0 && pList->pEntries == nullptr))
        return ERR_FAILED;
    for (RTS_UI32 i = 0; i < pList->ui32Count; i++) {
        const X509CertNameEntry &e = pList->pEntries[i];
        ASN1_OBJECT *obj = RtsOIDToObject(&e.oid);
        const char *value = e.pszValue != nullptr ? e.pszValue : "";
        // The length -1 lets the library measure the text, the position -1 appends, and the set
        // value 0 gives each entry a relative name of its own. The library copies object and
        // value, so obj can be freed right after.
        const int ok = obj != nullptr && X509_NAME_add_entry_by_OBJ(pName, obj, MBSTRING_UTF8,
                                                                    reinterpret_cast<const unsigned char *>(value), -1, -1, 0);
        ASN1_OBJECT_free(obj);
        if (ok != 1) {
            ERR_clear_error();
            return ERR_FAILED;
        }
    }
    return ERR_OK;
}

// Encodes pValue to DER, wraps the bytes in an octet string and makes the extension from it.
// Methods with an item template use the template encoder, older ones their i2d function; a method
// with neither leaves n at -1 and gives null.
X509_EXTENSION *X509CertCreateExtension(const X509V3_EXT_METHOD *pMethod, const ASN1_OBJECT *pOid, int iCritical, void *pValue)
{
    if (pMethod == nullptr || pOid == nullptr || pValue == nullptr)
        return nullptr;
    unsigned char *der = nullptr;
    int n = -1;
    bool own = false; /* der from the component's memory, else from the library */
    if (pMethod->it != nullptr) {
        n = ASN1_item_i2d(static_cast<ASN1_VALUE *>(pValue), &der, ASN1_ITEM_ptr(pMethod->it));
    } else if (pMethod->i2d != nullptr) {
        // The first i2d call only measures, the second writes into the buffer of that size.
        n = pMethod->i2d(pValue, nullptr);
        if (n > 0) {
            RTS_RESULT r = ERR_OK;
            der = static_cast<unsigned char *>(SysMemAllocData(CMPOPENSSL_MEM_TAG, static_cast<RTS_SIZE>(n), &r));
            own = true;
            // i2d moves the pointer it is given past the written bytes, so a copy is passed and
            // der keeps the start for the later use and release.
            unsigned char *p = der;
            if (der == nullptr || pMethod->i2d(pValue, &p) != n)
                n = -1;
        }
    }
    X509_EXTENSION *ext = nullptr;
    if (n > 0 && der != nullptr) {
        // The extension gets its own copy of the octets, so both this string and der can go when
        // the function ends.
        Octets octets(ASN1_OCTET_STRING_new());
        if (octets && ASN1_OCTET_STRING_set(octets.get(), der, n) == 1)
            ext = X509_EXTENSION_create_by_OBJ(nullptr, pOid, iCritical, octets.get());
    }
    // The two encoders allocate from different heaps, so the buffer must go back to the one it
    // came from. If the component's allocation failed, der is null and OPENSSL_free does nothing.
    if (own && der != nullptr)
        SysMemFreeData(CMPOPENSSL_MEM_TAG, der);
    else
        OPENSSL_free(der);
    ERR_clear_error();
    return ext;
}

RTS_RESULT X509CertKeyUsageExtension(RTS_UI32 ui32Bits, int iCritical, X509_EXTENSION **ppExt)
{
    if (ppExt == nullptr)
        return ERR_PARAMETER;
    *ppExt = nullptr;
    BitString bits(ASN1_BIT_STRING_new());
    if (!bits)
        return ERR_NOMEMORY;
    // Bit 0 is the top bit of the first byte in a bit string, so 0x21 sets bits 0 and 5 and yields
    // the byte 0x84. No table is needed here because set_bit counts the same way.
    for (int i = 0; i < 9; i++)
        if ((ui32Bits & (1u << i)) != 0 && ASN1_BIT_STRING_set_bit(bits.get(), i, 1) != 1)
            return ERR_NOMEMORY;
    return Make(NID_key_usage, iCritical, bits.get(), ppExt);
}

RTS_RESULT X509CertExtKeyUsageExtension(RTS_UI32 ui32Count, const RtsOID *pOids, int iCritical, X509_EXTENSION **ppExt)
{
    if (ppExt == nullptr || (ui32Count > 0 && pOids == nullptr))
        return ERR_PARAMETER;
    *ppExt = nullptr;
    Objects usages(sk_ASN1_OBJECT_new_null());
    if (!usages)
        return ERR_NOMEMORY;
    for (RTS_UI32 i = 0; i < ui32Count; i++) {
        ASN1_OBJECT *o = RtsOIDToObject(&pOids[i]);
        if (o == nullptr)
            continue; /* an entry that is no OID is left out */
        // Until the push succeeds the object belongs to this function; afterwards the stack frees
        // it.
        if (sk_ASN1_OBJECT_push(usages.get(), o) <= 0) {
            ASN1_OBJECT_free(o);
            return ERR_NOMEMORY;
        }
    }
    return Make(NID_ext_key_usage, iCritical, usages.get(), ppExt);
}

RTS_RESULT X509CertAltNameExtension(const X509CertAltNameList *pList, int iCritical, X509_EXTENSION **ppExt)
{
    if (ppExt == nullptr || pList == nullptr || (pList->ui32Count > 0 && pList->pNames == nullptr))
        return ERR_PARAMETER;
    *ppExt = nullptr;
    Names names(GENERAL_NAMES_new());
    if (!names)
        return ERR_NOMEMORY;
    for (RTS_UI32 i = 0; i < pList->ui32Count; i++) {
        const X509CertAltName &a = pList->pNames[i];
        GENERAL_NAME *g = nullptr;
        // The type decides which member of the value is read, so it must match what the caller
        // filled in.
        switch (a.ui16Type) {
        case X509_ALTNAME_EMAIL: g = Ia5Name(GEN_EMAIL, a.value.pszText); break;
        case X509_ALTNAME_DNS: g = Ia5Name(GEN_DNS, a.value.pszText); break;
        case X509_ALTNAME_URI: g = Ia5Name(GEN_URI, a.value.pszText); break;
        case X509_ALTNAME_IPV4: g = IpName(a.value.abyIPv4); break;
        case X509_ALTNAME_RID: g = RidName(a.value.oid); break;
        default: continue; /* kinds the store does not describe are left out */
        }
        // One name that cannot be built fails the whole extension, unlike the skipped kinds above.
        // The names pushed so far are released with the list.
        if (g == nullptr || sk_GENERAL_NAME_push(names.get(), g) <= 0) {
            GENERAL_NAME_free(g);
            return ERR_NOMEMORY;
        }
    }
    return Make(NID_subject_alt_name, iCritical, names.get(), ppExt);
}

RTS_RESULT X509CertBasicConstraintsExtension(int bCA, long lPathLen, int iCritical, X509_EXTENSION **ppExt)
{
    if (ppExt == nullptr)
        return ERR_PARAMETER;
    *ppExt = nullptr;
    Constraints bc(BASIC_CONSTRAINTS_new());
    if (!bc)
        return ERR_NOMEMORY;
    // DER writes a true boolean as 0xFF.
    bc->ca = bCA ? 0xFF : 0;
    // With bCA set, a path length of 0 is written as 0 and -1 writes none; with bCA clear, a
    // length of 3 is ignored.
    if (bCA && lPathLen >= 0) {
        // The integer is hung into bc at once, so it is released with bc even when setting it
        // fails.
        bc->pathlen = ASN1_INTEGER_new();
        if (bc->pathlen == nullptr || ASN1_INTEGER_set(bc->pathlen, lPathLen) != 1)
            return ERR_NOMEMORY;
    }
    return Make(NID_basic_constraints, iCritical, bc.get(), ppExt);
}

RTS_RESULT X509TimeToMs(const ASN1_TIME *pTime, RTS_UI64 *pMs)
{
    if (pTime == nullptr || pMs == nullptr)
        return ERR_PARAMETER;
    // Certificates hold either two-digit or four-digit years. The conversion makes both
    // four-digit, so one format is enough below: "491231235959Z" becomes "20491231235959Z".
    ASN1_GENERALIZEDTIME *g = ASN1_TIME_to_generalizedtime(pTime, nullptr);
    if (g == nullptr) {
        ERR_clear_error();
        return ERR_FAILED;
    }
    char text[32] = {};
    const int n = ASN1_STRING_length(g);
    // A length outside 1 to 30 copies nothing. The text then stays empty and the scan below fails,
    // and the zeroed array keeps the copied text terminated.
    memcpy(text, ASN1_STRING_get0_data(g), static_cast<size_t>(n > 0 && n < 31 ? n : 0));
    ASN1_GENERALIZEDTIME_free(g);
    RTC_DATE date = {};
    // "20240305081500Z" is split by field width into 2024, 3, 5, 8, 15 and 0. All six fields must
    // be read; the rest of the date record stays zero.
    if (sscanf(text, "%4hu%2hu%2hu%2hu%2hu%2hu", &date.wYear, &date.wMonth, &date.wDay, &date.wHour, &date.wMinute,
               &date.wSecond) != 6)
        return ERR_FAILED;
    return SysTimeRtcConvertDateToHighRes(&date, pMs) == ERR_OK ? ERR_OK : ERR_FAILED;
}
