// The name-service manager's byte work: request checks by the client's version (a table of good
// and malformed data), the layout choice per subcommand and version, and node records of the
// three layouts against their size formulas and field offsets.
#include "GatewayNameService.h"
#include "../support/RouterRuntime.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

using rtstest::Bytes;
using rtstest::Hex;

namespace {

constexpr RTS_UI32 V05 = GW_VERSION_0_5, V10 = GW_VERSION_1_0, V20 = GW_VERSION_2_0;

// Writes each UTF-16 unit low byte first, so Units(u"p") gives 70 00 00 00. With terminate false
// the zero unit is left out, which builds the unterminated names.
Bytes Units(const std::u16string &s, bool terminate = true)
{
    Bytes b;
    for (char16_t c : s)
        b.insert(b.end(), {static_cast<RTS_UI8>(c), static_cast<RTS_UI8>(c >> 8)});
    if (terminate)
        b.insert(b.end(), {0, 0});
    return b;
}

Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(GatewayNodeRecords, RequestChecksByVersion)
{
    // The flags byte 07 comes first and the timeout stands at offset 4: E8 03 00 00 is 1000. With
    // the 8 bytes of the terminated name the request has 16 bytes.
    const Bytes name20 = Cat(Hex("00 07 00 00 E8 03 00 00"), Units(u"plc"));
    Bytes address40(40, 0);
    address40[0] = 2;
    // Keeps the accepted size of 40 bytes and changes just the word count, so the refusal comes
    // from the count.
    Bytes address16 = address40;
    address16[0] = 16;
    // Sizes depend on the version: subcommand 3 takes 40 bytes at 2.0, while 34 are enough at 1.0.
    // A name is judged by where its zero stands: "p" and "c" with a terminator each do end in a
    // zero unit, but the first zero comes before the data ends. For subcommand 5 a third byte of
    // 01 is refused at 2.0 and accepted at 1.0.
    struct Case {
        RTS_UI16 sub;
        RTS_UI32 version;
        Bytes data;
        RTS_RESULT expected;
    } cases[] = {
        {1, V20, Bytes(8, 0), ERR_OK},
        {1, V20, Bytes(7, 0), ERR_NS_MALFORMED},
        {1, V10, Bytes(1, 0), ERR_OK},
        {1, V05, {}, ERR_NS_MALFORMED},
        {2, V20, name20, ERR_OK},
        {2, V20, Cat(name20, {0}), ERR_NS_MALFORMED},                          /* odd size */
        {2, V20, Cat(Hex("00 00 00 00 00 00 00 00"), Units(u"plc", false)), ERR_NS_MALFORMED}, /* no final 0 */
        {2, V20, Cat(Hex("00 00 00 00 00 00 00 00"), Cat(Units(u"p"), Units(u"c"))), ERR_NS_MALFORMED}, /* shorter than its size */
        {2, V10, Cat(Hex("00 00"), Units(u"plc")), ERR_OK},
        {2, V10, Hex("00 00 41 00"), ERR_NS_MALFORMED},
        {3, V20, address40, ERR_OK},
        {3, V20, address16, ERR_NS_MALFORMED},                                 /* 16 words */
        {3, V20, Bytes(address40.begin(), address40.begin() + 36), ERR_NS_MALFORMED},
        {3, V10, Bytes(address40.begin(), address40.begin() + 34), ERR_OK},
        {5, V20, Hex("01 00 00 30 06 BC 7F 00 00 01 00 00 00 00 00 00"), ERR_OK},
        {5, V20, Hex("01 00 00 41 06 BC 7F 00 00 01 00 00 00 00 00 00"), ERR_NS_MALFORMED}, /* 65 bits */
        {5, V20, Hex("01 00 01 30 06 BC 7F 00 00 01 00 00 00 00 00 00"), ERR_NS_MALFORMED},
        {5, V10, Hex("01 00 01 30 06 BC 7F 00 00 01 00 00"), ERR_OK},
        {6, V20, Bytes(8, 0), ERR_OK},
        {6, V20, Bytes(9, 0), ERR_NS_MALFORMED},
        {4, V20, Bytes(8, 0), ERR_GW_UNKNOWN_COMMAND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.sub) + " v" + std::to_string(c.version) + " " + rtstest::ToHex(c.data));
        GW_NS_REQUEST r;
        EXPECT_EQ(GwParseResolveRequest(c.sub, c.version, c.data.data(), static_cast<RTS_UI32>(c.data.size()), &r), c.expected);
    }
    // The table compares results only, so the parsed fields are looked at here. r starts without a
    // value, hence ASSERT: the fields mean nothing after a failed parse.
    GW_NS_REQUEST r;
    ASSERT_EQ(GwParseResolveRequest(2, V20, name20.data(), static_cast<RTS_UI32>(name20.size()), &r), ERR_OK);
    EXPECT_EQ(r.byFlags, 7);
    EXPECT_EQ(r.ulTimeout, 1000u);
    EXPECT_EQ(r.wszName[0], 'p');
    EXPECT_EQ(r.wszName[3], 0);
    // 0x30 is 48 bits and is stored as 48 / 8 = 6 bytes. The flags are the second byte, and 10 27
    // 00 00 at offset 12 is 10000.
    const Bytes blk = Hex("01 02 00 30 06 BC 7F 00 00 01 00 00 10 27 00 00");
    ASSERT_EQ(GwParseResolveRequest(5, V20, blk.data(), 16, &r), ERR_OK);
    EXPECT_EQ(r.link.nLength, 6u);
    EXPECT_EQ(r.byFlags, 2);
    EXPECT_EQ(r.ulTimeout, 10000u);
}

