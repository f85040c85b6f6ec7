// Heads of the legacy tools-interface requests that the file-service heads do not cover: the
// service numbers, the login head and the old-layout file head. Numbers are in the target's order.
#pragma once

#include "wire/LegacyFileService.h"

#define YOVA_SVC_LOGIN 1u
#define YOVA_SVC_LOGOUT 2u
#define YOVA_SVC_PLC_STATE 16u
#define YOVA_SVC_PROJECT_INFO 17u
#define YOVA_SVC_LOGIN_KEY 90u
#define YOVA_SVC_FILE_SIZE 0x34u

/* A write block of exactly this many data bytes carries 1 in its second byte (the full flag). */
#define YOVA_FILE_WRITE_FULL 762u
/* Largest request of the file services. */
#define YOVA_FILE_MAX_REQUEST 1024u
/* Prefix of a file name in the old layout. */
#define YOVA_OLD_FILE_PREFIX "ide0:\\"

#pragma pack(push, 1)
/* Login request head; the password text with its NUL follows. */
typedef struct tagYOVA_LOGIN_HEAD {
    RTS_UI8 byService;  /* 1 */
    RTS_UI64 ulValue3;  /* 3 */
    RTS_UI64 ulValue5;  /* 5 */
    RTS_UI64 ulTextLen; /* L, without the NUL */
} YOVA_LOGIN_HEAD;

/* File read and size request in the old layout: the service byte, then the name-field length;
   the prefixed, padded name and one zero byte follow. */
typedef struct tagYOVA_FILE_HEAD_OLD {
    RTS_UI8 byService;
    RTS_UI16 usNameField;
} YOVA_FILE_HEAD_OLD;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(YOVA_LOGIN_HEAD) == 25);
static_assert(offsetof(YOVA_LOGIN_HEAD, ulTextLen) == 17);
static_assert(sizeof(YOVA_FILE_HEAD_OLD) == 3);
#endif
