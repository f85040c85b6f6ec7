// Restricting a file or directory to its owner: directories that hold private keys and the key
// files in them must not be readable by other users of the machine.
#include "SysFile.h"
#include "SysFileInternal.h"

#include <sys/stat.h>

extern "C" RTS_RESULT SysFileSetOwnerOnly(const char *pszName)
{
    if (pszName == nullptr || *pszName == 0)
        return ERR_PARAMETER;
    char path[SYSFILE_MAX_PATH];
    RTS_RESULT r = SysFileResolveName(pszName, path, sizeof(path));
    if (r != ERR_OK)
        return r;
    struct stat st;
    if (lstat(path, &st) != 0)
        return ERR_NO_OBJECT;
    mode_t mode;
    if (S_ISDIR(st.st_mode))
        mode = 0700;
    else if (S_ISREG(st.st_mode))
        mode = 0600;
    else
        return ERR_OPERATION_DENIED; /* a link could point anywhere */
    return chmod(path, mode) == 0 ? ERR_OK : ERR_FAILED;
}
