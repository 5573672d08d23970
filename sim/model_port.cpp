#include "sim/model_port.h"

#include <algorithm>

namespace kv::sim {

bool ModelPort::open(const std::string& systemName)
{
    if (!line_->present || line_->heldElsewhere || line_->open)
        return false;
    line_->open = true;
    isOpen_ = true;
    line_->openedNames.push_back(systemName);
    return true;
}

void ModelPort::close()
{
    if (isOpen_)
        line_->open = false;
    isOpen_ = false;
}

bool ModelPort::gone() const
{
    return line_->vanishAfterFrames >= 0 && static_cast<int>(line_->frames.size()) > line_->vanishAfterFrames;
}

bool ModelPort::applySettings(const LineSettings& s)
{
    wire_ = s;
    line_->settings.push_back(s);
    return !gone();
}

void ModelPort::purgeAll()
{
    ++line_->purgesAll;
    line_->lateBytesDropped += static_cast<int>(input_.size());
    input_.clear();
}

void ModelPort::purgeInput()
{
    // What has arrived goes; what is still on its way lands after the purge.
    ++line_->purgesInput;
    while (!input_.empty() && input_.front().atMs <= nowMs_) {
        ++line_->lateBytesDropped;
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
    if (gone())
        return false;
    Wire wire{wire_, true};
    for (const Reply& r : line_->model.feed(wire, data, size)) {
        for (size_t i = 0; i < r.bytes.size(); ++i) {
            const bool afterPause = r.pauseMs > 0 && i >= r.splitAt;
            input_.push_back({r.bytes[i], nowMs_ + r.delayMs + (afterPause ? r.pauseMs : 0)});
        }
    }
    return true;
}

bool ModelPort::finishWrite(int timeoutMs)
{
    line_->writeTimeouts.push_back(timeoutMs);
    return !gone();
}

bool ModelPort::read(uint8_t* buffer, size_t size, int timeoutMs, size_t& received)
{
    line_->readTimeouts.push_back(timeoutMs);
    line_->readSizes.push_back(size);
    received = 0;
    if (gone())
        return false;
    // A byte is in time when it has arrived or arrives before the read's time-out; the read
    // ends at the last byte it needed, or at its time-out.
    const int64_t end = nowMs_ + timeoutMs;
    while (received < size && !input_.empty() && (input_.front().atMs < end || input_.front().atMs <= nowMs_)) {
        nowMs_ = std::max(nowMs_, input_.front().atMs);
        buffer[received++] = input_.front().byte;
        input_.pop_front();
    }
    if (received < size)
        nowMs_ = end;
    return true;
}

void InstallInProcessLine(const std::shared_ptr<InProcessLine>& line)
{
    SetDeviceFactory([line] { return std::unique_ptr<SerialDevice>(new ModelPort(line)); });
}

} // namespace kv::sim
