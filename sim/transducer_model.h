#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "link/serial_device.h"

namespace kv::sim {

// What the transducer sees of the line. A pseudo-terminal does not carry the parity,
// so the program serving one says it does not know it.
struct Wire {
    LineSettings settings;
    bool parityKnown = true;
};

enum class Fault {
    None,
    Silent,       // no reply; the request is not carried out
    BadCrc,       // reply with its last CRC byte flipped
    Exception,    // function | 0x80, code 4; the request is not carried out
    ShortReply,   // one word fewer than asked (8-byte replies lose their last byte)
    TrailingByte, // one extra byte (trailingByte) after a correct reply
    SplitPause,   // the reply in two parts with a pause between
    LateReply,    // the reply only after the tool's read time-out
    OtherStation, // the reply carries another station address (CRC correct)
};

struct Reply {
    std::vector<uint8_t> bytes;
    size_t splitAt = 0;  // with pauseMs: bytes [0, splitAt) first
    int pauseMs = 0;
    int delayMs = 0;     // before the first byte
};

// Why a request got no answer.
enum class Unanswered {
    No,               // it was answered
    WrongLineSetting, // heard at another line setting than the transducer's own
    OtherStation,     // addressed to another station
    BadCrc,           // eight bytes or more that hold no frame with a valid CRC
    PartialFrame,     // fewer than eight bytes before the line went quiet
    Fault,            // the silent fault
};

// One request heard (or bytes thrown away) and what came of it.
struct Heard {
    std::vector<uint8_t> bytes;
    std::optional<Reply> reply;
    Unanswered why = Unanswered::No;
    LineSettings own; // the transducer's line setting when it heard them
};

// The time of one character (CharacterBits) at the line's rate.
std::chrono::nanoseconds CharacterTime(const LineSettings& s);
// The silence that ends a frame: 3.5 characters, and 1.75 ms above 19200 bit/s.
std::chrono::nanoseconds FrameGap(const LineSettings& s);

// Per-unit measurement set: 10000 is one rated base.
struct Measurements {
    double voltage = 1.0;     // per phase, of Un
    double current = 0.5;     // per phase, of In
    double powerFactor = 0.5; // lagging
};

// The KV3370-5 on the other end of the line, as far as the tool can tell.
class TransducerModel {
public:
    TransducerModel();

    // Bytes as they come off the wire, and what came of the requests they complete
    // (and of bytes that form none).
    std::vector<Heard> hear(const Wire& wire, const uint8_t* data, size_t size);
    // The line has been quiet for a frame gap: a frame not yet complete is dropped.
    std::optional<Heard> lineQuiet();
    bool partialFrame() const { return !pending_.empty() || !dropped_.empty(); }
    // One 8-byte request frame.
    Heard hearFrame(const Wire& wire, const uint8_t* frame);

    // The replies alone.
    std::vector<Reply> feed(const Wire& wire, const uint8_t* data, size_t size);
    std::optional<Reply> handleFrame(const Wire& wire, const uint8_t* frame);

    // Line setting and station address follow parameters 7 and 45.
    LineSettings lineSettings() const;
    uint8_t station() const { return static_cast<uint8_t>(params_[45] & 0xFF); }

    std::array<uint16_t, 256> params_{};
    std::array<uint16_t, 29> measurements_{};
    std::array<uint16_t, 15> raw_{};
    int rawNoise = 0; // +- counts added to each raw sample

    void setMeasurements(const Measurements& m);
    // Fault applied to every request from the request numbered `fromRequest` (0-based) on.
    void setFault(Fault fault, int fromRequest = 0);
    int requestsSeen() const { return requests_; }
    int pauseMs = 150;
    uint8_t trailingByte = 0xFF; // line noise after the reply

private:
    Reply serve(const uint8_t* frame);
    Heard thrownAway();
    static int readTimeoutMs(uint8_t function, int baudRate);

    Fault fault_ = Fault::None;
    int faultFrom_ = 0;
    int requests_ = 0;
    std::vector<uint8_t> pending_;
    std::vector<uint8_t> dropped_; // skipped while looking for a frame
    std::mt19937 rng_{3370};
};

} // namespace kv::sim
