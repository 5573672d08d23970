#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTemporaryDir>
#include <QTranslator>

#include "device/register_map.h"
#include "link/qt_serial_device.h"
#include "link/read_modes.h"
#include "link/wire_observer.h"
#include "tests/fixtures.h"
#include "tests/scripted_device.h"

using namespace kv;
using namespace kv::test;
using sim::Fault;
using Kind = WireEvent::Kind;

namespace {

// Every wire event of the process-wide link while it lives.
class WireRecord {
public:
    WireRecord() : handle_(AddWireObserver([this](const WireEvent& e) { events.push_back(e); })) {}
    ~WireRecord() { RemoveWireObserver(handle_); }
    std::vector<WireEvent> events;

private:
    int handle_;
};

using WireTest = InProcessTest;

} // namespace

TEST_F(WireTest, RecordsAReadoutASilentAttemptAndABadCrc)
{
    WireRecord record;
    openAtDefault();
    ASSERT_EQ(record.events.size(), 1u);
    const WireEvent& open = record.events[0];
    EXPECT_EQ(open.kind, Kind::Open);
    EXPECT_EQ(open.port, 1);
    EXPECT_EQ(open.device, line->openedNames.back());
    EXPECT_EQ(open.line, (LineSettings{9600, Parity::None, 1}));
    EXPECT_EQ(open.result.outcome, LinkOutcome::Answered);

    // The readout, its second half 40 ms after the first.
    model().pauseMs = 40;
    model().setFault(Fault::SplitPause);
    RegisterBlock words{};
    int count = 0;
    ASSERT_TRUE(ReadRegisters(1, 0, 29, words, count));
    ASSERT_EQ(record.events.size(), 3u);
    const WireEvent& request = record.events[1];
    EXPECT_EQ(request.kind, Kind::Request);
    EXPECT_EQ(request.bytes, (std::vector<uint8_t>{0x01, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x85, 0xC3}));
    EXPECT_EQ(request.station, 1);
    EXPECT_EQ(request.function, FnReadRegisters);
    EXPECT_EQ(request.reg, 0);
    EXPECT_EQ(request.data, 29);
    EXPECT_EQ(request.port, 1);
    EXPECT_EQ(request.line, (LineSettings{9600, Parity::None, 1}));
    const WireEvent& reply = record.events[2];
    EXPECT_EQ(reply.kind, Kind::Reply);
    ASSERT_EQ(reply.bytes.size(), 63u);
    EXPECT_EQ(reply.bytes[2], 58);
    EXPECT_EQ(reply.result.outcome, LinkOutcome::Answered);
    // Counted from the request's last bit, 8 characters after the write ended; the in-process
    // line answers from the end of the write, so its times stand that much earlier.
    const std::chrono::microseconds wire(8 * 10 * 1'000'000 / 9600);
    EXPECT_EQ(reply.firstByte, std::chrono::milliseconds(0) - wire);
    EXPECT_EQ(reply.complete, std::chrono::milliseconds(40) - wire);
    EXPECT_TRUE(reply.result.drained.empty());
    // The request's row at its last bit, the reply's at its last byte.
    EXPECT_EQ(reply.when - request.when, std::chrono::milliseconds(40) - wire);

    // A silent attempt: the request, and a reply event with no bytes and no times.
    model().setFault(Fault::Silent);
    uint16_t v = 0;
    EXPECT_FALSE(ReadParameter(1, Param::Addr, v));
    ASSERT_EQ(record.events.size(), 5u);
    EXPECT_EQ(record.events[3].kind, Kind::Request);
    EXPECT_EQ(record.events[3].reg, Param::Addr);
    EXPECT_EQ(record.events[4].result.outcome, LinkOutcome::NoReply);
    EXPECT_TRUE(record.events[4].bytes.empty());
    EXPECT_FALSE(record.events[4].firstByte);
    EXPECT_EQ(LastLinkResult().outcome, LinkOutcome::NoReply);

    // A bad CRC: the bytes as they came.
    model().setFault(Fault::BadCrc);
    EXPECT_FALSE(ReadParameter(1, Param::Addr, v));
    ASSERT_EQ(record.events.size(), 7u);
    EXPECT_EQ(record.events[6].result.outcome, LinkOutcome::BadCrc);
    EXPECT_EQ(record.events[6].bytes.size(), 8u);
    EXPECT_EQ(record.events[6].bytes[1], FnReadParameter);

    EXPECT_TRUE(ClosePort());
    ASSERT_EQ(record.events.size(), 8u);
    EXPECT_EQ(record.events[7].kind, Kind::Close);
}

