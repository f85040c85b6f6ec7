// The three I/O methods the library reads and writes through ("RtsByteString", "SysFile" and
// "SysSocket"): created once the memory functions are installed and freed before the library's
// clean-up.
#include "OpenSSLBio.h"

namespace {
BIO_METHOD *s_methods[3] = {};
} // namespace

extern "C" RTS_RESULT CmpOpenSSLCreateBioMethods(void)
{
    s_methods[0] = OpenSSLBioByteStringMethod();
    s_methods[1] = OpenSSLBioSysFileMethod();
    s_methods[2] = OpenSSLBioSysSocketMethod();
    for (BIO_METHOD *m : s_methods) {
        if (m == nullptr)
            return ERR_NOMEMORY;
    }
    return ERR_OK;
}

extern "C" void CmpOpenSSLFreeBioMethods(void)
{
    for (BIO_METHOD *&m : s_methods) {
        if (m != nullptr)
            BIO_meth_free(m);
        m = nullptr;
    }
}

BIO_METHOD *OpenSSLBioMethod(OpenSSLBioKind kind)
{
    return s_methods[static_cast<int>(kind)];
}

BIO_METHOD *OpenSSLBioNewMethod(const char *pszName)
{
    const int index = BIO_get_new_index();
    if (index == -1)
        return nullptr;
    return BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, pszName);
}

size_t OpenSSLBioLineLength(const RTS_UI8 *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (p[i] == '\r' || p[i] == '\n') {
            /* A line feed right behind the first line end belongs to it. */
            if (i + 1 < n && p[i + 1] == '\n')
                return i + 2;
            return i + 1;
        }
    }
    return n;
}
