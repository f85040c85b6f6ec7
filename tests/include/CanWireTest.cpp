// The CAN codecs of the wire headers: frame records, SDO frames and the block driver's notification
// frames, each with the result it gives for every way the bytes can be wrong.
#include "wire/CanFrame.h"
#include "wire/SdoFrames.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Builds the raw bytes of one record by filling a CanWireFrame and copying its memory, so the
// fields keep the host's layout. The length is taken as given and not from the data, which lets a
// row claim 15 with no data. Missing data bytes stay zero, and data after the eighth is dropped.
std::vector<uint8_t> Record(uint32_t id, uint8_t len, std::vector<uint8_t> data = {})
{
    CanWireFrame w{};
    w.ulId = id;
    w.byLength = len;
    for (size_t k = 0; k < data.size() && k < 8; k++)
        w.abyData[k] = data[k];
    std::vector<uint8_t> v(sizeof(w));
    memcpy(v.data(), &w, sizeof(w));
    return v;
}

TEST(CanWire, FrameRecordsDecodeWithNamedFieldsAndResults)
{
    // The fields after result count just for rows that decode; in the refused rows they are
    // placeholders. The id is expected without its flag bits, and a standard id is masked: 0xFFFF
    // & 0x7FF gives 0x7FF. The rows of 15 and 17 bytes lie one below and one above the record
    // size.
    struct Case {
        std::vector<uint8_t> bytes;
        CanFrameResult result;
        uint32_t id;
        bool ext, rtr, err;
        uint8_t len;
    } cases[] = {
        {Record(0x123, 3, {1, 2, 3}), CANFRAME_OK, 0x123, false, false, false, 3},
        {Record(0x1ABCDEF | CANFRAME_EFF_FLAG, 8), CANFRAME_OK, 0x1ABCDEF, true, false, false, 8},
        {Record(0x7F | CANFRAME_RTR_FLAG, 0), CANFRAME_OK, 0x7F, false, true, false, 0},
        {Record(0xFFFF, 2), CANFRAME_OK, 0x7FF, false, false, false, 2}, /* standard: 11 bits only */
        {Record(CANFRAME_ERR_FLAG | CANERR_RESTARTED, 8), CANFRAME_OK, CANERR_RESTARTED, false, false, true, 8},
        {Record(0x10, 15), CANFRAME_OK, 0x10, false, false, false, 8}, /* a length code above 8: 8 bytes */
        {std::vector<uint8_t>(15), CANFRAME_TRUNCATED, 0, false, false, false, 0},
        {std::vector<uint8_t>(17), CANFRAME_OVERSIZED, 0, false, false, false, 0},
        {{}, CANFRAME_TRUNCATED, 0, false, false, false, 0},
    };
    for (const Case &c : cases) {
        CanFrameFields f;
        // No row expects this id, so a decoder that wrote the output before it checked the size
        // would show up.
        f.ulId = 0xDEAD;
        ASSERT_EQ(c.result, CanFrameDecode(c.bytes.data(), c.bytes.size(), &f));
        if (c.result != CANFRAME_OK) {
            EXPECT_EQ(0xDEADu, f.ulId); /* untouched */
            continue;
        }
        EXPECT_EQ(c.id, f.ulId);
        EXPECT_EQ(c.ext, f.bExtended);
        EXPECT_EQ(c.rtr, f.bRemote);
        EXPECT_EQ(c.err, f.bError);
        EXPECT_EQ(c.len, f.byLength);
        if (!c.err) { /* a data or remote frame encodes back to the same record, length capped */
            uint8_t out[CANFRAME_SIZE];
            CanFrameEncode(f, out);
            CanFrameFields g;
            ASSERT_EQ(CANFRAME_OK, CanFrameDecode(out, sizeof(out), &g));
            EXPECT_EQ(f.ulId, g.ulId);
            // For the row with length code 15 both sides are 8 here, because the cap was applied
            // in the first decode and the encoder gets the capped value.
            EXPECT_EQ(f.byLength, g.byLength);
            // Bytes behind the length are not compared, so the codec is free to drop them.
            EXPECT_EQ(0, memcmp(f.abyData, g.abyData, f.byLength));
        }
    }
    CanFrameFields f;
    // Two class bits are set at once and must both come back, without the error flag itself. Data
    // bytes 1 to 4 hold different values, so a field read from a neighbouring byte fails; byte 0
    // is not checked.
    const std::vector<uint8_t> e = Record(CANFRAME_ERR_FLAG | CANERR_CONTROLLER | CANERR_PROTOCOL, 8, {9, CANERR_CTRL_ACTIVE, 2, 3, 0x45});
    ASSERT_EQ(CANFRAME_OK, CanFrameDecode(e.data(), e.size(), &f));
    const CanErrorFields d = CanErrorDecode(f);
    EXPECT_EQ(CANERR_CONTROLLER | CANERR_PROTOCOL, d.ulClass);
    EXPECT_EQ(CANERR_CTRL_ACTIVE, d.byController);
    EXPECT_EQ(2, d.byProtocolType);
    EXPECT_EQ(3, d.byProtocolLocation);
    EXPECT_EQ(0x45, d.byTransceiver);
}

