// Host side of an application backup: which controller names and description paths may become
// host paths, the host path of a controller file, the check that a host path stays inside the
// backup directory, and the creation of missing directories.
#pragma once

#include "RtsTypes.h"

#include <string>

/* Deepest directory level a backup walks on the controller. */
#define BACKUP_MAX_DEPTH 32

/* A name of a controller listing that may become one part of a host path and one line of the
   description: not empty, not "." or "..", without '/', '\\', NUL or a line break. */
bool BackupListingNameSafe(const std::string &name);
/* A controller path read from a description that may be placed under the backup directory: not
   empty, not absolute, without '\\' and without a ".." part. */
bool BackupDescriptionPathSafe(const std::string &path);
/* The host path of a controller file: backup directory, "/", controller path. */
std::string BackupHostPath(const std::string &directory, const std::string &plcPath);

/* The canonical form of an existing host path (links and "." resolved); false when it cannot be had. */
bool BackupCanonical(const std::string &path, std::string *pCanonical);
/* Whether a canonical path is the canonical backup directory or lies below it. */
bool BackupInside(const std::string &canonicalBase, const std::string &canonicalPath);

/* Creates the missing directories of a host path, its last part (the file name) excepted; every
   '\\' is taken as '/'. False with the prefix that could not be created. */
bool BackupCreateDirectories(const std::string &path, std::string *pFailed);
