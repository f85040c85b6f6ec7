// WebSocket frame header bits and limits (RFC 6455): the first two header bytes, the extended
// length forms and the opcodes. Lengths are big-endian on the wire.
#pragma once

#include "RtsTypes.h"

#define WS_FRAME_FIN 0x80u
#define WS_FRAME_OPCODE_MASK 0x0Fu
#define WS_FRAME_MASKED 0x80u
#define WS_FRAME_LEN_MASK 0x7Fu
#define WS_FRAME_LEN_16 126u /* a 2-byte length follows */
#define WS_FRAME_LEN_64 127u /* an 8-byte length follows */
#define WS_FRAME_HEADER_MAX 14u /* 2 + 8 length bytes + 4 mask bytes */

#define WS_OPCODE_CONTINUATION 0u
#define WS_OPCODE_TEXT 1u
#define WS_OPCODE_BINARY 2u
#define WS_OPCODE_CLOSE 8u
#define WS_OPCODE_PING 9u
#define WS_OPCODE_PONG 10u

#define WS_ACCEPT_GUID "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
