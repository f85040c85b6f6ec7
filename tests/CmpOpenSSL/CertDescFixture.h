// A certificate description for the tests, built over storage the test owns (never released with
// X509CertInfoExit): subject entries by dotted OID, key usage, extended key usages and alternative
// names, with validity around now.
#pragma once

#include "CertInfoInternal.h"
#include "X509CertStore.h"

#include <time.h>

#include <deque>
#include <string>
#include <vector>

// Builds an X509CertInfo through chained calls. info holds only pointers into the struct's own
// containers, so each call that adds an entry ends in Sync, which sets pointers and counts again.
// Copying is disabled because a copy's info would still point into the first object, and a Desc
// must stay alive as long as its info is read.
struct Desc {
    Desc() { X509CertInfoInit(&info, X509_CERT_INFO_SIZE); }
    Desc(const Desc &) = delete;
    Desc &operator=(const Desc &) = delete;

    static RtsOID Oid(const char *dotted)
    {
        RtsOID o = {};
        RtsOIDCreate(dotted, &o);
        return o;
    }
    Desc &Subject(const char *dotted, const std::string &value)
    {
        // Entries keep raw pointers into these strings. A deque leaves its elements in place when
        // it grows at the end; a vector could move them, and with them the characters of short
        // strings.
        texts.push_back(value);
        names.push_back({Oid(dotted), texts.back().data()});
        return Sync();
    }
    Desc &Usage(RTS_UI32 bits)
    {
        info.ui32KeyUsage = bits;
        return *this;
    }
    Desc &ExtUsage(const char *dotted)
    {
        ekus.push_back(Oid(dotted));
        return Sync();
    }
    Desc &AltText(RTS_UI16 type, const std::string &value)
    {
        texts.push_back(value);
        X509CertAltName a = {};
        a.ui16Type = type;
        a.value.pszText = texts.back().data();
        alts.push_back(a);
        return Sync();
    }
    Desc &AltIp(RTS_UI8 a0, RTS_UI8 a1, RTS_UI8 a2, RTS_UI8 a3)
    {
        X509CertAltName a = {};
        a.ui16Type = X509_ALTNAME_IPV4;
        a.value.abyIPv4[0] = a0, a.value.abyIPv4[1] = a1, a.value.abyIPv4[2] = a2, a.value.abyIPv4[3] = a3;
        alts.push_back(a);
        return Sync();
    }
    /* Validity in days from now (negative: in the past). */
    Desc &Valid(int fromDays, int toDays)
    {
        const RTS_UI64 now = static_cast<RTS_UI64>(time(nullptr)) * 1000u;
        // The cast makes the product 64 bits wide: 30 days are 2592000000 ms, too much for a
        // 32-bit int. A negative offset wraps in the unsigned sum and so comes out as a
        // subtraction.
        info.notBefore = now + static_cast<RTS_I64>(fromDays) * 86400000;
        info.notAfter = now + static_cast<RTS_I64>(toDays) * 86400000;
        return *this;
    }
    Desc &Sync()
    {
        // A vector may move its entries on push_back, which makes earlier pointers stale. An empty
        // list gets a null pointer with count 0.
        info.subject = {static_cast<RTS_UI32>(names.size()), names.empty() ? nullptr : names.data()};
        info.altNames = {static_cast<RTS_UI32>(alts.size()), alts.empty() ? nullptr : alts.data()};
        info.ui32ExtKeyUsageCount = static_cast<RTS_UI32>(ekus.size());
        info.pExtKeyUsages = ekus.empty() ? nullptr : ekus.data();
        return *this;
    }

    X509CertInfo info;
    std::deque<std::string> texts; /* stable addresses */
    std::vector<X509CertNameEntry> names;
    std::vector<X509CertAltName> alts;
    std::vector<RtsOID> ekus;
};

constexpr const char *kOidCN = "2.5.4.3";
constexpr const char *kOidO = "2.5.4.10";
constexpr const char *kOidServerAuth = "1.3.6.1.5.5.7.3.1";
constexpr const char *kOidClientAuth = "1.3.6.1.5.5.7.3.2";