TEST_F(WireTest, AParameterWritesReplyCarriesNoResponseTime)
{
    // The reply comes during the write's 100 ms wait, when nobody reads: the read that
    // follows finds it complete, and a time from there would say the transducer took 0 ms.
    openAtDefault();
    WireRecord record;
    uint16_t v = 0;
    ASSERT_TRUE(ReadParameter(1, Param::Out0_Code, v));
    ASSERT_TRUE(WriteParameter(1, Param::Out0_Code, 3000));
    ASSERT_EQ(record.events.size(), 4u);
    EXPECT_TRUE(record.events[1].firstByte);
    const WireEvent& written = record.events[3];
    EXPECT_EQ(written.kind, Kind::Reply);
    EXPECT_EQ(written.result.outcome, LinkOutcome::Answered);
    EXPECT_EQ(written.bytes.size(), 8u);
    EXPECT_FALSE(written.firstByte);
    EXPECT_FALSE(written.complete);
}

TEST_F(WireTest, EachFaultHasItsOutcomeAndTheBoolStays)
{
    openAtDefault();
    struct Row {
        Fault fault;
        bool ok; // ReadParameter
        LinkOutcome outcome;
        uint8_t exceptionCode;
    };
    const bool quick = QuickLink();
    const Row rows[] = {
        {Fault::None, true, LinkOutcome::Answered, 0},
        {Fault::Silent, false, LinkOutcome::NoReply, 0},
        {Fault::LateReply, false, LinkOutcome::NoReply, 0},
        {Fault::BadCrc, false, LinkOutcome::BadCrc, 0},
        {Fault::Exception, false, LinkOutcome::Exception, 4},
        {Fault::ShortReply, false, LinkOutcome::ShortReply, 0},
        {Fault::TrailingByte, false, LinkOutcome::LongReply, 0},
        // The default link takes a reply from another station; the outcome says whose it was.
        {Fault::OtherStation, !quick, LinkOutcome::OtherStation, 0},
    };
    for (const Row& r : rows) {
        model().setFault(r.fault);
        uint16_t v = 0;
        EXPECT_EQ(ReadParameter(1, Param::Addr, v), r.ok) << static_cast<int>(r.fault);
        EXPECT_EQ(LastLinkResult().outcome, r.outcome) << static_cast<int>(r.fault);
        EXPECT_EQ(LastLinkResult().exceptionCode, r.exceptionCode) << static_cast<int>(r.fault);
    }
    // A block with a word fewer is taken by the default link, and told short.
    model().setFault(Fault::ShortReply);
    RegisterBlock words{};
    int count = 0;
    EXPECT_EQ(ReadRegisters(1, 0, 29, words, count), !quick);
    EXPECT_EQ(count, quick ? 0 : 28);
    EXPECT_EQ(LastLinkResult().outcome, LinkOutcome::ShortReply);

    EXPECT_TRUE(ClosePort());
    EXPECT_FALSE(ReadParameter(1, Param::Addr, words[0]));
    EXPECT_EQ(LastLinkResult().outcome, LinkOutcome::PortNotOpen);
    EXPECT_FALSE(ClosePort());
    EXPECT_EQ(LastLinkResult().outcome, LinkOutcome::PortNotOpen);
}

