#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "link/serial_link.h"

using namespace kv;

TEST(Crc16, KnownVectors)
{
    struct Row {
        const char* data;
        uint16_t crc;
    };
    const Row rows[] = {
        {"123456789", 0x4B37}, // CRC-16/MODBUS check value
        {"", 0xFFFF},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>(r.data), static_cast<int>(std::strlen(r.data))), r.crc)
            << r.data;
}

TEST(BuildFrame, ExampleFramesByteForByte)
{
    struct Row {
        uint8_t station, function;
        uint16_t reg, data;
        Frame wire;
    };
    const Row rows[] = {
        {1, FnReadRegisters, 0, 29, {0x01, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x85, 0xC3}},
        {0, FnReadParameter, 7, 1, {0x00, 0x32, 0x00, 0x07, 0x00, 0x01, 0x49, 0xDE}},
        {1, FnWriteRegister, 0, 0, {0x01, 0x06, 0x00, 0x00, 0x00, 0x00, 0x89, 0xCA}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(BuildFrame(r.station, r.function, r.reg, r.data), r.wire);
}

TEST(ReplyChecks, CrcLowByteFirstAndMinimumLength)
{
    struct Row {
        const char* what;
        std::vector<uint8_t> message;
        bool equalCrcBytes; // then the swapped order is the same reply
    };
    const std::vector<Row> rows = {
        {"parameter reply", {0x01, 0x32, 0x00, 0x07, 0x05, 0x03}, false},
        {"write echo", {0x01, 0x06, 0x00, 0x02, 0x00, 0x00}, false},
        {"one-word block", {0x01, 0x03, 0x02, 0x12, 0x34}, false},
        {"five bytes", {0x01, 0x03, 0x00}, false},
        {"CRC 0x2828", {0x01, 0x32, 0x00, 0x2D, 0x00, 0x6A}, true},
    };
    for (const Row& r : rows) {
        const uint16_t crc = Crc16(r.message.data(), static_cast<int>(r.message.size()));
        const uint8_t low = crc & 0xFF, high = crc >> 8;
        ASSERT_EQ(low == high, r.equalCrcBytes) << r.what;
        auto with = [&](uint8_t first, uint8_t second) {
            auto b = r.message;
            b.push_back(first);
            b.push_back(second);
            return ReplyCrcValid(b.data(), b.size());
        };
        EXPECT_TRUE(with(low, high)) << r.what;
        EXPECT_EQ(with(high, low), r.equalCrcBytes) << r.what; // high byte first
        EXPECT_FALSE(with(low ^ 0x01, high)) << r.what;
        EXPECT_FALSE(with(low, high ^ 0x80)) << r.what;
    }
    // Four bytes never pass, even with a matching CRC.
    std::vector<uint8_t> four{0x01, 0x03};
    const uint16_t c4 = Crc16(four.data(), 2);
    four.push_back(c4 & 0xFF);
    four.push_back(c4 >> 8);
    EXPECT_FALSE(ReplyCrcValid(four.data(), four.size()));
}

TEST(ReplyChecks, ParseWordsFromLengthAlone)
{
    RegisterBlock words{};
    const uint8_t reply[] = {0x01, 0x03, 0x99, 0x12, 0x34, 0xAB, 0xCD, 0xEE, 0x00, 0x00};
    EXPECT_EQ(ParseWords(reply, 9, words), 2); // (9 - 5) / 2, byte count field ignored
    EXPECT_EQ(words[0], 0x1234);
    EXPECT_EQ(words[1], 0xABCD);
    EXPECT_EQ(ParseWords(reply, 10, words), 2);
    EXPECT_EQ(ParseWords(reply, 5, words), 0);
}
