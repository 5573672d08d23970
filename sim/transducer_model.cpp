#include "sim/transducer_model.h"

#include <algorithm>
#include <cmath>

#include "device/register_map.h"
#include "link/serial_link.h"

namespace kv::sim {

namespace {

uint16_t perUnit(double value)
{
    const long v = std::lround(value * 10000.0);
    return static_cast<uint16_t>(v & 0xFFFF);
}

void appendCrc(std::vector<uint8_t>& bytes)
{
    const uint16_t crc = Crc16(bytes.data(), static_cast<int>(bytes.size()));
    bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<uint8_t>(crc >> 8));
}

std::vector<uint8_t> exceptionReply(uint8_t station, uint8_t function, uint8_t code)
{
    std::vector<uint8_t> r{station, static_cast<uint8_t>(function | 0x80), code};
    appendCrc(r);
    return r;
}

} // namespace

TransducerModel::TransducerModel()
{
    params_[Param::Comm_Cfg] = 0x0503; // 9600 bit/s, no parity, one stop bit
    params_[Param::Addr] = 1;
    params_[Param::Wire_Cfg] = WireThreePhaseFourWire;
    for (int c = 0; c < 15; ++c)
        params_[Param::Gain + c] = 32768;
    params_[Param::Out0_Code] = 3000;
    params_[Param::Out1_Code] = 3000;
    raw_.fill(20000);
    setMeasurements({});
    measurements_[0] = 1200; // energy counters already running
    measurements_[2] = 600;
}

void TransducerModel::setMeasurements(const Measurements& m)
{
    const double s = m.voltage * m.current;
    const double p = s * m.powerFactor;
    const double q = s * std::sqrt(std::max(0.0, 1.0 - m.powerFactor * m.powerFactor));
    auto& w = measurements_;
    w[4] = perUnit(p);  // totals are of 3 x Un x In, so equal the per-phase value
    w[5] = perUnit(q);
    w[6] = perUnit(m.powerFactor);
    w[7] = perUnit(s);
    for (int i = 0; i < 3; ++i) {
        w[8 + i] = perUnit(m.voltage);
        w[11 + i] = perUnit(m.voltage * std::sqrt(3.0));
        w[14 + i] = perUnit(m.current);
        w[17 + i] = perUnit(p);
        w[20 + i] = perUnit(q);
        w[23 + i] = perUnit(m.powerFactor);
        w[26 + i] = perUnit(s);
    }
}

void TransducerModel::setFault(Fault fault, int fromRequest)
{
    fault_ = fault;
    faultFrom_ = fromRequest;
}

LineSettings TransducerModel::lineSettings() const
{
    const uint16_t cfg = params_[Param::Comm_Cfg];
    LineSettings s;
    s.baudRate = BaudTableEntry((cfg >> 8) + 1).rate;
    switch (cfg & 0xFF) {
    case 0: s.parity = Parity::None; s.stopBits = 2; break;
    case 1: s.parity = Parity::Odd; s.stopBits = 1; break;
    case 2: s.parity = Parity::Even; s.stopBits = 1; break;
    default: s.parity = Parity::None; s.stopBits = 1; break;
    }
    return s;
}

int TransducerModel::readTimeoutMs(uint8_t function, int baudRate)
{
    uint32_t multiplier = 1;
    for (int i = 1; i <= 10; ++i)
        if (BaudTableEntry(i).rate == baudRate)
            multiplier = BaudTableEntry(i).multiplier;
    const int size = function == FnReadRegisters ? 512 : function == FnWriteRegister ? 8 : 256;
    return static_cast<int>(multiplier) * size + 100;
}

