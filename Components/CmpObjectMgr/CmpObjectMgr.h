// Interface of CmpObjectMgr: dictionaries that hand out small u32 keys for u64 object values and
// translate in both directions, optionally guarded by their own lock.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

/* An object or key with all bits set is invalid; functions returning one report failure with it. */
#define OBJMAN_INVALID_OBJECT (~(RTS_UI64)0)
#define OBJMAN_INVALID_KEY (~(RTS_UI32)0)

/* Dictionary records the component's pool holds at first and adds when it runs empty. */
#define OBJMAN_POOL_BLOCKS 45u

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpObjectMgr)

RTS_HANDLE ObjManDictionaryOpen(RTS_UI32 ulId, RTS_UI64 ulSizeHint, RTS_I32 bLock);
RTS_RESULT ObjManDictionaryClose(RTS_HANDLE hDictionary);
RTS_UI32 ObjManDictionaryAddObject(RTS_HANDLE hDictionary, RTS_UI64 ulObject);
RTS_RESULT ObjManDictionaryRemoveObject(RTS_HANDLE hDictionary, RTS_UI64 ulObject);
RTS_RESULT ObjManDictionaryRemoveKey(RTS_HANDLE hDictionary, RTS_UI32 ulKey);
RTS_RESULT ObjManDictionaryClear(RTS_HANDLE hDictionary);
RTS_RESULT ObjManDictionaryGetSize(RTS_HANDLE hDictionary, RTS_UI64 *pulSize);
RTS_UI32 ObjManDictionaryGetKey(RTS_HANDLE hDictionary, RTS_UI64 ulObject);
RTS_UI64 ObjManDictionaryGetObject(RTS_HANDLE hDictionary, RTS_UI32 ulKey);

#ifdef __cplusplus
}
#endif
