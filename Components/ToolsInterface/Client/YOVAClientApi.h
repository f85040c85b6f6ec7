// The legacy tools-interface client API: channels, raw messages, replies and the services the
// symbol layer needs (login, logout, controller state, project information, file size, read, write).
#pragma once

#include "YOVATypes.h"

// Declares a C-callable interface in which YOVAOpenChannel gives a channel number and later calls
// name their link by it until YOVACloseChannel. A raw exchange is YOVASendData, then YOVAPollReply
// or YOVAGetReply until the answer is in. The login services build on this in pairs: one call
// sends the request, and its result call on the same channel reads and removes the reply, so the
// order matters. Failures of the channel calls are negative codes, to be ruled out before a result
// is used as a size or state.
#define YOVA_API_VERSION 0x02060000u
#define YOVA_API_VERSION_STRING "2.6.0.0"
#define YOVA_ERR_FILE_SIZE_UNKNOWN (-107)
#define YOVA_ERR_FILE_STATUS (-401)
#define YOVA_ERR_FILE_BUFFER (-402)
// In bytes. YOVAResultRequestLoginKey is not told the size of the caller's key buffer, so that
// buffer must hold this many.
#define YOVA_KEY_MAX 32
// In bytes, with the NUL counted: a password of 125 characters passes the encrypted login, one of
// 126 is refused.
#define YOVA_CIPHER_MAX 126

#ifdef __cplusplus
extern "C" {
#endif

/* Channels and raw messages */
RTS_I64 YOVAOpenChannel(RTS_UI64 driverType, const YOVADeviceDesc *pDesc, RTS_I64 reserved, RTS_I64 maxLength, RTS_HANDLE hLogger);
RTS_I64 YOVAOpenChannelNoLog(RTS_UI64 driverType, const YOVADeviceDesc *pDesc, RTS_I64 reserved, RTS_I64 maxLength);
RTS_I64 YOVACloseChannel(RTS_I64 channel);
RTS_I64 YOVASendData(RTS_I64 channel, const RTS_UI8 *pMessage, RTS_UI64 size, RTS_UI64 flags, RTS_UI64 timeout);
RTS_I64 YOVAGetMessage(RTS_I64 channel, RTS_UI8 *pBuffer, RTS_UI64 size, RTS_UI8 bRemove);
RTS_I64 YOVAGetReplySize(RTS_I64 channel);
RTS_I64 YOVADiscardReply(RTS_I64 channel);
RTS_I64 YOVAGetChannelState(RTS_I64 channel);
// pRecord must point to 16 bytes, an array of two RTS_I64 values and not a single number.
RTS_I64 YOVAGetErrorRecord(RTS_I64 channel, RTS_I64 *pRecord, RTS_UI8 bRemove);
RTS_I64 YOVAGetProgressRecord(RTS_I64 channel, RTS_I64 *pRecord, RTS_UI8 bRemove);
RTS_I64 YOVAPollReply(RTS_I64 channel);
RTS_I64 YOVAGetReply(RTS_I64 channel, RTS_UI8 *pBuffer, RTS_UI64 size);
RTS_I64 YOVASetCommTimeout(RTS_I64 channel, RTS_UI64 ms);
RTS_I64 YOVAGetCommTimeout(RTS_I64 channel, RTS_UI64 *pMs);
RTS_I64 YOVAGetCommBufferSize(RTS_I64 channel);
RTS_I64 YOVASetCommBufferSize(RTS_I64 channel, RTS_I64 size);
RTS_I64 YOVASetThreadPriority(RTS_I64 channel, RTS_UI32 priority);
// The lock belongs to the driver, which channels to the same device share, so holding it reaches
// beyond this one channel.
RTS_I64 YOVALockChannel(RTS_I64 channel);
RTS_I64 YOVAUnlockChannel(RTS_I64 channel);
RTS_I64 YOVASetTargetInfo(RTS_I64 channel, RTS_UI16 hardwareType, RTS_UI16 hardwareVersion);
RTS_I64 YOVAGetTargetInfo(RTS_I64 channel, RTS_UI16 *pHardwareType, RTS_UI16 *pHardwareVersion);
RTS_I64 YOVASetLastError(RTS_I64 channel, RTS_I64 code);
RTS_I64 YOVAGetLastError(RTS_I64 channel, RTS_I64 *pCode);
RTS_I64 YOVAGetBuffer(RTS_UI8 **ppBuffer, RTS_UI64 size);
RTS_I64 YOVAFreeBuffer(RTS_UI8 **ppBuffer);
RTS_UI32 YOVAGetVersion(void);
const char *YOVAGetVersionString(void);

/* Services */
RTS_I64 YOVALogin2(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout, const char *pszPassword);
RTS_I64 YOVALogin(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout);
RTS_I64 YOVALoginResult(RTS_I64 channel);
// pValue is written only when the reply carries a value, and then even if the login was refused.
// Set it beforehand and judge the login by the return value alone.
RTS_I64 YOVALoginResultEx(RTS_I64 channel, RTS_UI64 *pValue);
RTS_I64 YOVALogout(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout);
RTS_I64 YOVALogoutResult(RTS_I64 channel);
RTS_I64 YOVAGetPLCState(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout);
RTS_I64 YOVAGetPLCStateResult(RTS_I64 channel, RTS_UI8 *pState);
RTS_I64 YOVAGetProjectInfo(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout);
RTS_I64 YOVAResultGetProjectInfoEx(RTS_I64 channel, RTS_I64 *pProjectId, char *pszName, RTS_UI64 nameSize);
RTS_I64 YOVAResultGetProjectInfo(RTS_I64 channel, RTS_I64 *pProjectId);
RTS_I64 YOVARequestLoginKey(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout);
// bBigEndian must agree with the byte order flag the request was sent with, since the key reply is
// decoded by it. A return of 0 with a key length of 0 means that the controller offered no key.
RTS_I64 YOVAResultRequestLoginKey(RTS_I64 channel, RTS_UI8 bBigEndian, RTS_UI32 *pKeyFlags, RTS_UI32 *pKeyLength, RTS_UI8 *pKey);
RTS_I64 YOVAGetRTFileSize(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout, const char *pszFile);
RTS_I64 YOVAResultGetRTFileSize(RTS_I64 channel, RTS_UI64 *pSize);
RTS_I64 YOVAReadRTFile(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout, const char *pszFile);
RTS_I64 YOVAResultReadRTFileExt(RTS_I64 channel, RTS_UI8 **ppBuffer, RTS_I64 *pLength, RTS_I64 capacity, RTS_UI8 bGrow);
RTS_I64 YOVAResultReadRTFile(RTS_I64 channel, RTS_UI8 *pBuffer, RTS_I64 *pLength, RTS_I64 capacity);
RTS_I64 YOVAWriteRTFile(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout, const RTS_UI8 *pData, RTS_UI64 length, const char *pszFile);
RTS_I64 YOVAResultWriteRTFile(RTS_I64 channel);
RTS_I64 YOVACheckReplyCode(RTS_I64 channel, RTS_I16 expected);
RTS_BOOL YOVACheckName(const char *pszText, RTS_UI64 limit);
/* "0x" and the bytes from the last to the first as upper-case hex digits, NUL-terminated; false
   when the text does not fit. */
RTS_BOOL YOVAHexEncode(const RTS_UI8 *pBytes, RTS_UI64 n, char *pszText, RTS_UI64 textSize);

#ifdef __cplusplus
}
#endif
