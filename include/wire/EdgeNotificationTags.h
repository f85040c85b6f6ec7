// Tag ids of the controller notifications in a cloud packet body, and the alignment word of their
// u16 tags.
#pragma once

/* Notification tags */
#define EDGE_TAG_FOUND_PLC 2u
#define EDGE_TAG_APP_NAME 11u
#define EDGE_TAG_APP_FIRST 12u
#define EDGE_TAG_APP_TEXT 13u /* 13..17 */
#define EDGE_TAG_APP_CODE_GUID 18u
#define EDGE_TAG_APP_DATA_GUID 19u
#define EDGE_TAG_APP_STATE 20u
#define EDGE_TAG_APP_GONE 21u
#define EDGE_TAG_APP_COUNT 22u

/* Alignment word of the u16 tags: content on 4, starting 2 bytes in */
#define EDGE_ALIGN_U16 0x20004u
