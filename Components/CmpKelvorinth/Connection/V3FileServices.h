// The file and directory services of a V3 connection (group 8): upload and download in chunks,
// rename and delete of files, directories created, renamed and deleted, and directory listings
// with their continuations; each reaches the controller through the connection's service link.
#pragma once

#include "RtsTypes.h"
#include "CmpBinTagUtil.h"
#include "SymbolStorage.h"

class V3ServiceLink;

class V3FileServices {
public:
    explicit V3FileServices(V3ServiceLink &link) : m_link(link) {}
    V3FileServices(const V3FileServices &) = delete;
    V3FileServices &operator=(const V3FileServices &) = delete;

    /* The operations of the connection, each with its entry and exit lines; iFlag picks the host
       file access. A listing handed out is released with NameListFree and delete. */
    long Upload(const char *pszPlcFile, const char *pszHostFile, RTS_I32 *piResult, RTS_I32 iFlag);
    long Download(const char *pszHostFile, const char *pszPlcFile, RTS_I32 *piResult, RTS_I32 iFlag);
    long RenameFile(const char *pszOldName, const char *pszNewName, RTS_I32 *piResult);
    long DeleteFile(const char *pszName, RTS_I32 *piResult);
    long CreateDirectory(const char *pszDirectory, RTS_I32 *piResult);
    long RenameDirectory(const char *pszOldName, const char *pszNewName, RTS_I32 *piResult);
    long DeleteDirectory(const char *pszDirectory, RTS_I32 *piResult);
    long ReadDirectory(NameList **ppList, const char *pszDirectory, RTS_I32 *piResult);

private:
    /* The close request of a transfer: 8 when complete, else the abort 9; 0 only after a complete
       close the controller confirmed. */
    RTS_RESULT PutTransferClose(BTAG_WRITER *w, RTS_UI32 ulHandle, const char *pszPlc);
    RTS_I32 CloseTransfer(RTS_UI32 ulHandle, const char *pszPlc, bool bComplete);
    /* A service of one request naming one or two paths. */
    long OneRequest(const char *pszOperation, RTS_UI16 usService, RTS_UI32 ulTag, const char *pszFirst,
                    const char *pszSecond, bool bTwoNames, RTS_I32 *piResult);

    V3ServiceLink &m_link;
};
