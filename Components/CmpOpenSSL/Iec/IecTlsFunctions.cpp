// TLS contexts and connections for controller application code: one record per call, the C
// function's answer stored back into it. A null record is ignored.
#include "IecCryptoRecords.h"

#include <stdint.h>

namespace {

/* Application code passes 64-bit sizes; the connection functions move at most INT32_MAX bytes per
   call, so a larger size is served in part (the count tells how much) instead of wrapping around. */
inline RTS_I32 ChunkSize(RTS_UI64 ulSize)
{
    return ulSize > static_cast<RTS_UI64>(INT32_MAX) ? INT32_MAX : static_cast<RTS_I32>(ulSize);
}

} // namespace

extern "C" {

void cmptlscreatecontext(cmptlscreatecontext_struct *p)
{
    if (p == nullptr)
        return;
    p->TlsCreateContext2 = TlsCreateContext2(p->hCert, p->iMethod, p->pszCipherList, p->iVerifyMode, p->pResult);
}

void cmptlscreatecontext2_intern(cmptlscreatecontext2_intern_struct *p)
{
    if (p == nullptr)
        return;
    /* Kind 1: the verify callback is a function of the application, called through its task. */
    p->TlsCreateContextIntern = TlsCreateContextWorker(p->hCert, p->iMethod, p->pszCipherList, p->iVerifyMode, p->pfCallback,
                                                       p->pUserParameter, 1, p->pResult);
}

void cmptlsfreecontext(cmptlsfreecontext_struct *p)
{
    if (p == nullptr)
        return;
    p->TlsFreeContext = TlsFreeContext(p->hContext);
}

void cmptlsaccept(cmptlsaccept_struct *p)
{
    if (p == nullptr)
        return;
    p->TlsAccept = TlsAccept(p->hConn);
}

void cmptlsconnect(cmptlsconnect_struct *p)
{
    if (p == nullptr)
        return;
    p->TlsConnect = TlsConnect(p->hConn);
}

void cmptlsshutdown(cmptlsshutdown_struct *p)
{
    if (p == nullptr)
        return;
    p->TlsShutdown = TlsShutdown(p->hConn);
}

void cmptlsclose(cmptlsclose_struct *p)
{
    if (p == nullptr)
        return;
    p->TlsClose = TlsClose(p->hConn);
}

void cmptlsread(cmptlsread_struct *p)
{
    if (p == nullptr)
        return;
    p->TlsRead = TlsRead(p->hConn, p->pBuffer, ChunkSize(p->ulSize), p->pResult);
}

void cmptlswrite(cmptlswrite_struct *p)
{
    if (p == nullptr)
        return;
    p->TlsWrite = TlsWrite(p->hConn, p->pData, ChunkSize(p->ulSize), p->pResult);
}

void cmptlsbufferopen(cmptlsbufferopen_struct *p)
{
    if (p == nullptr)
        return;
    p->TlsBufferOpen = TlsBufferOpen(p->hContext, p->pReceive, p->pSend, p->pResult);
}

void cmptlsbufferdatareceived(cmptlsbufferdatareceived_struct *p)
{
    if (p == nullptr)
        return;
    p->TlsBufferDataReveived = TlsBufferDataReveived(p->hConn);
}

void cmptlsbufferdatasent(cmptlsbufferdatasent_struct *p)
{
    if (p == nullptr)
        return;
    p->TlsBufferDataSent = TlsBufferDataSent(p->hConn);
}

void cmptlsbufferdatatosendavailable(cmptlsbufferdatatosendavailable_struct *p)
{
    if (p == nullptr)
        return;
    p->TlsBufferDataToSendAvailable = TlsBufferDataToSendAvailable(p->hConn) != 0 ? 1 : 0;
}

} // extern "C"
