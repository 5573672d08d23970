/*
 * Checks the byte-level rules of the serial link by calling its functions directly, with no port
 * opened and no state passed from one test to the next. The tests follow a message's path:
 * checksum, request frame, acceptance of a reply by its CRC and length, and extraction of its
 * words. The rest covers the quick link, which must work out from the bytes so far how long a
 * reply will be, whether it answers the request, and how long to wait. All tests but the word
 * extraction loop over a table of rows.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "link/serial_link.h"
#include "tests/scripted_device.h"

using namespace kv;
using kv::test::WithCrc;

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
    // strlen leaves out the terminating zero, so the first row's CRC covers exactly the nine
    // digits.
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
    // Register and data travel high byte first, the CRC low byte first: 29 is sent as 00 1D.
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
    // The "five bytes" row is 3 message bytes plus 2 of CRC, the shortest reply that passes; the
    // four-byte case at the end is just below that limit.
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
        // Confirms the row's flag against the computed CRC. With 0x2828 both bytes are 0x28, so
        // swapping them changes nothing and the swapped reply must pass too.
        ASSERT_EQ(low == high, r.equalCrcBytes) << r.what;
        auto with = [&](uint8_t first, uint8_t second) {
            // Works on a copy, so each call appends its two CRC bytes to the bare message.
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
    const std::vector<uint8_t> four = WithCrc({0x01, 0x03});
    EXPECT_FALSE(ReplyCrcValid(four.data(), four.size()));
}

TEST(ReplyChecks, ParseWordsFromLengthAlone)
{
    RegisterBlock words{};
    // The count field says 0x99, or 153 bytes, which disagrees with every length passed below, so
    // a parser that relied on it would fail here.
    const uint8_t reply[] = {0x01, 0x03, 0x99, 0x12, 0x34, 0xAB, 0xCD, 0xEE, 0x00, 0x00};
    EXPECT_EQ(ParseWords(reply, 9, words), 2); // (9 - 5) / 2, byte count field ignored
    EXPECT_EQ(words[0], 0x1234);
    EXPECT_EQ(words[1], 0xABCD);
    // (10 - 5) / 2 rounds down to 2: an odd byte left over makes no word.
    EXPECT_EQ(ParseWords(reply, 10, words), 2);
    EXPECT_EQ(ParseWords(reply, 5, words), 0);
}

TEST(ReplyChecks, QuickLinkKnowsWhenAReplyIsWhole)
{
    std::vector<uint8_t> shortBlock{0x01, 0x03, 4, 0x12, 0x34, 0x56, 0x78};
    std::vector<uint8_t> badShort = WithCrc(shortBlock);
    // Keeps the length at 9 but breaks the CRC, so only the checksum can tell this reply from the
    // whole one.
    badShort.back() ^= 0xFF;
    struct Row {
        const char* what;
        std::vector<uint8_t> received;
        uint8_t function, count;
        // Total bytes to wait for, judging by those received. A block takes 3 + data + 2: 29 words
        // asked give 3 + 58 + 2 = 63, and a count of 4 gives 9. A count above the request, or a
        // short block with a wrong CRC, leaves it at 63.
        size_t length;
    };
    const Row rows[] = {
        {"one byte", {0x01}, 0x03, 29, 2},
        {"exception", {0x01, 0x83}, 0x03, 29, 5},
        {"another function's exception", {0x01, 0xB2}, 0x03, 29, 3},
        {"write register", {0x01, 0x06}, 0x06, 0, 8},
        {"write parameter", {0x01, 0x31}, 0x31, 0, 8},
        {"read parameter", {0x01, 0x32}, 0x32, 1, 8},
        {"block, no count yet", {0x01, 0x30}, 0x30, 15, 3},
        {"block as asked", {0x01, 0x03, 58}, 0x03, 29, 63},
        {"block counting more than asked", {0x01, 0x03, 60}, 0x03, 29, 63},
        {"block counting fewer, still coming", {0x01, 0x03, 4, 0x12}, 0x03, 29, 9},
        {"block counting fewer, whole", WithCrc(shortBlock), 0x03, 29, 9},
        {"block counting fewer, CRC wrong", badShort, 0x03, 29, 63},
    };
    for (const Row& r : rows)
        EXPECT_EQ(QuickReplyLength(r.received.data(), r.received.size(), r.function, r.count), r.length) << r.what;
}

TEST(ReplyChecks, QuickLinkTakesOnlyTheAnswerToItsRequest)
{
    struct Row {
        std::vector<uint8_t> reply;
        uint8_t station, function;
        bool answers;
        // -1 matches no address byte, so rows without a new address get no second accepted
        // station.
        int newStation = -1;
    };
    // An exception carries the function code plus 0x80, so 0xB2 answers 0x32 but 0xB1 does not.
    // Station 0 accepts a reply from any address, yet the function must still match.
    const Row rows[] = {
        {{0x07, 0x32}, 7, 0x32, true},  {{0x07, 0xB2}, 7, 0x32, true}, {{0x07, 0x31}, 7, 0x32, false},
        {{0x07, 0xB1}, 7, 0x32, false}, {{0x08, 0x32}, 7, 0x32, false}, {{0x08, 0x32}, 0, 0x32, true},
        {{0x08, 0x03}, 0, 0x32, false}, {{0x07}, 7, 0x32, false},
        // the write of a new station address, answered from the old or the new address
        {{0x07, 0x31}, 7, 0x31, true, 9}, {{0x09, 0x31}, 7, 0x31, true, 9}, {{0x08, 0x31}, 7, 0x31, false, 9},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ReplyAnswersRequest(r.reply.data(), r.reply.size(), r.station, r.function, r.newStation), r.answers)
            << int(r.reply[0]) << " " << int(r.station);
}

TEST(ReplyChecks, QuickLinkTimingFollowsTheCharacterLength)
{
    struct Row {
        LineSettings line;
        int silentMs;
        int64_t quietUs;
    };
    // The silent times fit 12.5 character times rounded up, plus 50 ms: at 9600 bit/s that is
    // 13.02, so 14. Odd parity with one stop bit and no parity with two both make 11 bits, hence
    // equal figures.
    const Row rows[] = {
        {{9600, Parity::None, 1}, 14 + 50, 3646},    // 10 bits a character
        {{300, Parity::Odd, 1}, 459 + 50, 128333},   // 11 bits
        {{300, Parity::None, 2}, 459 + 50, 128333},
        {{19200, Parity::None, 1}, 7 + 50, 1823},
        // Above 19200 bit/s a frame ends after 1.75 ms of quiet at the least.
        {{38400, Parity::None, 1}, 4 + 50, 1750},
        {{115200, Parity::None, 1}, 2 + 50, 1750},
    };
    for (const Row& r : rows) {
        const QuickTiming t = QuickTimingFor(r.line);
        EXPECT_EQ(t.silentMs, r.silentMs) << r.line.baudRate;
        // Quiet is 3.5 characters to the nearest microsecond: 35 bits at 9600 bit/s take 3645.83,
        // so 3646.
        EXPECT_EQ(t.quiet.count(), r.quietUs) << r.line.baudRate;
    }
}
