// The description file "meta.info" of an application backup: the text the backup writes and what
// the restore reads back from it (format version, device, registered applications, file list).
#pragma once

#include "RtsTypes.h"

#include <stddef.h>

#include <string>
#include <vector>

#define BACKUP_DESCRIPTION_FILE "meta.info"
/* Format version written, and the newest major version read. */
#define BACKUP_FORMAT_MAJOR 2
#define BACKUP_FORMAT_MINOR 0
/* Characters of a line kept when reading. */
#define BACKUP_LINE_MAX 254u

/* A version text of four dot-separated decimal parts as a << 24 | b << 16 | c << 8 | d; 0 for a
   missing text, one of fewer parts or a part above 255. */
RTS_UI32 BackupVersionNumber(const char *pszVersion);

/* The head of the description: format version, device type, id and version, backup mode, the
   registered applications and the "[File System]" line. */
std::string BackupDescriptionHead(RTS_UI64 ulDeviceType, RTS_UI64 ulDeviceId, const char *pszDeviceVersion,
                                  const std::vector<std::string> &applications);
/* The line of one copied file (or one application): "OPTIONAL|" + name + line feed. */
std::string BackupDescriptionEntry(const std::string &name);

/* What the restore takes from a description. */
struct BackupDescription {
    bool bRegisteredSection = false;
    std::vector<std::string> registered; /* names of the registered-applications section */
    std::vector<std::string> files;      /* controller paths of the file-system section */
};

/* Reads a description against the connected device: 0, -546 (format newer than 2), -520 (another
   device type or id) or -536 (another backup mode), checked in this order. */
RTS_I32 BackupDescriptionRead(const char *pText, size_t nSize, RTS_UI64 ulDeviceType, RTS_UI64 ulDeviceId,
                              BackupDescription *pOut);

/* The boot applications a restore registers: the registered section when there is one, else the
   name of every listed ".app" file (the last path part without its extension; paths without '/'
   are skipped). */
std::vector<std::string> BackupBootApplications(const BackupDescription &d);