std::chrono::nanoseconds CharacterTime(const LineSettings& s)
{
    return std::chrono::nanoseconds(CharacterBits(s) * 1'000'000'000LL / std::max(1, s.baudRate));
}

std::chrono::nanoseconds FrameGap(const LineSettings& s)
{
    if (s.baudRate > 19200 || s.baudRate <= 0) // fixed above 19200, and at a rate not known
        return std::chrono::microseconds(1750);
    return CharacterTime(s) * 7 / 2;
}

std::vector<Heard> TransducerModel::hear(const Wire& wire, const uint8_t* data, size_t size)
{
    std::vector<Heard> heard;
    pending_.insert(pending_.end(), data, data + size);
    // Resynchronise byte by byte: a frame starts where eight bytes carry a valid CRC.
    while (pending_.size() >= 8) {
        if (ReplyCrcValid(pending_.data(), 8)) {
            if (!dropped_.empty())
                heard.push_back(thrownAway());
            heard.push_back(hearFrame(wire, pending_.data()));
            pending_.erase(pending_.begin(), pending_.begin() + 8);
        } else {
            dropped_.push_back(pending_.front());
            pending_.erase(pending_.begin());
            if (dropped_.size() >= 256) // endless noise: report it in pieces
                heard.push_back(thrownAway());
        }
    }
    return heard;
}

std::optional<Heard> TransducerModel::lineQuiet()
{
    if (!partialFrame())
        return std::nullopt;
    dropped_.insert(dropped_.end(), pending_.begin(), pending_.end());
    pending_.clear();
    return thrownAway();
}

Heard TransducerModel::thrownAway()
{
    Heard h;
    h.bytes.swap(dropped_);
    h.why = h.bytes.size() >= 8 ? Unanswered::BadCrc : Unanswered::PartialFrame;
    h.own = lineSettings();
    return h;
}

std::vector<Reply> TransducerModel::feed(const Wire& wire, const uint8_t* data, size_t size)
{
    std::vector<Reply> replies;
    for (Heard& h : hear(wire, data, size))
        if (h.reply)
            replies.push_back(std::move(*h.reply));
    return replies;
}

std::optional<Reply> TransducerModel::handleFrame(const Wire& wire, const uint8_t* frame)
{
    return hearFrame(wire, frame).reply;
}

Heard TransducerModel::hearFrame(const Wire& wire, const uint8_t* frame)
{
    Heard h;
    h.bytes.assign(frame, frame + 8);
    h.own = lineSettings();
    const bool lineMatches = wire.settings.baudRate == h.own.baudRate && wire.settings.stopBits == h.own.stopBits
                             && (!wire.parityKnown || wire.settings.parity == h.own.parity);
    if (!lineMatches) {
        h.why = Unanswered::WrongLineSetting; // garbage at a foreign line setting
        return h;
    }
    if (!ReplyCrcValid(frame, 8)) {
        h.why = Unanswered::BadCrc;
        return h;
    }
    if (frame[0] != 0 && frame[0] != station()) {
        h.why = Unanswered::OtherStation;
        return h;
    }

    const int index = requests_++;
    const Fault fault = index >= faultFrom_ ? fault_ : Fault::None;
    const uint8_t function = frame[1];
    if (fault == Fault::Silent) {
        h.why = Unanswered::Fault;
        return h;
    }
    if (fault == Fault::Exception) {
        h.reply = Reply{exceptionReply(station(), function, 4)};
        return h;
    }

    const int timeout = readTimeoutMs(function, wire.settings.baudRate);
    h.reply = serve(frame);
    Reply& reply = *h.reply;
    auto& b = reply.bytes;
    switch (fault) {
    case Fault::BadCrc: b.back() ^= 0xFF; break;
    case Fault::ShortReply:
        if (function == FnReadRegisters || function == FnReadRaw) {
            if (b[2] >= 2) {
                b.resize(b.size() - 4); // drop the CRC and the last word
                b[2] = static_cast<uint8_t>(b[2] - 2);
                appendCrc(b);
            }
        } else {
            b.pop_back();
        }
        break;
    case Fault::TrailingByte: b.push_back(trailingByte); break;
    case Fault::SplitPause:
        reply.splitAt = b.size() / 2;
        reply.pauseMs = pauseMs;
        break;
    case Fault::LateReply: reply.delayMs = timeout + 300; break;
    case Fault::OtherStation:
        b.resize(b.size() - 2);
        b[0] = static_cast<uint8_t>(station() + 1);
        appendCrc(b);
        break;
    default: break;
    }
    return h;
}

Reply TransducerModel::serve(const uint8_t* f)
{
    const uint8_t function = f[1];
    const uint16_t reg = static_cast<uint16_t>(f[2] << 8 | f[3]);
    const uint16_t data = static_cast<uint16_t>(f[4] << 8 | f[5]);
    const uint8_t me = station();
    Reply r;

    auto block = [&](const uint16_t* words, size_t available) {
        const size_t count = data;
        if (count == 0 || count > 125) { // more than a 256-byte frame holds
            r.bytes = exceptionReply(me, function, 3);
            return r;
        }
        if (reg + count > available) {
            r.bytes = exceptionReply(me, function, 2);
            return r;
        }
        r.bytes = {me, function, static_cast<uint8_t>(2 * count)};
        for (size_t i = 0; i < count; ++i) {
            uint16_t w = words[reg + i];
            r.bytes.push_back(static_cast<uint8_t>(w >> 8));
            r.bytes.push_back(static_cast<uint8_t>(w & 0xFF));
        }
        appendCrc(r.bytes);
        return r;
    };

    switch (function) {
    case FnReadRegisters: {
        Reply reply = block(measurements_.data(), measurements_.size());
        if (reg == 0 && reply.bytes[1] == FnReadRegisters) { // energies count up between readouts
            measurements_[0] = static_cast<uint16_t>(measurements_[0] + 1);
            measurements_[2] = static_cast<uint16_t>(measurements_[2] + 1);
        }
        return reply;
    }
    case FnReadRaw: {
        std::array<uint16_t, 15> samples = raw_;
        if (rawNoise > 0) {
            std::uniform_int_distribution<int> noise(-rawNoise, rawNoise);
            for (auto& s : samples)
                s = static_cast<uint16_t>(std::clamp(s + noise(rng_), 0, 65535));
        }
        return block(samples.data(), samples.size());
    }
    case FnWriteRegister:
        if (reg > 3) {
            r.bytes = exceptionReply(me, function, 2);
            return r;
        }
        measurements_[reg] = data;
        r.bytes.assign(f, f + 8); // the request echoed
        return r;
    case FnWriteParameter:
        if (reg > 255) {
            r.bytes = exceptionReply(me, function, 2);
            return r;
        }
        params_[reg] = data; // 7 and 45 take effect from the next request on
        r.bytes = {me, function, f[2], f[3], f[4], f[5]};
        appendCrc(r.bytes);
        return r;
    case FnReadParameter:
        if (reg > 255) {
            r.bytes = exceptionReply(me, function, 2);
            return r;
        }
        r.bytes = {me, function, f[2], f[3], static_cast<uint8_t>(params_[reg] >> 8),
                   static_cast<uint8_t>(params_[reg] & 0xFF)};
        appendCrc(r.bytes);
        return r;
    default:
        r.bytes = exceptionReply(me, function, 1);
        return r;
    }
}

} // namespace kv::sim
