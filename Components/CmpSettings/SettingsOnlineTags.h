// Tag ids of the settings online service (service group 6), requests and replies of services 1 to
// 7; SettingsOnlineService.cpp encodes and decodes them.
#pragma once

#include "RtsTypes.h"

namespace settgsrv {

/* Request and reply tags */
constexpr RTS_UI32 kTagParams = 0x81;
constexpr RTS_UI32 kTagComponent = 0x10;
constexpr RTS_UI32 kTagKey = 0x11;
constexpr RTS_UI32 kTagInt = 0x12;
constexpr RTS_UI32 kTagString = 0x13;
constexpr RTS_UI32 kTagFilter = 0x20; /* also the category of service 7 */
constexpr RTS_UI32 kTagDescription = 0x21;
constexpr RTS_UI32 kTagKind = 0x22;
constexpr RTS_UI32 kTagCurrentChoice = 0x23;
constexpr RTS_UI32 kTagNumChoices = 0x24;
constexpr RTS_UI32 kTagChoiceNumber = 0x31; /* also the value type of an editable setting */
constexpr RTS_UI32 kTagChoiceName = 0x32;
constexpr RTS_UI32 kTagChoiceDescription = 0x33;
constexpr RTS_UI32 kTagValue1 = 0x40;
constexpr RTS_UI32 kTagValue2 = 0x41;
constexpr RTS_UI32 kTagString1 = 0x42;
constexpr RTS_UI32 kTagString2 = 0x43;
constexpr RTS_UI32 kTagSetting = 0x86;
constexpr RTS_UI32 kTagIdentity = 0x87;
constexpr RTS_UI32 kTagSelectable = 0x88;
constexpr RTS_UI32 kTagChoice = 0x89;
constexpr RTS_UI32 kTagEditable = 0x8A;
constexpr RTS_UI32 kTagResult = 0x01;
constexpr RTS_UI32 kTagOverflow = 0x14;
constexpr RTS_UI32 kTagListResult = 0x15;

} // namespace settgsrv