TEST_F(WireTest, TheResultsVerdictIsWhatTheCallReturned)
{
    // Each fault against each transaction: the verdict in the result is the call's, its own
    // check of the value included; what the reply read like stays beside it.
    openAtDefault();
    const Fault faults[] = {Fault::None, Fault::Silent, Fault::BadCrc, Fault::ShortReply, Fault::TrailingByte,
                            Fault::OtherStation};
    RegisterBlock words{};
    int count = 0;
    uint16_t v = 0;
    const std::function<bool()> calls[] = {
        [&] { return ReadRegisters(1, 0, 29, words, count); },
        [&] { return ReadRawRegisters(1, 0, 15, words, count); },
        [&] { return ReadParameter(1, Param::Addr, v); },
        [&] { return WriteParameter(1, Param::Out0_Code, 3000); },
        [&] { return WriteRegister(1, 0, 0); },
    };
    for (Fault fault : faults) {
        model().setFault(fault);
        for (size_t i = 0; i < std::size(calls); ++i) {
            const bool ok = calls[i]();
            EXPECT_EQ(LastLinkResult().ok, ok) << static_cast<int>(fault) << " call " << i;
        }
    }
    model().setFault(Fault::None);

    // A write answered with another value: the reply reads whole, the write is not confirmed.
    line->respond = sim::AnswerAlways(WithCrc({0x01, 0x06, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_FALSE(WriteRegister(1, 0, 0));
    EXPECT_FALSE(LastLinkResult().ok);
    EXPECT_EQ(LastLinkResult().outcome, LinkOutcome::OtherRequest);
}

TEST_F(WireTest, AnObserverKeepsItsStateFromEventToEvent)
{
    // One that tells something once a run counts on it.
    int last = 0;
    const int handle = AddWireObserver([seen = 0, &last](const WireEvent&) mutable { last = ++seen; });
    openAtDefault();
    uint16_t v = 0;
    ReadParameter(1, Param::Addr, v);
    RemoveWireObserver(handle);
    EXPECT_EQ(last, 3); // the open, the request and its reply
}

TEST(ReplyOutcome, JudgedFromTheBytes)
{
    struct Row {
        const char* what;
        std::vector<uint8_t> reply;
        uint8_t function;
        uint16_t reg, data;
        LinkOutcome outcome;
    };
    const Row rows[] = {
        {"echo", WithCrc({0x01, 0x06, 0x00, 0x02, 0x12, 0x34}), FnWriteRegister, 2, 0x1234, LinkOutcome::Answered},
        {"other value", WithCrc({0x01, 0x06, 0x00, 0x02, 0x12, 0x35}), FnWriteRegister, 2, 0x1234,
         LinkOutcome::OtherRequest},
        {"other register", WithCrc({0x01, 0x32, 0x00, 0x08, 0x00, 0x01}), FnReadParameter, 7, 1,
         LinkOutcome::OtherRequest},
        {"other function", WithCrc({0x01, 0x03, 0x02, 0x00, 0x01}), FnReadRaw, 0, 1, LinkOutcome::OtherFunction},
        {"byte count", WithCrc({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02}), FnReadRegisters, 0, 1,
         LinkOutcome::LongReply},
        {"cut", {0x01, 0x03, 0x3A, 0x00}, FnReadRegisters, 0, 29, LinkOutcome::ShortReply},
        {"new station answers", WithCrc({0x09, 0x31, 0x00, 0x2D, 0x00, 0x09}), FnWriteParameter, 45, 9,
         LinkOutcome::Answered},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ClassifyReply(r.reply.data(), r.reply.size(), 1, r.function, r.reg, r.data).outcome, r.outcome)
            << r.what;
}

TEST(OpenOutcome, SaysWhyThePortWouldNotOpen)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string missing = dir.filePath("no-such-tty").toStdString();
    EnvVar com2("KV3370_COM2", QByteArray::fromStdString(missing));
    WireRecord record;
    EXPECT_FALSE(OpenPort(2, 6, 1, 1));
    EXPECT_EQ(LastLinkResult().outcome, LinkOutcome::OpenFailed);
    EXPECT_EQ(LastLinkResult().openError, OpenError::Missing);
    EXPECT_FALSE(LastLinkResult().systemError.empty());
    ASSERT_EQ(record.events.size(), 1u);
    EXPECT_EQ(record.events[0].kind, Kind::Open);
    EXPECT_EQ(record.events[0].device, missing);
    EXPECT_EQ(record.events[0].result.openError, OpenError::Missing);

    // Held by another: a pseudo-terminal opened once already.
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    QtSerialDevice first;
    ASSERT_TRUE(first.open(name));
    {
        QtSerialDevice second;
        EXPECT_FALSE(second.open(name));
        EXPECT_EQ(second.openError(), OpenError::Busy) << second.systemError();
        EXPECT_FALSE(second.systemError().empty());
    }
    // The same in Qt's Chinese words: the reason does not hang on its English text.
    QTranslator chinese;
    ASSERT_TRUE(chinese.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtserialport"),
                             QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)));
    QCoreApplication::installTranslator(&chinese);
    {
        QtSerialDevice second;
        EXPECT_FALSE(second.open(name));
        EXPECT_EQ(second.openError(), OpenError::Busy) << second.systemError();
    }
    QCoreApplication::removeTranslator(&chinese);
    first.close();
    ::close(slave);
    ::close(master);
}

