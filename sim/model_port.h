#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "link/serial_link.h"
#include "sim/transducer_model.h"

namespace kv::sim {

// A transducer wired to the link inside the process: what the tests and the soak run
// instead of a serial port. It records what the link did to the line.
struct InProcessLine {
    TransducerModel model;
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
};

class ModelPort final : public SerialDevice {
public:
    explicit ModelPort(std::shared_ptr<InProcessLine> line) : line_(std::move(line)) {}
    ~ModelPort() override { close(); }

    bool open(const std::string& systemName) override;
    void close() override;
    bool applySettings(const LineSettings& s) override;
    void purgeAll() override;
    void purgeInput() override;
    bool startWrite(const uint8_t* data, size_t size) override;
    bool finishWrite(int timeoutMs) override;
    bool read(uint8_t* buffer, size_t size, int timeoutMs, size_t& received) override;

private:
    bool gone() const;
    std::shared_ptr<InProcessLine> line_;
    // Bytes on their way in, each with the time it arrives. The time is the port's own:
    // it moves on by the time each read waited, so replies take no time on this wire.
    struct Arriving {
        uint8_t byte;
        int64_t atMs;
    };
    bool isOpen_ = false;
    LineSettings wire_;
    int64_t nowMs_ = 0;
    std::deque<Arriving> input_;
};

// Makes OpenPort open ModelPorts on `line` until another factory is set.
void InstallInProcessLine(const std::shared_ptr<InProcessLine>& line);

} // namespace kv::sim
