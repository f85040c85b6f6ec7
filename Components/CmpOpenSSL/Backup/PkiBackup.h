// The PKI backup handler: own certificates and their keys leave the store as PKCS#12 files for a
// backup and come back from them after a restore; the store's folder goes into a backup package.
#pragma once

#include "Tls.h"
#include "CmpEventMgr.h"

#define PKI_BACKUP_DIR "$cert$/export/.own/"
#define PKI_BACKUP_FILE_SIZE 20000u /* one PKCS#12 file is built and read in a byte string this large */

#ifdef __cplusplus
extern "C" {
#endif

/* Writes every own certificate with its key as "x%04d.p12" (key exportable) or "p%04d.p12" into the
   backup folder: 0, 16 without own certificates, else the first failure. */
RTS_RESULT PkiBackupExportOwn(RTS_HANDLE hStore);
/* Imports every ".p12" file of the backup folder as an own certificate with its key: 0 (a file
   already in the store counts as imported), else the first failure. */
RTS_RESULT PkiBackupImportOwn(RTS_HANDLE hStore);

void CmpOpenSSLBackupEventHandler(EVENT_PARAM *pEventParam);
/* Registers the handler on the backup event at CH_INIT3, unregisters it at CH_EXIT3. */
RTS_RESULT CmpOpenSSLBackupHook(RTS_UI32 ulHook);

#ifdef __cplusplus
}
#endif