TEST_F(WireTest, TheEchoReadAheadOfTheReplyIsTold)
{
    SetEchoLink(true);
    line->respond = [this](const LineSettings& wire, const uint8_t* data, size_t size) {
        std::vector<sim::Arrival> out;
        for (size_t i = 0; i < size; ++i)
            out.push_back({data[i], 0});
        for (const sim::Reply& reply : line->model.feed(sim::Wire{wire, true}, data, size))
            for (uint8_t b : reply.bytes)
                out.push_back({b, 5});
        return out;
    };
    openAtDefault();
    WireRecord record;
    uint16_t v = 0;
    EXPECT_TRUE(ReadParameter(1, Param::Addr, v));
    SetEchoLink(false);
    // The request, its echo in a row of its own, and the reply.
    ASSERT_EQ(record.events.size(), 3u);
    EXPECT_EQ(record.events[1].kind, Kind::Echo);
    EXPECT_EQ(record.events[1].bytes, record.events[0].bytes);
    const WireEvent& reply = record.events[2];
    EXPECT_EQ(reply.result.echo, record.events[0].bytes);
    EXPECT_EQ(reply.bytes, WithCrc({0x01, 0x32, 0x00, 0x2D, 0x00, 0x01}));
    // The reply's, not the echo's: from the request's last bit, 8 characters after the write.
    EXPECT_EQ(reply.firstByte, std::chrono::milliseconds(5) - std::chrono::microseconds(8 * 10 * 1'000'000 / 9600));
}

TEST_F(WireTest, AnEchoTakesTheRequestsOwnWireTimeAtEveryRate)
{
    // The adapter echoes each byte as it goes out, so the echo ends a request's wire time
    // after the write was handed over: 267 ms at 300 bit/s, more than an 8-byte read's
    // time-out there. Cut short, its rest would be read as the next request's echo.
    SetEchoLink(true);
    double charMs = 0;
    line->respond = [&](const LineSettings& wire, const uint8_t* data, size_t size) {
        std::vector<sim::Arrival> out;
        for (size_t i = 0; i < size; ++i)
            out.push_back({data[i], std::llround((i + 1) * charMs)});
        for (const sim::Reply& reply : line->model.feed(sim::Wire{wire, true}, data, size))
            for (uint8_t b : reply.bytes)
                out.push_back({b, std::llround((size + 4) * charMs)});
        return out;
    };
    model().params_[Param::Comm_Cfg] = 0x0003; // 300 bit/s, no parity, one stop bit
    ASSERT_TRUE(OpenPort(1, 1, 1, 1));
    charMs = 10 * 1000.0 / 300;
    WireRecord record;
    for (int round = 0; round < 2; ++round) {
        uint16_t v = 0;
        EXPECT_TRUE(ReadParameter(0, Param::Addr, v)) << round;
        EXPECT_EQ(v, 1) << round;
    }
    SetEchoLink(false);
    ASSERT_EQ(record.events.size(), 6u);
    EXPECT_EQ(record.events[2].result.echo, record.events[0].bytes);
    EXPECT_EQ(record.events[5].result.echo, record.events[3].bytes);
}

