// The device information a connection hands out: node, names, target, runtime version and addresses.
#pragma once

#include "RtsTypes.h"

typedef struct tagPlcAddressEntry {
    char szAddress[16];
    char szSubnetMask[16];
} PlcAddressEntry;

typedef struct tagPlcDeviceInfo {
    char *pszNodeAddress;
    RTS_WCHAR *pwszNodeName;
    RTS_WCHAR *pwszDeviceName;
    RTS_WCHAR *pwszVendorName;
    char *pszTargetVersion;
    RTS_UI64 ulTargetId;
    RTS_UI64 ulTargetType;
    RTS_UI64 ulBufferSize;
    RTS_UI64 ulSessionId;
    RTS_UI64 ulByteOrder;
    char *pszSerialNumber;
    char *pszRtsVersion;
    RTS_UI64 ulFlags;
    RTS_UI16 usMaxChannels;
    RTS_UI16 usNumAddresses;
    PlcAddressEntry *pAddresses;
    RTS_UI64 ulLoginInfo;
} PlcDeviceInfo;
