#pragma once

#include <memory>

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include "instruments/bench_file.h"

namespace kv::instruments {

// Why an exchange with an instrument failed; each has its own words for the operator.
enum class ScpiFailure {
    None,
    NoConnection,    // could not be reached or opened
    Timeout,         // no whole answer in the instrument's time-out
    ConnectionLost,  // the socket closed or the serial device went away
    Malformed,       // an answer that is no answer to what was asked
    InstrumentError, // the error queue held an entry
    OutOfRange,      // a setting outside the bench's limits, never sent
};

struct ScpiOutcome {
    ScpiFailure failure = ScpiFailure::None;
    QString answer; // a query's answer, without its line end
    QString reason; // for the operator, with the instrument's role and, for its errors, its words
    bool ok() const { return failure == ScpiFailure::None; }
};

// The longest answer taken: SCPI answers of these instruments are one short line.
constexpr qsizetype kMaxAnswerBytes = 4096;

// An error queue entry (`-222,"Data out of range"`): its code, 0 for none; nullopt when the
// answer is no entry.
std::optional<int> ParseErrorEntry(const QString& answer);
// A number in SCPI's forms (NR1, NR2, NR3); nullopt for anything else.
std::optional<double> ParseScpiNumber(const QString& answer);

// One instrument over its connection. Every call blocks until its answer is whole or its
// time-out has passed: the station's steps run one exchange after the other.
class ScpiClient {
public:
    explicit ScpiClient(Instrument instrument);
    ~ScpiClient();
    ScpiClient(const ScpiClient&) = delete;
    ScpiClient& operator=(const ScpiClient&) = delete;

    const Instrument& instrument() const { return in_; }
    // "host:port" or the serial device, as the operator's messages name it.
    QString where() const;

    ScpiOutcome open();
    void close();
    bool isOpen() const;

    // Sends a query and reads its one-line answer.
    ScpiOutcome query(const QString& command);
    // A query whose answer must be a number; the answer holds it as the instrument wrote it.
    ScpiOutcome queryNumber(const QString& command, double& value);
    // The identification, as the instrument gives it.
    ScpiOutcome identify() { return query(in_.identify); }
    // Sends a setting, then asks the error query: an entry there fails the setting.
    ScpiOutcome set(const QString& command);
    // The command `key` of the bench filled with args; a value outside the limit of the
    // same key is refused before anything is sent.
    ScpiOutcome setFrom(const QString& key, const TemplateArgs& args);

private:
    ScpiOutcome write(const QString& command);
    ScpiOutcome readLine(const QString& command);
    ScpiOutcome fail(ScpiFailure f, const QString& reason) const;
    bool lost() const;

    Instrument in_;
    std::unique_ptr<QIODevice> io_;
    QByteArray pending_;
};

} // namespace kv::instruments
