// The certificate-handle pool's lock held for a scope, with the handle's record while the handle is
// live (null otherwise): the accessors read a handle's certificate only under it.
#pragma once

#include "CertStoreInternal.h"
#include "CmpMemPool.h"

class X509CertHandleLock {
public:
    explicit X509CertHandleLock(RTS_HANDLE hCert) : hPool_(X509CertHandlePool())
    {
        if (hPool_ == RTS_INVALID_HANDLE || hPool_ == nullptr) {
            hPool_ = nullptr;
            return;
        }
        MemPoolLock(hPool_);
        if (hCert == RTS_INVALID_HANDLE || hCert == nullptr)
            return;
        result_ = MemPoolIsValidBlock(hPool_, hCert);
        if (result_ == ERR_OK) {
            MemPoolUnlock(hPool_); /* the test keeps the lock once more when it succeeds */
            p_ = static_cast<X509CertHandle *>(hCert);
        }
    }
    ~X509CertHandleLock()
    {
        if (hPool_ != nullptr)
            MemPoolUnlock(hPool_);
    }
    X509CertHandleLock(const X509CertHandleLock &) = delete;
    X509CertHandleLock &operator=(const X509CertHandleLock &) = delete;
    X509CertHandle *get() const { return p_; }
    /* The pool test's result (1 for a value that is no live record, 2 for null). */
    RTS_RESULT result() const { return result_; }

private:
    RTS_HANDLE hPool_;
    X509CertHandle *p_ = nullptr;
    RTS_RESULT result_ = ERR_PARAMETER;
};
