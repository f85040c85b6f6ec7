// Shared pieces of the component's I/O methods.
#pragma once

#include "OpenSSLInternal.h"

#include <openssl/bio.h>

enum class OpenSSLBioKind { ByteString = 0, SysFile = 1, SysSocket = 2 };

/* Each builds its method once at start-up. */
BIO_METHOD *OpenSSLBioByteStringMethod();
BIO_METHOD *OpenSSLBioSysFileMethod();
BIO_METHOD *OpenSSLBioSysSocketMethod();

/* The method created at start-up, or null before and after. */
BIO_METHOD *OpenSSLBioMethod(OpenSSLBioKind kind);
BIO_METHOD *OpenSSLBioNewMethod(const char *pszName);
/* Length of the line at p: up to and including the first CR or LF, with a LF directly behind it;
   all n bytes when there is no line end. */
size_t OpenSSLBioLineLength(const RTS_UI8 *p, size_t n);
/* Answer of the socket method to a non-zero socket result (sets the retry flags when transient). */
int OpenSSLBioSocketAnswer(BIO *b, RTS_RESULT r);
