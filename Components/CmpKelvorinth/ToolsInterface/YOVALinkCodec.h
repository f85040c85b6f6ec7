// Encoding and decoding of the legacy link frames in the target's byte order; the only code that
// touches their raw bytes.
#pragma once

#include "wire/LegacyLinkFrames.h"

namespace yovalink {

/* Low byte of the unsigned sum of the header (checksum byte as 0) and the data. */
RTS_UI8 L2Checksum(const RTS_UI8 *pHeader, const RTS_UI8 *pData, RTS_UI64 length);
/* Writes the 8-byte block header, checksum included, in front of the data that follow it. */
void EncodeL2Block(RTS_UI8 *pOut, RTS_UI16 length, RTS_UI16 block, bool bLast, bool bBigEndian);
YOVAL2BlockHeader DecodeL2Block(const RTS_UI8 *pIn, bool bBigEndian);
void EncodeL2Control(RTS_UI8 *pOut, RTS_UI16 type, RTS_UI16 block, bool bBigEndian);
YOVAL2ControlFrame DecodeL2Control(const RTS_UI8 *pIn, bool bBigEndian);
void EncodeRoute(RTS_UI8 *pOut, const YOVAL2RouteHeader &h, bool bBigEndian);
YOVAL2RouteHeader DecodeRoute(const RTS_UI8 *pIn, bool bBigEndian);
void EncodeL4(RTS_UI8 *pOut, RTS_UI64 length, bool bBigEndian);
YOVAL4Header DecodeL4(const RTS_UI8 *pIn, bool bBigEndian);

} // namespace yovalink
