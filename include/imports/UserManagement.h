// The user management that online services ask for rights. It is a component outside this system;
// its functions are imported by name as optional imports, so without a loaded user management the
// online services answer with no rights check beyond the layer-7 server's session check. The
// declaring and removing of access objects is shared by every component that owns one (C++).
#pragma once

#include "RtsTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The tag writer an access error is written into (CmpBinTagUtil.h). */
typedef struct tagBTAG_WRITER BTAG_WRITER;

/* Rights: a bit set. */
#define USERMGR_RIGHT_NONE 0x0u
#define USERMGR_RIGHT_VIEW 0x1u   /* read */
#define USERMGR_RIGHT_MODIFY 0x2u /* write */

/* Objects declared by this system. */
#define USERMGR_OBJECT_DEVICE_LOGGER "Device.Logger"
#define USERMGR_OBJECT_DEVICE_SETTINGS "Device.Settings"
#define USERMGR_OBJECT_DEVICE_SECURITY_SETTINGS "Device.Settings.SecuritySettings"

/* The functions, imported by name ("UserMgrObjectAdd", ...). */
typedef RTS_HANDLE (*PF_USERMGR_OBJECT_ADD)(const char *pszObject, RTS_RESULT *pResult);
typedef RTS_RESULT (*PF_USERMGR_OBJECT_SET_USED_RIGHTS)(RTS_HANDLE hObject, RTS_UI32 ulRights);
typedef RTS_HANDLE (*PF_USERMGR_OBJECT_OPEN)(const char *pszObject, RTS_RESULT *pResult);
typedef RTS_RESULT (*PF_USERMGR_OBJECT_REMOVE)(RTS_HANDLE hObject);
typedef RTS_RESULT (*PF_USERMGR_OBJECT_CLOSE)(RTS_HANDLE hObject);
/* 0 when the session's user holds the rights on the object; anything else is a refusal. */
typedef RTS_RESULT (*PF_USERMGR_HAS_ACCESS_RIGHTS)(const char *pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRequestedRights);
/* Writes the access error of a refusal into the reply being built. */
typedef RTS_RESULT (*PF_USERMGR_ADD_ONLINE_ACCESS_ERROR)(BTAG_WRITER *pWriter, RTS_RESULT result, const char *pszObject, RTS_UI32 ulRequestedRights, RTS_UI32 ulSessionId);

#ifdef __cplusplus
}

/* Declares an access object to the user management with the rights it is used with. Without a user
   management, or one that keeps no objects (ERR_NOTIMPLEMENTED), there is nothing to declare: 0;
   any other failure to add the object: ERR_FAILED. */
inline RTS_RESULT AccessObjectAdd(PF_USERMGR_OBJECT_ADD pfObjectAdd, PF_USERMGR_OBJECT_SET_USED_RIGHTS pfSetUsedRights,
                                  const char *pszObject, RTS_UI32 ulUsedRights)
{
    if (pfObjectAdd == nullptr)
        return ERR_OK;
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE hObject = pfObjectAdd(pszObject, &result);
    if (hObject == nullptr || hObject == RTS_INVALID_HANDLE)
        return result == ERR_NOTIMPLEMENTED ? ERR_OK : ERR_FAILED;
    if (pfSetUsedRights != nullptr)
        pfSetUsedRights(hObject, ulUsedRights);
    return ERR_OK;
}

/* Removes an access object declared before. Without a user management: 0; an object it does not
   know or cannot remove: ERR_FAILED. */
inline RTS_RESULT AccessObjectRemove(PF_USERMGR_OBJECT_OPEN pfObjectOpen, PF_USERMGR_OBJECT_REMOVE pfObjectRemove,
                                     const char *pszObject)
{
    if (pfObjectOpen == nullptr || pfObjectRemove == nullptr)
        return ERR_OK;
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE hObject = pfObjectOpen(pszObject, &result);
    if (hObject == nullptr || hObject == RTS_INVALID_HANDLE || pfObjectRemove(hObject) != ERR_OK)
        return ERR_FAILED;
    return ERR_OK;
}
#endif
