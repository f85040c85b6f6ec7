// Tag ids of the logger's online service (service group 5), requests and replies of services 1 to 3;
// LogOnlineService.cpp encodes and decodes them.
#pragma once

#include "RtsTypes.h"

namespace logsrv {

/* Content of the entry tag 0x82 and the request tags of service 1. */
constexpr RTS_UI32 kTagEntry = 0x82;
constexpr RTS_UI32 kTagIndex = 1;
constexpr RTS_UI32 kTagTsRtc = 2;
constexpr RTS_UI32 kTagIds = 3;
constexpr RTS_UI32 kTagText = 4;
constexpr RTS_UI32 kTagTsMs = 6;
constexpr RTS_UI32 kTagTsUs = 7;
constexpr RTS_UI32 kTagTsNs = 8;
constexpr RTS_UI32 kTagTsRtcHighRes = 9;
/* Request of service 1 */
constexpr RTS_UI32 kReqLoggerName = 1;
constexpr RTS_UI32 kReqIndex = 2;
constexpr RTS_UI32 kReqTimestamp = 3;
constexpr RTS_UI32 kReqMaxEntries = 4;
/* Service 2 */
constexpr RTS_UI32 kTagComponent = 5;
/* Service 3 */
constexpr RTS_UI32 kTagLoggerName = 1;
constexpr RTS_UI32 kReqStartLogger = 2;
/* Error tag of all services */
constexpr RTS_UI32 kTagError = 1;

} // namespace logsrv
