// Tags the controller services and notifications write (references, u16 states, device
// information, found controllers) and the rules that decide which controller states are sent
// to subscribers and which answer a pending connect request.
#pragma once

#include "CmpEdgeGateway.h"
#include "KelvorinthLinkApi.h"
#include "wire/EdgeNotificationTags.h"

/* Controller states of the client library's handler that the notifications name */
#define EDGE_PLC_NOT_CONNECTED 0
#define EDGE_PLC_CONNECTED 1
#define EDGE_PLC_RUNNING 4
#define EDGE_PLC_CONNECT_ERROR 8
#define EDGE_PLC_CONFIG_ERROR 9
/* Last state or connect error not sent yet */
#define EDGE_PLC_NONE_SENT 0xFFFEu
/* A connect error that does not answer a pending connect (the library retries) */
#define EDGE_PLC_ERROR_RETRYING 55
/* Client-library result: the connection does not offer the call */
#define EDGE_PLC_RESULT_NOT_SUPPORTED 11

/* One report of a network scan as the scan callback receives it. */
typedef PlcFoundInfo PlcScanResult;

RTS_RESULT EdgeWriteU64Tag(BTAG_WRITER *w, RTS_UI32 ulTag, RTS_UI64 ullValue);
RTS_RESULT EdgeWriteU32Tag(BTAG_WRITER *w, RTS_UI32 ulTag, RTS_UI32 ulValue);
RTS_RESULT EdgeWriteU16Tag(BTAG_WRITER *w, RTS_UI32 ulTag, RTS_UI16 usValue);

#ifdef __cplusplus
extern "C" {
#endif
/* Tag 7 from a device record; a null record writes the empty form (strings of count 0, numbers 0),
   for connections that offer no device information. */
RTS_RESULT EdgeGatewayWriteDeviceInfoTag(BTAG_WRITER *pWriter, const PlcDeviceInfo *pInfo);
#ifdef __cplusplus
}
#endif

/* Tag 2 of a found controller. */
RTS_RESULT EdgeWriteFoundPlcTag(BTAG_WRITER *w, const PlcScanResult *pScan);

/* Whether a subscriber gets this state: last and lastError are what was sent before
   (EDGE_PLC_NONE_SENT: nothing yet), error the handler's last connect error now. */
bool EdgeStateNeedsNotify(RTS_I32 state, RTS_UI16 usLast, RTS_UI16 usLastError, RTS_UI16 usError);
/* The state a notification carries: 4, 8 and 9 as they are, anything else 0. */
RTS_UI16 EdgeReportedState(RTS_I32 state);
/* Whether the state answers a pending connect request. */
bool EdgeStateAnswersConnect(RTS_I32 state, bool bConnectOnly, RTS_UI16 usError);
