// Byte layouts of the shared records that cross process boundaries or are handed to the system.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <cstring>

#include "wire/NodeAddress.h"
#include "RtcDate.h"
#include "wire/ServiceHeader.h"
#include "wire/SocketAddress.h"

// Equal size and offsets let a SOCKET_ADDRESS be copied byte for byte into a sockaddr_in, as a
// test below does; a mismatch stops the build. That test also reads the family back at run time.
static_assert(sizeof(SOCKET_ADDRESS) == sizeof(sockaddr_in));
static_assert(offsetof(SOCKET_ADDRESS, sin_port) == offsetof(sockaddr_in, sin_port));
static_assert(offsetof(SOCKET_ADDRESS, sin_addr) == offsetof(sockaddr_in, sin_addr));
static_assert(offsetof(SOCKET_ADDRESS, sin_zero) == offsetof(sockaddr_in, sin_zero));

TEST(RecordLayout, ServiceHeaderBytesInSenderOrder)
{
    SERVICE_HEADER h{SERVICE_HEADER_PROTOCOL_ID, SERVICE_HEADER_TAIL_SIZE, 0x0085, 0x0002, 0x11223344, 0x00000010, 0x0001, 0};
    // The low byte comes first, so 0x11223344 appears as 44 33 22 11. This holds on a
    // little-endian host, and padding between the fields would shift the bytes.
    const unsigned char expected[20] = {0x55, 0xCD, 0x10, 0x00, 0x85, 0x00, 0x02, 0x00, 0x44, 0x33,
                                        0x22, 0x11, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(&h, expected, sizeof(expected)), 0);
}

TEST(RecordLayout, SocketAddressIsTheSystemsIpv4Address)
{
    SOCKET_ADDRESS a{};
    a.sin_family = SOCKET_AF_INET;
    a.sin_port = htons(1210);
    a.sin_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in s;
    std::memcpy(&s, &a, sizeof(s));
    EXPECT_EQ(s.sin_family, AF_INET);
    EXPECT_EQ(ntohs(s.sin_port), 1210);
    EXPECT_EQ(ntohl(s.sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST(RecordLayout, DateAndAddressRecords)
{
    RTC_DATE d{2024, 3, 3, 7, 8, 9, 10, 7, 63};
    RTS_UI16 fields[9];
    // Copies nine 16-bit values in declaration order, so a wider, moved or padded field would put
    // a wrong number at index 6 or 8.
    std::memcpy(fields, &d, sizeof(fields));
    EXPECT_EQ(fields[0], 2024);
    EXPECT_EQ(fields[6], 10);
    EXPECT_EQ(fields[8], 63);
    NODE_ADDRESS n{};
    EXPECT_EQ(sizeof(n.address) / sizeof(n.address[0]), (size_t)MAX_NODEADDR_LEN);
}
