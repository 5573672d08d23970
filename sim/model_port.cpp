/*
 * Acts as a serial device on an in-memory line, with counted milliseconds instead of real waiting.
 * startWrite records the request and gets the answer with its delays, finishWrite gives each byte
 * its arrival time, and read takes those that come in time and moves the clock on. Ports on the
 * same line share its state, records and time through line_.
 */
#include "sim/model_port.h"

#include <algorithm>

namespace kv::sim {

void FakeClock::install()
{
    // Each read of the tick counter moves time on by 1 ms, so a loop that polls it reaches its
    // time-out even when nothing sleeps; the link clock only looks. The hooks hold this clock's
    // address, so it must outlive them.
    SetTickCounter([this] { return now++; });
    SetSleeper([this](uint32_t ms) { now += ms; });
    SetLinkClock([this] { return std::chrono::microseconds(int64_t{now} * 1000); });
}

void FakeClock::uninstall()
{
    SetTickCounter(nullptr);
    SetSleeper(nullptr);
    SetLinkClock(nullptr);
}

Responder AnswerAlways(std::vector<uint8_t> reply)
{
    return [reply = std::move(reply)](const LineSettings&, const uint8_t*, size_t) {
        std::vector<Arrival> out;
        for (uint8_t b : reply)
            out.push_back({b, 0});
        return out;
    };
}

int64_t ModelPort::now() const
{
    return line_->clock ? int64_t{line_->clock->now} : line_->ownMs;
}

void ModelPort::setNow(int64_t ms)
{
    if (line_->clock)
        line_->clock->now = static_cast<uint32_t>(ms);
    else
        line_->ownMs = ms;
}

bool ModelPort::open(const std::string& systemName)
{
    if (!line_->present || line_->heldElsewhere || line_->open) {
        openError_ = line_->present ? OpenError::Busy : OpenError::Missing;
        return false;
    }
    line_->open = true;
    isOpen_ = true;
    line_->openedNames.push_back(systemName);
    return true;
}

void ModelPort::close()
{
    // Only the port that opened the line frees it; closing one whose open was refused must not
    // release another's.
    if (isOpen_)
        line_->open = false;
    isOpen_ = false;
}

bool ModelPort::gone() const
{
    // With a limit of 2, the third 8-byte frame finds the port gone; a negative limit means it
    // stays.
    return line_->vanishAfterFrames >= 0 && static_cast<int>(line_->frames.size()) > line_->vanishAfterFrames;
}

bool ModelPort::applySettings(const LineSettings& s)
{
    wire_ = s;
    line_->settings.push_back(s);
    return !gone();
}

void ModelPort::dropped(uint8_t byte)
{
    if (!keep_)
        return;
    dropped_.bytes.push_back(byte);
    dropped_.last = std::chrono::microseconds(now() * 1000);
}

void ModelPort::purgeAll()
{
    // Bytes still on their way go too: the line ends what it was sending.
    ++line_->purgesAll;
    line_->lateBytesDropped += static_cast<int>(input_.size());
    for (const Arriving& a : input_)
        dropped(a.byte);
    input_.clear();
}

void ModelPort::purgeInput()
{
    // What has arrived goes; what is still on its way lands after the purge.
    ++line_->purgesInput;
    // finishWrite keeps input_ sorted by arrival, so the first byte still on its way can end the
    // loop.
    while (!input_.empty() && input_.front().atMs <= now()) {
        ++line_->lateBytesDropped;
        dropped(input_.front().byte);
        input_.pop_front();
    }
}

bool ModelPort::startWrite(const uint8_t* data, size_t size)
{
    if (size == 8) {
        Frame f;
        std::copy(data, data + 8, f.begin());
        line_->frames.push_back(f);
    }
    written_.clear();
    if (gone())
        return false;
    if (line_->respond) {
        written_ = line_->respond(wire_, data, size);
        return true;
    }
    Wire wire{wire_, true};
    for (const Reply& r : line_->model.feed(wire, data, size)) {
        for (size_t i = 0; i < r.bytes.size(); ++i) {
            // With delay 5, pause 10 and splitAt 3, bytes 0 to 2 come after 5 ms and the rest
            // after 15.
            const bool afterPause = r.pauseMs > 0 && i >= r.splitAt;
            written_.push_back({r.bytes[i], r.delayMs + (afterPause ? r.pauseMs : 0)});
        }
    }
    return true;
}

bool ModelPort::finishWrite(int timeoutMs)
{
    line_->writeTimeouts.push_back(timeoutMs);
    if (gone())
        return false;
    // The answer's times count from the end of the request, however long writing it took.
    for (const Arrival& a : written_)
        input_.push_back({a.byte, now() + a.afterMs});
    // Stable, so that bytes due in the same millisecond stay in the order sent.
    std::stable_sort(input_.begin(), input_.end(),
                     [](const Arriving& a, const Arriving& b) { return a.atMs < b.atMs; });
    written_.clear();
    return true;
}

bool ModelPort::read(uint8_t* buffer, size_t size, int timeoutMs, size_t& received)
{
    line_->readTimeouts.push_back(timeoutMs);
    line_->readSizes.push_back(size);
    received = 0;
    first_ = last_ = std::chrono::microseconds(-1);
    chunks_.clear();
    if (gone())
        return false;
    // A byte is in time when it has arrived or arrives before the read's time-out; the read
    // ends at the last byte it needed, or at its time-out.
    const int64_t start = now();
    const int64_t end = start + timeoutMs;
    int64_t t = start;
    // The second time test lets a read with time-out 0 take what has already arrived. Starting at
    // 100 with time-out 50, a byte due at 105 is taken and one at 160 stays queued; the short read
    // then ends at 150.
    while (received < size && !input_.empty() && (input_.front().atMs < end || input_.front().atMs <= t)) {
        t = std::max(t, input_.front().atMs);
        // When the byte came, not when the read took it.
        if (received == 0)
            first_ = std::chrono::microseconds(input_.front().atMs * 1000);
        last_ = std::chrono::microseconds(input_.front().atMs * 1000);
        chunks_.push_back({last_, 1});
        buffer[received++] = input_.front().byte;
        input_.pop_front();
    }
    setNow(received < size ? end : t);
    return true;
}

void InstallInProcessLine(const std::shared_ptr<InProcessLine>& line)
{
    // Each device the factory makes is a new port on the same line, which the lambda keeps alive.
    SetDeviceFactory([line] { return std::unique_ptr<SerialDevice>(new ModelPort(line)); });
}

} // namespace kv::sim
