#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "link/serial_link.h"
#include "sim/transducer_model.h"

namespace kv::sim {

// The one clock of a run without a port, in milliseconds: the link's tick counter, its
// sleeper and its wire clock, and the time of the in-process line. Reading the tick moves
// it one millisecond, so that a spinning wait ends; a sleep moves it on by its length, a
// read by the time it waited.
struct FakeClock {
    uint32_t now = 0;
    void install();
    static void uninstall();
};

// A byte of a reply and when it arrives, in ms after the end of the request's write.
struct Arrival {
    uint8_t byte;
    int64_t afterMs;
};
// What answers the requests written to an in-process line.
using Responder = std::function<std::vector<Arrival>(const LineSettings& wire, const uint8_t* data, size_t size)>;

// The bytes arriving at once, as the answer to every request.
Responder AnswerAlways(std::vector<uint8_t> reply);

// The one fake line of the tests, the soak and the fuzzers: a transducer (the model, or
// whatever `respond` says) wired to the link inside the process, on the clock of the run.
// It records what the link did to the line.
struct InProcessLine {
    TransducerModel model;
    Responder respond;          // empty: the model answers
    FakeClock* clock = nullptr; // null: the line keeps its own time
    bool present = true;       // false: opening fails, as for a missing COM port
    bool heldElsewhere = false; // another program holds the port
    int vanishAfterFrames = -1; // the device goes away after this many requests
    bool open = false;

    std::vector<std::string> openedNames;
    std::vector<Frame> frames;            // every request written
    std::vector<LineSettings> settings;   // every line setting applied
    std::vector<int> writeTimeouts;       // ms, per write phase
    std::vector<int> readTimeouts;        // ms, per read phase
    std::vector<size_t> readSizes;
    int purgesAll = 0;
    int purgesInput = 0;
    int lateBytesDropped = 0;
    int64_t ownMs = 0; // the line's time when it has no clock

    // Forgets what was recorded, for runs that would otherwise grow it without end.
    void clearRecord()
    {
        openedNames.clear();
        frames.clear();
        settings.clear();
        writeTimeouts.clear();
        readTimeouts.clear();
        readSizes.clear();
    }
};

class ModelPort final : public SerialDevice {
public:
    explicit ModelPort(std::shared_ptr<InProcessLine> line) : line_(std::move(line)) {}
    ~ModelPort() override { close(); }

    bool open(const std::string& systemName) override;
    void close() override;
    bool applySettings(const LineSettings& s) override;
    bool holdsSettings(const LineSettings& s) const override { return !gone() && s == wire_; }
    void purgeAll() override;
    void purgeInput() override;
    bool startWrite(const uint8_t* data, size_t size) override;
    bool finishWrite(int timeoutMs) override;
    bool read(uint8_t* buffer, size_t size, int timeoutMs, size_t& received) override;
    bool gone() const override;
    OpenError openError() const override { return openError_; }
    std::chrono::microseconds firstArrival() const override { return first_; }
    std::chrono::microseconds lastArrival() const override { return last_; }
    std::vector<Chunk> chunks() const override { return chunks_; }
    // Its bytes come at the very times the line says.
    std::chrono::microseconds arrivalSlack() const override { return std::chrono::microseconds(0); }
    void keepDropped(bool on) override
    {
        keep_ = on;
        if (!on)
            dropped_ = {};
    }
    DroppedInput takeDropped() override { return std::exchange(dropped_, {}); }

private:
    int64_t now() const;
    void dropped(uint8_t byte);
    void setNow(int64_t ms);
    std::shared_ptr<InProcessLine> line_;
    struct Arriving {
        uint8_t byte;
        int64_t atMs;
    };
    bool isOpen_ = false;
    OpenError openError_ = OpenError::None;
    LineSettings wire_;
    std::vector<Arrival> written_; // the answer to the request being written
    std::deque<Arriving> input_;
    std::chrono::microseconds first_{-1};
    std::chrono::microseconds last_{-1};
    std::vector<Chunk> chunks_;
    bool keep_ = false;
    DroppedInput dropped_;
};

// Makes OpenPort open ModelPorts on `line` until another factory is set.
void InstallInProcessLine(const std::shared_ptr<InProcessLine>& line);

} // namespace kv::sim
