#include "sim/model_port.h"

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
    for (const Reply& r : arriving_)
        line_->lateBytesDropped += static_cast<int>(r.bytes.size());
    input_.clear();
    arriving_.clear();
}

void ModelPort::purgeInput()
{
    ++line_->purgesInput;
    line_->lateBytesDropped += static_cast<int>(input_.size());
    input_.clear();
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
    for (Reply& r : line_->model.feed(wire, data, size))
        arriving_.push_back(std::move(r));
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
    std::vector<uint8_t> late;
    for (const Reply& r : arriving_) {
        size_t inTime = r.bytes.size();
        if (r.delayMs >= timeoutMs)
            inTime = 0;
        else if (r.pauseMs > 0 && r.delayMs + r.pauseMs >= timeoutMs)
            inTime = r.splitAt;
        input_.insert(input_.end(), r.bytes.begin(), r.bytes.begin() + static_cast<long>(inTime));
        late.insert(late.end(), r.bytes.begin() + static_cast<long>(inTime), r.bytes.end());
    }
    arriving_.clear();
    while (received < size && !input_.empty()) {
        buffer[received++] = input_.front();
        input_.pop_front();
    }
    // What comes after the read lands in the input queue, where the next purge finds it.
    input_.insert(input_.end(), late.begin(), late.end());
    return true;
}

void InstallInProcessLine(const std::shared_ptr<InProcessLine>& line)
{
    SetDeviceFactory([line] { return std::unique_ptr<SerialDevice>(new ModelPort(line)); });
}

} // namespace kv::sim
