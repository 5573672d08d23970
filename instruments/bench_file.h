#pragma once

#include <optional>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

namespace kv::instruments {

struct LineSetting {
    qint32 baud = 9600;
    int dataBits = 8;
    char parity = 'N'; // N, O or E
    int stopBits = 1;
};

// Where an instrument is reached: the raw SCPI socket of a LAN instrument, or a serial line.
struct Connection {
    enum class Kind { Tcp, Serial };
    Kind kind = Kind::Tcp;
    QString host;
    quint16 port = 5025;
    QString device;
    LineSetting line;
};

struct Range {
    double lo = 0;
    double hi = 0;
    bool contains(double v) const { return v >= lo && v <= hi; }
};

// One instrument of the bench: how to reach it and its commands as templates, with the
// defaults filled in where the bench file gives none.
struct Instrument {
    QString role; // what the bench calls it in its messages
    Connection connection;
    int timeoutMs = 2000;
    QString identify;   // the identification query
    QString errorQuery; // asked after every setting
    QMap<QString, QString> commands;
    QMap<QString, Range> limits; // settings outside are refused before they are sent
};

enum class VoltmeterWiring {
    One,       // one voltmeter; its leads are moved from output to output
    Switched,  // one voltmeter behind a switch that the bench closes per output
    PerOutput, // a voltmeter on each analog output
};

// A position of a bench that calibrates several units in one pass: its unit's serial port
// and its station address.
struct PositionPort {
    QString port;               // "COM3", or a device's path
    std::optional<int> address; // none: the search finds it
    bool operator==(const PositionPort&) const = default;
};
constexpr int kMaxPositions = 16;
// Why `port` is no position's port, empty when it is one: COMn (n from 1) or an absolute path.
QString PositionPortProblem(const QString& port);
// Why `address` is no unit's station address, empty when it is one (1 to 255).
QString PositionAddressProblem(int address);

// How the source is told the power factor: as it is, or as the angle between voltage and
// current.
enum class SourceAngle { PowerFactor, PhaseAngle };

struct Bench {
    QString name;
    Instrument source;
    SourceAngle setBy = SourceAngle::PowerFactor;
    int inductiveSign = +1; // the sign of the angle the source gives a lagging current
    VoltmeterWiring wiring = VoltmeterWiring::One;
    QList<Instrument> voltmeters; // one, or one per output
    std::optional<Instrument> referenceMeter;
    std::optional<Instrument> reset; // a relay or supply that switches the transducer
    double resetOffSeconds = 1.0;
    double resetOnSeconds = 2.0; // after "on", the unit's start before it is spoken to
    QList<PositionPort> positions; // empty: the station's settings say
};

// The source's phase angle in degrees for a lagging power factor: the angle by which the
// current lags, with the sign the source gives it.
double PhaseAngleFor(double powerFactor, int inductiveSign);

struct BenchParse {
    std::optional<Bench> bench;
    int line = 0;  // of the first mistake
    QString error; // "第 N 行：..." when refused
};

// A bench file is a few kB; this much is no bench file.
constexpr qint64 kMaxBenchBytes = 256 << 10;

BenchParse ParseBench(const QByteArray& json);
BenchParse LoadBenchFile(const QString& path);

// A command from its template: {value}, {phase} (1 to 3) and {output} (1 or 2) replaced.
// The value is written with a point and without group separators, whatever the locale.
struct TemplateArgs {
    std::optional<double> value;
    int phase = 0;
    int output = 0;
};
QString FillTemplate(const QString& tmpl, const TemplateArgs& args);

} // namespace kv::instruments