TEST_F(WireTest, AUsbAdapterWithASlowLatencyTimerIsToldOncePerOpen)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path root = dir.path().toStdString();
    auto device = [&](const std::string& tty, const char* timer) {
        std::ofstream(root / tty).put('\0');
        if (timer) {
            std::filesystem::create_directories(root / "sys/bus/usb-serial/devices" / tty);
            std::ofstream(root / "sys/bus/usb-serial/devices" / tty / "latency_timer") << timer;
        }
        return QByteArray::fromStdString((root / tty).string());
    };
    SetSysfsRoot((root / "sys").string());
    const struct {
        QByteArray device;
        bool notice;
    } cases[] = {
        {device("ttyUSB0", "16\n"), true},
        {device("ttyUSB1", "1\n"), false},
        {device("ttyS0", nullptr), false}, // not a USB device
    };
    for (const auto& c : cases) {
        EnvVar com1("KV3370_COM1", c.device);
        WireRecord record;
        for (int open = 0; open < 2; ++open) {
            ASSERT_TRUE(OpenPort(1, 6, 1, 1));
            ASSERT_TRUE(ClosePort());
        }
        std::vector<std::string> notices;
        for (const WireEvent& e : record.events)
            if (e.kind == Kind::Notice)
                notices.push_back(e.text);
        ASSERT_EQ(notices.size(), c.notice ? 2u : 0u) << c.device.toStdString();
        if (c.notice) {
            EXPECT_EQ(record.events[1].kind, Kind::Notice); // right after its open
            EXPECT_NE(notices[0].find("16 ms"), std::string::npos) << notices[0];
        }
    }
    SetSysfsRoot("/sys");
}

namespace {

// Every byte a line carried to the tool, as the events show them: the replies and what was
// drained after them, the echoes, and what was thrown away before a request or at a close.
std::vector<uint8_t> BytesShown(const std::vector<WireEvent>& events)
{
    std::vector<uint8_t> shown;
    for (const WireEvent& e : events) {
        if (e.kind == Kind::Purged || e.kind == Kind::Echo)
            shown.insert(shown.end(), e.bytes.begin(), e.bytes.end());
        if (e.kind == Kind::Reply) {
            shown.insert(shown.end(), e.bytes.begin(), e.bytes.end());
            shown.insert(shown.end(), e.result.drained.begin(), e.result.drained.end());
        }
    }
    return shown;
}

} // namespace

TEST_F(WireTest, EveryByteTheLineSentIsInTheEventsAndWatchingChangesNothing)
{
    // The model's answers, kept as they go on the line; each fault answers a parameter read
    // and a readout, and a plain read follows that finds what came late.
    std::vector<uint8_t> sent;
    line->respond = [&](const LineSettings& wire, const uint8_t* data, size_t size) {
        std::vector<sim::Arrival> out;
        for (const sim::Reply& r : line->model.feed(sim::Wire{wire, true}, data, size))
            for (size_t i = 0; i < r.bytes.size(); ++i) {
                out.push_back({r.bytes[i], r.delayMs + (r.pauseMs > 0 && i >= r.splitAt ? r.pauseMs : 0)});
                sent.push_back(r.bytes[i]);
            }
        return out;
    };
    const Fault faults[] = {Fault::LateReply, Fault::TrailingByte, Fault::OtherStation, Fault::BadCrc,
                            Fault::ShortReply, Fault::SplitPause, Fault::Exception};
    struct Run {
        std::vector<bool> verdicts;
        std::vector<Frame> frames;
        std::vector<WireEvent> events;
    };
    auto run = [&](bool watched) {
        Run r;
        std::optional<WireRecord> record;
        if (watched)
            record.emplace();
        line->clearRecord();
        sent.clear();
        openAtDefault();
        RegisterBlock words{};
        int count = 0;
        uint16_t v = 0;
        for (Fault fault : faults) {
            model().setFault(fault);
            r.verdicts.push_back(ReadParameter(1, Param::Addr, v));
            r.verdicts.push_back(ReadRegisters(1, 0, 29, words, count));
            model().setFault(Fault::None);
            clock.now += 1000; // the late reply is in by now
            r.verdicts.push_back(ReadParameter(1, Param::Addr, v));
        }
        model().setFault(Fault::LateReply); // still on the line at the close
        r.verdicts.push_back(ReadParameter(1, Param::Addr, v));
        clock.now += 1000;
        EXPECT_TRUE(ClosePort());
        model().setFault(Fault::None);
        r.frames = line->frames;
        if (record)
            r.events = record->events;
        return r;
    };
    const Run plain = run(false);
    const Run watched = run(true);
    EXPECT_EQ(watched.verdicts, plain.verdicts);
    EXPECT_EQ(watched.frames, plain.frames);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(BytesShown(watched.events), sent);

    // The late replies, each found before the next request (or the close) and said to be the
    // reply to the request before it; nothing else on the line is.
    std::vector<std::pair<uint8_t, size_t>> late;
    for (size_t i = 0; i < watched.events.size(); ++i) {
        const WireEvent& e = watched.events[i];
        if (e.kind != Kind::Purged)
            continue;
        ASSERT_LT(i + 1, watched.events.size());
        EXPECT_TRUE(watched.events[i + 1].kind == Kind::Request || watched.events[i + 1].kind == Kind::Close);
        if (e.lateReply)
            late.emplace_back(e.function, e.bytes.size());
    }
    EXPECT_EQ(late, (std::vector<std::pair<uint8_t, size_t>>{
                        {FnReadParameter, 8}, {FnReadRegisters, 63}, {FnReadParameter, 8}}));
    ASSERT_GE(watched.events.size(), 2u);
    EXPECT_EQ(watched.events[watched.events.size() - 2].kind, Kind::Purged);
}