TEST(GatewayNodeRecords, LongNamesAreCutAt255)
{
    // Too long a name is no error: units 0 to 254 are kept and index 255 takes the terminator.
    std::u16string longName(300, u'n');
    const Bytes data = Cat(Bytes(8, 0), Units(longName));
    GW_NS_REQUEST r;
    ASSERT_EQ(GwParseResolveRequest(2, V20, data.data(), static_cast<RTS_UI32>(data.size()), &r), ERR_OK);
    EXPECT_EQ(r.wszName[254], u'n');
    EXPECT_EQ(r.wszName[255], 0);
}

TEST(GatewayNodeRecords, LayoutsPerSubcommandAndVersion)
{
    EXPECT_EQ(GwNodeLayout(1, V10), GW_NODE_LAYOUT_1_0);
    EXPECT_EQ(GwNodeLayout(1, V05), GW_NODE_LAYOUT_0_5);
    EXPECT_EQ(GwNodeLayout(2, V10), GW_NODE_LAYOUT_0_5);
    EXPECT_EQ(GwNodeLayout(3, V05), GW_NODE_LAYOUT_1_0);
    EXPECT_EQ(GwNodeLayout(5, V10), GW_NODE_LAYOUT_1_0);
    for (RTS_UI16 sub : {1, 2, 3, 5})
        EXPECT_EQ(GwNodeLayout(sub, GwVersionWord(2, 1)), GW_NODE_LAYOUT_2_0);
}