TEST(CanWire, SdoFramesOnlyWholeAndFieldsByName)
{
    // The same bytes serve several views of a frame. Bytes 1 and 2 are the sequence 5 and the
    // block size 9, and read together, low byte first, the CRC 0x0905. Byte 3 is the subindex, and
    // bytes 4 to 7 give 0x12345678. The ninth byte is there for the call with length 9.
    const RTS_UI8 bytes[9] = {0xA2, 5, 9, 0x34, 0x78, 0x56, 0x34, 0x12, 0};
    SdoFrame f;
    EXPECT_EQ(SDO_FRAME_SHORT, SdoFrameDecode(bytes, 7, &f));
    EXPECT_EQ(SDO_FRAME_LONG, SdoFrameDecode(bytes, 9, &f));
    EXPECT_EQ(0, f.Command()); /* untouched */
    ASSERT_EQ(SDO_FRAME_OK, SdoFrameDecode(bytes, 8, &f));
    EXPECT_EQ(0xA2, f.Command());
    EXPECT_EQ(5, f.AckSequence());
    EXPECT_EQ(9, f.AckBlockSize());
    EXPECT_EQ(0x905, f.Crc());
    EXPECT_EQ(0x12345678u, f.Value());
    EXPECT_EQ(0x34, f.SubIndex());
    const RTS_UI8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    RTS_UI8 out[8];
    SdoFrame::Segment(0x10, data, 9).Encode(out); /* at most 7 data bytes */
    EXPECT_EQ((std::vector<RTS_UI8>{0x10, 1, 2, 3, 4, 5, 6, 7}), std::vector<RTS_UI8>(out, out + 8));
    // The index goes out low byte first, 0x1F50 as 0x50, 0x1F, then the subindex and the two data
    // bytes; the unused tail must be zero.
    SdoFrame::Expedited(0x2B, 0x1F50, 1, data, 2).Encode(out);
    EXPECT_EQ((std::vector<RTS_UI8>{0x2B, 0x50, 0x1F, 1, 1, 2, 0, 0}), std::vector<RTS_UI8>(out, out + 8));
    SdoFrame::BlockUploadInitiate(0xA4, 0x1F50, 1, 127, 21).Encode(out);
    EXPECT_EQ((std::vector<RTS_UI8>{0xA4, 0x50, 0x1F, 1, 127, 21, 0, 0}), std::vector<RTS_UI8>(out, out + 8));
}

TEST(CanWire, NotificationFramesDecodeOrNameWhatIsWrong)
{
    // The node is the identifier less 0x80, so 0x85 is node 5 and 0xFF node 127, while 0x80 would
    // be node 0 and is refused. With the 'Z', '4' ending, byte 3 decides: zero is a presence,
    // another value a datagram for that node. Without the ending the frame is permanent, but then
    // byte 3 has to be zero, as the row with 3 shows.
    struct Case {
        RTS_UI32 id;
        std::vector<RTS_UI8> bytes;
        CanClientFrameResult result;
        CanClientNotifyKind kind;
        RTS_UI8 node, forNode;
    } cases[] = {
        {0x85, {0xFF, 0, 0, 0, 0, 0, 'Z', '4'}, CANCLIENT_FRAME_OK, CANCLIENT_NOTIFY_PRESENCE, 5, 0},
        {0xFF, {0xFF, 0, 0, 255, 0, 0, 'Z', '4'}, CANCLIENT_FRAME_OK, CANCLIENT_NOTIFY_DATAGRAM, 127, 255},
        {0x81, {0xFF, 0, 0, 9, 0, 0, 'Z', '4'}, CANCLIENT_FRAME_OK, CANCLIENT_NOTIFY_DATAGRAM, 1, 9},
        {0x90, {0xFF, 0, 0, 0, 0, 0, 0, 0}, CANCLIENT_FRAME_OK, CANCLIENT_NOTIFY_PERMANENT, 0x10, 0},
        {0x80, {0xFF, 0, 0, 0, 0, 0, 'Z', '4'}, CANCLIENT_FRAME_IDENTIFIER, CANCLIENT_NOTIFY_INVALID, 0, 0},
        {0x100, {0xFF, 0, 0, 0, 0, 0, 'Z', '4'}, CANCLIENT_FRAME_IDENTIFIER, CANCLIENT_NOTIFY_INVALID, 0, 0},
        {0x85, {0xFF, 0, 0, 0, 0, 0, 'Z'}, CANCLIENT_FRAME_LENGTH, CANCLIENT_NOTIFY_INVALID, 0, 0},
        {0x85, {0xFE, 0, 0, 0, 0, 0, 'Z', '4'}, CANCLIENT_FRAME_CONTENT, CANCLIENT_NOTIFY_INVALID, 0, 0},
        {0x85, {0xFF, 0, 0, 3, 0, 0, 0, 0}, CANCLIENT_FRAME_CONTENT, CANCLIENT_NOTIFY_INVALID, 0, 0},
        {0x85, {0xFF, 0, 0, 0, 0, 0, 'Z', '5'}, CANCLIENT_FRAME_CONTENT, CANCLIENT_NOTIFY_INVALID, 0, 0},
    };
    for (const Case &c : cases) {
        CanClientNotify n;
        EXPECT_EQ(c.result, CanClientDecodeNotify(c.id, c.bytes.data(), static_cast<RTS_UI32>(c.bytes.size()), &n)) << c.id;
        // Checked for refused frames too: they must leave the invalid kind and zero nodes, whereas
        // a refused CanFrameDecode leaves its output alone.
        EXPECT_EQ(c.kind, n.kind);
        EXPECT_EQ(c.node, n.byNode);
        EXPECT_EQ(c.forNode, n.byFor);
    }
    // The limit itself is allowed: 512 of 512 passes and 513 does not.
    EXPECT_EQ(CANCLIENT_DATAGRAM_EMPTY, CanClientCheckDatagram(0, 512));
    EXPECT_EQ(CANCLIENT_DATAGRAM_OK, CanClientCheckDatagram(512, 512));
    EXPECT_EQ(CANCLIENT_DATAGRAM_TOO_LONG, CanClientCheckDatagram(513, 512));
}

} // namespace