TEST_F(WireTest, AReplyCutByASilenceLongerThanAFrameAllowsIsMarked)
{
    // 1.5 characters at 9600 bit/s are 1.56 ms; the in-process line's bytes of one part come
    // together, so a pause of n ms leaves a silence of n ms less one character's wire time.
    openAtDefault();
    WireRecord record;
    model().setFault(Fault::SplitPause);
    const struct {
        int pauseMs;
        bool marked;
    } cases[] = {{0, false}, {2, false}, {3, true}, {150, true}};
    for (const auto& c : cases) {
        model().pauseMs = c.pauseMs;
        uint16_t v = 0;
        EXPECT_TRUE(ReadParameter(1, Param::Addr, v)) << c.pauseMs; // the verdict stays the bytes'
        const LinkResult& r = LastLinkResult();
        EXPECT_EQ(r.outcome, LinkOutcome::Answered);
        EXPECT_EQ(r.gap.count() > 0, c.marked) << c.pauseMs << " ms: " << r.gap.count() << " us";
        if (c.marked)
            EXPECT_EQ(r.gap, std::chrono::milliseconds(c.pauseMs) - std::chrono::microseconds(10 * 1'000'000 / 9600));
    }
}

TEST(FrameSilence, LongestSilenceAndTheLimit)
{
    using std::chrono::microseconds;
    const auto character = std::chrono::microseconds(1000);
    // Two bytes back to back, then three that came 5 ms after the second: 2 ms of silence.
    EXPECT_EQ(LongestSilence({{microseconds(1000), 1}, {microseconds(2000), 1}, {microseconds(7000), 3}}, character),
              microseconds(2000));
    EXPECT_EQ(LongestSilence({{microseconds(1000), 8}}, character), microseconds(0));
    EXPECT_EQ(FrameSilenceLimit({9600, Parity::None, 1}), microseconds(1562));
    EXPECT_EQ(FrameSilenceLimit({1200, Parity::Even, 2}), microseconds(15000)); // 12 bits a character
    EXPECT_EQ(FrameSilenceLimit({115200, Parity::None, 1}), microseconds(750));
}

TEST(LateReply, BytesBeforeARequestAnswerTheOneBefore)
{
    const TransactionRequest read{1, FnReadParameter, 45, 1};
    std::vector<uint8_t> longer = WithCrc({0x01, 0x32, 0x00, 0x2D, 0x00, 0x01});
    longer.push_back(0xFF);
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        bool late;
    } cases[] = {
        {"its reply", WithCrc({0x01, 0x32, 0x00, 0x2D, 0x00, 0x01}), true},
        {"its reply and a byte more", longer, true},
        {"an exception", WithCrc({0x01, 0xB2, 0x04}), true},
        {"noise", {0xFF}, false},
        {"a bad CRC", {0x01, 0x32, 0x00, 0x2D, 0x00, 0x01, 0x69, 0x38}, false},
        {"another station's", WithCrc({0x02, 0x32, 0x00, 0x2D, 0x00, 0x01}), false},
        {"the reply to another register", WithCrc({0x01, 0x32, 0x00, 0x07, 0x00, 0x01}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormsReplyTo(c.bytes, read), c.late) << c.what;
}
