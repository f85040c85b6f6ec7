// Component frame of SysOut: entry, export table, hook dispatch and the printf-shaped functions.
#include "SysOut.h"
#include "SysOutLogBackend.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

#include <stdio.h>

// Connects the console functions to the component system in two ways: as rows of an export table
// and as interfaces of a single static class instance. Creating the instance fills its head; a
// caller then queries it for an interface, whose table is written at that moment and counted as a
// reference. The printing functions all end in SysOutVPrintf, whose result they drop in favour of
// ERR_OK.
static COMPONENT_INIT_RECORD s_cm;

/* The one instance of class 267: the head every class instance has, then the two interface tables,
   filled when they are queried. */
struct SysOutInstance {
    CLASS_INSTANCE_HEAD head;
    ISysOut sysOut;
    ILogBackend logBackend;
};

// Static storage, so interface pointers into it stay valid for the life of the process.
static SysOutInstance s_instance;

static RTS_I32 SysOutAddRef(void *pInstance)
{
    return __atomic_add_fetch(&static_cast<SysOutInstance *>(pInstance)->head.iRefCount, 1, __ATOMIC_ACQ_REL);
}

// Only counts down and returns the new value; reaching zero frees nothing, since the instance is
// static.
static RTS_I32 SysOutRelease(void *pInstance)
{
    return __atomic_sub_fetch(&static_cast<SysOutInstance *>(pInstance)->head.iRefCount, 1, __ATOMIC_ACQ_REL);
}

// The returned pointer lies inside the instance, and a successful query adds one reference that
// the caller gives back through Release. An unknown id gives null, ERR_NOT_SUPPORTED and no
// reference.
static void *SysOutQueryInterface(void *pInstance, ITFID itfId, RTS_RESULT *pResult)
{
    auto *p = static_cast<SysOutInstance *>(pInstance);
    void *pItf = nullptr;
    switch (itfId) {
    case ITFID_IBase:
        pItf = p;
        break;
    case ITFID_ILogBackend:
        pItf = SysOutLogFillBackendTable(&p->logBackend, p);
        break;
    case ITFID_ISysOut:
        // The initializer follows the field order of ISysOut: the instance first, then the four
        // functions. Repeated queries write the same values again.
        p->sysOut = {p, SysOutPrintf, SysOutVPrintf, SysOutDebug, SysOutDebugArg};
        pItf = &p->sysOut;
        break;
    default:
        break;
    }
    if (pItf != nullptr)
        SysOutAddRef(p);
    if (pResult != nullptr)
        *pResult = pItf != nullptr ? ERR_OK : ERR_NOT_SUPPORTED;
    return pItf;
}

// Every successful call returns the same instance. The reference count is not touched, so creating
// again keeps references already handed out.
extern "C" RTS_HANDLE SysOut__CreateInstance(CLASSID cid, RTS_RESULT *pResult)
{
    if (cid != CLASSID_CSysOut) {
        if (pResult != nullptr)
            *pResult = ERR_PARAMETER;
        return nullptr;
    }
    s_instance.head.ulReserved = 0;
    s_instance.head.AddRef = SysOutAddRef;
    s_instance.head.Release = SysOutRelease;
    s_instance.head.QueryInterface = SysOutQueryInterface;
    s_instance.head.ClassId = CLASSID_CSysOut;
    if (pResult != nullptr)
        *pResult = ERR_OK;
    return &s_instance;
}

// Nothing to free: the handle refers to static storage.
extern "C" RTS_RESULT SysOut__DeleteInstance(RTS_HANDLE)
{
    return ERR_OK;
}

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(SysOutPrintf),
    EXPORT_ROW(SysOutVPrintf),
    EXPORT_ROW(SysOutDebug),
    EXPORT_ROW(SysOutDebugArg),
    EXPORT_TABLE_END,
};

static constexpr CLASSID s_classes[] = {CLASSID_CSysOut};
COMPONENT_FRAME(SysOut, .pCm = &s_cm, .pExports = s_exports, .pfHook = SysOutOSHookFunction,
                .classes = s_classes, .pfCreateInstance = SysOut__CreateInstance,
                .pfDeleteInstance = SysOut__DeleteInstance);

extern "C" RTS_RESULT SysOutPrintf(const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    SysOutVPrintf(pszFormat, args);
    va_end(args);
    return ERR_OK;
}

extern "C" RTS_RESULT SysOutDebug(const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    SysOutVPrintf(pszFormat, args);
    va_end(args);
    return ERR_OK;
}

// The list is used up by the call; afterwards the caller may only end it with va_end.
extern "C" RTS_RESULT SysOutDebugArg(const char *pszFormat, va_list pargList)
{
    SysOutVPrintf(pszFormat, pargList);
    return ERR_OK;
}