TEST(GatewayNodeRecords, RecordsOfTheThreeLayouts)
{
    /* Node information: parent 1 word, names "ab", "dev", "v", serial "S1", 2 extra bytes. */
    NS_NODE_INFO head = {};
    head.usValueA = 0x1234;
    head.byValueB = 0x56;
    head.usParentCount = 1;
    head.usNodeNameLength = 2;
    head.usDeviceNameLength = 3;
    head.usVendorNameLength = 1;
    head.ulValueD = 0x1111;
    head.ulValueC = 0x2222;
    head.ulValueE = 0x3333;
    head.ulValueF = 0x4444;
    head.bySerialLength = 2;
    head.byExtraCount = 2;
    head.byValueG = 0x77;
    // The variable parts must follow the structure without a gap, in the order parent words,
    // names, serial number, extra bytes. The lengths in head count no terminators, though the
    // terminators are present in the bytes.
    Bytes info(reinterpret_cast<RTS_UI8 *>(&head), reinterpret_cast<RTS_UI8 *>(&head) + sizeof(head));
    info = Cat(info, Hex("AB CD"));
    info = Cat(info, Cat(Units(u"ab"), Cat(Units(u"dev"), Units(u"v"))));
    info = Cat(info, Hex("53 31 00 EE FF"));
    // Points into info, so info must not grow or change from here on.
    const auto *pInfo = reinterpret_cast<const NS_NODE_INFO *>(info.data());
    NODE_ADDRESS node = {2, {0x0102, 0x0304}};

    // The fixed numbers 88 and 102 already hold the terminators, so just the characters are added:
    // 88 + 2 * (2 + 3) = 98 and 102 + 2 * (2 + 3 + 1) = 114. For 2.0 the 9 units include three
    // terminators, and the serial number adds 2 + 1 bytes: 139 in all.
    struct Case {
        GW_NODE_LAYOUT layout;
        RTS_UI32 size;
    } cases[] = {{GW_NODE_LAYOUT_0_5, 88 + 2 * 5}, {GW_NODE_LAYOUT_1_0, 102 + 2 * 6}, {GW_NODE_LAYOUT_2_0, 116 + 2 * 9 + 2 + 1 + 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.layout));
        ASSERT_EQ(GwNodeRecordSize(c.layout, pInfo), c.size);
        // Four bytes more than the record, for the record count in front of it. The 0xAA filling
        // exposes bytes that the writer leaves out, such as the unused address word at offset 14.
        Bytes out(c.size + 4, 0xAA);
        EXPECT_EQ(GwWriteResolveReply(c.layout, &node, pInfo, 0x0400, 2, out.data()), c.size + 4);
        const RTS_UI8 *r = out.data() + 4;
        EXPECT_EQ(LeGet32(out.data()), 1u);
        EXPECT_EQ(LeGet32(r), c.size);
        EXPECT_EQ(LeGet32(r + 4), 0x1234u);
        EXPECT_EQ(LeGet16(r + 8), 2);
        EXPECT_EQ(LeGet16(r + 10), 0x0102);
        EXPECT_EQ(LeGet16(r + 12), 0x0304);
        EXPECT_EQ(LeGet16(r + 14), 0);
        EXPECT_EQ(LeGet16(r + 40), 1);
        EXPECT_EQ(LeGet16(r + 42), 0xCDAB);
        if (c.layout == GW_NODE_LAYOUT_0_5) {
            // This layout has no type field before the id, so 0x2222 stands at 72 here and at 76
            // in the later layouts.
            EXPECT_EQ(LeGet32(r + 72), 0x2222u);
            EXPECT_EQ(Bytes(r + 84, r + 84 + 14), Cat(Units(u"ab"), Units(u"dev")));
            continue;
        }
        EXPECT_EQ(LeGet32(r + 72), 0x1111u);
        EXPECT_EQ(LeGet32(r + 76), 0x2222u);
        EXPECT_EQ(LeGet32(r + 80), 0x3333u);
        EXPECT_EQ(LeGet32(r + 92), 1u);
        if (c.layout == GW_NODE_LAYOUT_1_0) {
            EXPECT_EQ(Bytes(r + 96, r + c.size), Cat(Units(u"ab"), Cat(Units(u"dev"), Units(u"v"))));
            continue;
        }
        EXPECT_EQ(LeGet32(r + 96), 2u);
        EXPECT_EQ(LeGet32(r + 100), 2u);
        EXPECT_EQ(LeGet32(r + 104), 0x4444u);
        EXPECT_EQ(r[108], 0x56);
        EXPECT_EQ(LeGet16(r + 110), 0x77);
        EXPECT_EQ(LeGet16(r + 112), 2);
        EXPECT_EQ(LeGet16(r + 114), 0x0400);
        EXPECT_EQ(Bytes(r + 116, r + c.size), Cat(Cat(Units(u"ab"), Cat(Units(u"dev"), Units(u"v"))), Hex("53 31 00 EE FF")));
    }
}

} // namespace
