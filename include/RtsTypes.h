// Basic types, handles, version helpers and the common result codes every component uses.
#pragma once

#include <stdint.h>
#include <stddef.h>
#include <stdarg.h>

typedef int8_t RTS_I8;
typedef uint8_t RTS_UI8;
typedef int16_t RTS_I16;
typedef uint16_t RTS_UI16;
typedef int32_t RTS_I32;
typedef uint32_t RTS_UI32;
typedef int64_t RTS_I64;
typedef uint64_t RTS_UI64;
typedef intptr_t RTS_INTPTR;
typedef uintptr_t RTS_UINTPTR;
typedef size_t RTS_SIZE;
typedef intptr_t RTS_SSIZE;
typedef char RTS_CSTRING;
typedef RTS_UI8 RTS_BOOL;
typedef double RTS_REAL64;
typedef float RTS_REAL32;

/* 16-bit UTF-16 code unit; wide strings are NUL-terminated arrays of it. */
typedef RTS_UI16 RTS_WCHAR;

/* Result of every operation. */
typedef RTS_UI32 RTS_RESULT;

/* Pointer-sized opaque handle; all bits set marks "no object". */
typedef void *RTS_HANDLE;
#define RTS_INVALID_HANDLE ((RTS_HANDLE)(~(uintptr_t)0))

typedef RTS_UI32 CMPID;
typedef RTS_UI32 CLASSID;
typedef RTS_UI32 OBJID;
typedef RTS_UI32 ITFID;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* 16-byte GUID in host byte order. */
typedef struct tagRTS_GUID {
    RTS_UI32 Data1;
    RTS_UI16 Data2;
    RTS_UI16 Data3;
    RTS_UI8 Data4[8];
} RTS_GUID;

/* Version numbers: one byte each for major, minor, service pack and patch (major highest). */
#define RTS_MAKE_VERSION(major, minor, sp, patch) \
    ((RTS_UI32)(((RTS_UI32)(major) << 24) | ((RTS_UI32)(minor) << 16) | ((RTS_UI32)(sp) << 8) | (RTS_UI32)(patch)))
#define RTS_VERSION_MAJOR(v) (((RTS_UI32)(v) >> 24) & 0xFF)
#define RTS_VERSION_MINOR(v) (((RTS_UI32)(v) >> 16) & 0xFF)
#define RTS_VERSION_SP(v) (((RTS_UI32)(v) >> 8) & 0xFF)
#define RTS_VERSION_PATCH(v) ((RTS_UI32)(v) & 0xFF)

/* The kernel's own version and the version most components report. */
#define RTS_KERNEL_VERSION 0x0305151Eu /* 3.5.21.30 */
#define RTS_COMPONENT_VERSION 0x03051500u /* 3.5.21.0 */
#define RTS_KERNEL_VERSION_TEXT "3.5.21.30"

/* The maker's vendor name, printed in the banner and reported as the target's default vendor. */
#define RTS_VENDOR_NAME "Pelmora Systems"

#include "ResultCodes.h"

#ifdef __cplusplus
static_assert(sizeof(RTS_GUID) == 16, "RTS_GUID must be 16 bytes");
static_assert(sizeof(RTS_WCHAR) == 2, "RTS_WCHAR must be 2 bytes");
static_assert(sizeof(RTS_HANDLE) == sizeof(RTS_UINTPTR), "handles are pointer-sized");
#endif
