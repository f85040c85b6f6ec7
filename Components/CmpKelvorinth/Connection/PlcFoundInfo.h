// The record a network scan hands to its PLC-found callback: one per answering controller and one
// at the end of the scan.
#pragma once

#include "RtsTypes.h"

/* lResult of the record that ends a scan normally */
#define PLCFOUND_SCAN_END (-522)

typedef struct tagPlcFoundInfo {
    RTS_I64 lResult;         /* 0 answering node, -522 end of the scan, -1 any other failure */
    RTS_UI32 ulLastFlag;     /* 1 in the last report of the scan */
    char *pszNodeAddress;    /* "%04X." groups without the last dot */
    char *pszParentAddress;  /* the same way; empty without a parent */
    RTS_WCHAR *pwszNodeName;
    RTS_WCHAR *pwszDeviceName;
    RTS_WCHAR *pwszVendorName;
    RTS_UI32 ulTargetType;
    RTS_UI32 ulTargetId;
    RTS_UI32 ulTargetVersion;
    RTS_UI16 usNodeInfoWord;
    RTS_UI16 usReserved;
    RTS_UI8 *pbySerialNumber; /* terminated by a zero byte */
    RTS_UI8 *pbyExtraData;
    RTS_UI32 ulExtraDataLength;
    RTS_UI32 ulNodeInfoFlags;
    RTS_UI8 bNodeInfoFlag;
    RTS_UI8 byReserved;
    RTS_UI16 usNodeInfoByte;
    RTS_UI16 usBlkDrvType;
    RTS_UI16 usReplyVersion;
    RTS_UI32 ulGatewayVersion; /* all bits set: the answer came through no gateway */
} PlcFoundInfo;

/* The callback: (user pointer, record); the record's texts live only during the call. */
typedef void (*PF_PLC_FOUND)(void *pUser, PlcFoundInfo *pInfo);
