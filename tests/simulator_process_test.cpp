// kv3370-sim as a program: its options, the files it places, its control channel and its
// echo, against the running process.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>

#include "link/serial_link.h"
#include "sim/log_output.h"
#include "sim/sim_options.h"
#include "tests/model_bench.h"
#include "tests/sim_bench.h"
#include "tests/sim_process.h"

using namespace kv;
using namespace kv::sim;
using kv::test::ControlClient;
using kv::test::PtyWire;
using kv::test::SimRun;

namespace {

// Builds a request the way the library does and copies its bytes out. The copy matters because the
// QByteArray outlives the local Frame, and PtyWire sends and the tests compare byte arrays.
QByteArray frame(uint8_t station, uint8_t fn, uint16_t reg, uint16_t data)
{
    const Frame f = BuildFrame(station, fn, reg, data);
    return QByteArray(reinterpret_cast<const char*>(f.data()), static_cast<int>(f.size()));
}

// Converts arguments to the form ParseSimOptions takes, so one QStringList in a table can feed
// both the parser called in this process and the command line of a real run.
std::vector<std::string> words(const QStringList& args)
{
    std::vector<std::string> out;
    for (const QString& a : args)
        out.push_back(a.toStdString());
    return out;
}

} // namespace

// Each bad value is checked twice: ParseSimOptions must return the exact line without a line
// break, and the running program must print that same line with one, exit with 2 and never get
// ready. A change of wording therefore has to be made in the parser and in this table together.
TEST(SimulatorOptions, BadValuesSayWhatIsWrongAndWhatIsAllowedInOneLine)
{
    const QString rates = "300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200";
    struct Row {
        QStringList args;
        QString line;
    };
    // Every row is added behind a valid --link, so the missing link is never what gets refused.
    // The limits sit next to the values: instruments take four ports in a row, so 65532 ends at
    // 65535 and is the last allowed, while 65533 would need 65536. A sign makes a station "not a
    // number", whereas 999 is a number that is out of range.
    const Row rows[] = {
        {{"--baud", "abc"}, "kv3370-sim: --baud abc: not a number; allowed: " + rates},
        {{"--baud", "12345"}, "kv3370-sim: --baud 12345: no such rate; allowed: " + rates},
        {{"--parity", "maybe"}, "kv3370-sim: --parity maybe: no such parity; allowed: none, odd or even"},
        {{"--stop", "3"}, "kv3370-sim: --stop 3: out of range; allowed: 1 or 2"},
        {{"--address", "999"}, "kv3370-sim: --address 999: out of range; allowed: a station 0 to 255"},
        {{"--address", "-1"}, "kv3370-sim: --address -1: not a number; allowed: a station 0 to 255"},
        {{"--address", "7x"}, "kv3370-sim: --address 7x: not a number; allowed: a station 0 to 255"},
        {{"--instruments", "65533"},
         "kv3370-sim: --instruments 65533: out of range; allowed: a port 1 to 65532 (it and the next three)"},
        {{"--param", "7=70000"},
         "kv3370-sim: --param 7=70000: out of range; allowed: REG=WORD, REG 0 to 255, WORD 0 to 65535"},
        {{"--param", "7"}, "kv3370-sim: --param 7: not REG=WORD; allowed: REG=WORD, REG 0 to 255, WORD 0 to 65535"},
        {{"--measure", "29=1"},
         "kv3370-sim: --measure 29=1: out of range; allowed: REG=WORD, REG 0 to 28, WORD 0 to 65535"},
        {{"--pf", "1.5"}, "kv3370-sim: --pf 1.5: out of range; allowed: -1 to 1"},
        {{"--fault", "loud"},
         "kv3370-sim: --fault loud: no such fault; allowed: silent, bad-crc, exception, short, trailing, split, late, "
         "other-station"},
        {{"--unit", "abc"}, "kv3370-sim: --unit abc: not a number; allowed: calibrated, or a seed 0 to 4294967295"},
        {{"--stop", "2", "--parity", "odd"},
         "kv3370-sim: --stop 2 with --parity odd: two stop bits only without parity; allowed: --stop 1, or --parity "
         "none"},
        {{"--bogus"}, "kv3370-sim: unknown option --bogus; kv3370-sim --help lists the options"},
        {{"--noise"}, "kv3370-sim: --noise needs a value; kv3370-sim --help lists the options"},
    };
    for (const Row& r : rows) {
        // Options start fresh for each row, so nothing that an earlier row set can hide or cause
        // an error in this one.
        SimOptions o;
        EXPECT_EQ(QString::fromStdString(ParseSimOptions(words(QStringList{"--link", "x"} + r.args), o)), r.line);
        SimRun sim(QStringList{"--link", "%D/com1"} + r.args);
        EXPECT_FALSE(sim.ready()) << r.line.toStdString();
        EXPECT_EQ(sim.exitCode(), 2) << r.line.toStdString();
        EXPECT_EQ(sim.errorText(), r.line + "\n");
    }
    // The one refusal the table cannot hold, since each of its rows already brings a --link.
    SimOptions o;
    EXPECT_EQ(ParseSimOptions({}, o), "kv3370-sim: --link PATH is missing; it names where the link to the line goes");
}

TEST(SimulatorOptions, NumbersAreDecimalOrHexadecimal)
{
    // One call mixes all accepted spellings. Leading zeros are dropped without changing the base:
    // 0600 stays 600 where octal would give 384, while 0x0600 is 1536 and 0x10 is 16.
    SimOptions o;
    ASSERT_EQ(ParseSimOptions(words({"--link", "x", "--param", "7=0600", "--param", "36=0x0600", "--address",
                                     "0x10", "--unit", "0042", "--baud", "019200", "--settle", "0.25"}),
                              o),
              "");
    EXPECT_EQ(o.params.at(7), 600); // not octal
    EXPECT_EQ(o.params.at(36), 0x600);
    EXPECT_EQ(o.address, 16);
    EXPECT_EQ(o.unitSeed, 42u);
    EXPECT_EQ(o.baud, 19200);
    EXPECT_EQ(o.settle, 0.25);
    // A prefix without digits and a number with a sign give no value at all, instead of being read
    // as 0 or 5.
    EXPECT_EQ(ParseWhole("0x"), std::nullopt);
    EXPECT_EQ(ParseWhole("+5"), std::nullopt);
    EXPECT_NE(QString::fromStdString(SimHelpText()).indexOf("decimal (leading zeros too: 0600 is six hundred) or hexadecimal after 0x"), -1);

    // The station the simulator then answers as.
    SimRun sim({"--link", "%D/com1", "--address", "0x2C", "--param", "44=02"});
    ASSERT_TRUE(sim.ready());
    PtyWire wire(sim.path("com1"));
    // Station 0x2C is 44 in decimal, and the frame asks it for one word of parameter 44, which the
    // command line set to 02. In the reply of eight bytes, byte 0 is the answering station and
    // byte 5 the low byte of the word, hence 44 and 2.
    ASSERT_TRUE(wire.send(frame(44, FnReadParameter, 44, 1)));
    const QByteArray reply = wire.receive(8, 2000);
    ASSERT_EQ(reply.size(), 8);
    EXPECT_EQ(reply[0], 44);
    EXPECT_EQ(reply[5], 2);
}

TEST(SimulatorOptions, EveryFaultIsNamedOnceAndListedWhereItIsChosen)
{
    // simplified() turns each run of white space, line breaks included, into one space, so an
    // entry that the help text breaks over two lines is still found as "name (what)".
    const QString help = QString::fromStdString(SimHelpText()).simplified(); // as wrapped
    QStringList names;
    // Walks the enumeration by number rather than the table, so a fault without a row in
    // FaultNames() shows up as zero rows and a doubled one as two. This relies on Silent being the
    // first and OtherStation the last enumerator, with no gaps between; a fault added behind
    // OtherStation needs a new end here.
    for (int f = static_cast<int>(Fault::Silent); f <= static_cast<int>(Fault::OtherStation); ++f) {
        int rows = 0;
        for (const FaultName& n : FaultNames())
            if (n.fault == static_cast<Fault>(f)) {
                ++rows;
                SimOptions o;
                EXPECT_EQ(ParseSimOptions({"--link", "x", std::string("--fault=") + n.name}, o), "") << n.name;
                EXPECT_EQ(o.fault, n.fault) << n.name;
                EXPECT_TRUE(help.contains(QString("%1 (%2)").arg(n.name, n.what))) << n.name;
            }
        EXPECT_EQ(rows, 1) << "fault " << f;
    }
    for (const FaultName& n : FaultNames())
        names << QString("`%1`").arg(n.name);
    // The README's list, in the table's order.
    QFile readme(KV3370_SOURCE_DIR "/README.md");
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll()).simplified();
    // Rebuilds the sentence from the table: all names but the last joined by commas, then "or" and
    // the last, as in `a`, `b` or `c`. The opening bracket searched for right after it makes a
    // README that lists a further name fail too.
    const QString listed = names.mid(0, names.size() - 1).join(", ") + " or " + names.last();
    EXPECT_TRUE(text.contains("`--fault` with " + listed + " (")) << listed.toStdString();
}

TEST(SimulatorOptions, ValuesAfterAnEqualsSignAndVersion)
{
    SimOptions o;
    // Only the first equals sign separates the option from its value: --param=7=0x0600 leaves
    // 7=0x0600, which is then split into register 7 and word 1536. The form with a space and the
    // form with an equals sign may be mixed in one command line.
    ASSERT_EQ(ParseSimOptions({"--link=x", "--baud=19200", "--param=7=0x0600", "--measure", "28=5", "--pace"}, o), "");
    EXPECT_EQ(o.link, "x");
    EXPECT_EQ(o.baud, 19200);
    EXPECT_EQ(o.params.at(7), 0x600);
    EXPECT_EQ(o.measures.at(28), 5);
    EXPECT_TRUE(o.pace);
    // An option that is a plain switch refuses a value instead of ignoring it, and an unknown
    // option is reported by its name alone, without the =1 behind it.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } refused[] = {
        {{"--link=x", "--pace=1"}, "kv3370-sim: --pace takes no value; kv3370-sim --help lists the options"},
        {{"--link=x", "stray"}, "kv3370-sim: unexpected argument stray; kv3370-sim --help lists the options"},
        {{"--link=x", "--bogus=1"}, "kv3370-sim: unknown option --bogus; kv3370-sim --help lists the options"},
    };
    for (const auto& r : refused) {
        SimOptions bad;
        EXPECT_EQ(ParseSimOptions(r.args, bad), r.line);
    }

    // No --link is given here, yet the exit code must be 0: the version has to be answered before
    // the parser insists on a link.
    QProcess version;
    version.start(KV3370_SIM, {"--version"});
    ASSERT_TRUE(version.waitForFinished(10000));
    EXPECT_EQ(version.exitCode(), 0);
    const QString printed = QString::fromUtf8(version.readAllStandardOutput());
    EXPECT_TRUE(printed.startsWith("kv3370-sim version ")) << printed.toStdString();
}

TEST(SimulatorFiles, TheLinkReplacesOnlyASymbolicLinkOfItsOwnOrADanglingOne)
{
    struct Row {
        const char* name;
        // Puts something at the path before the simulator starts. The lambdas return nothing
        // because gtest's ASSERT macros need that, and a failed ASSERT leaves only the lambda, not
        // the test around it.
        void (*plant)(const QString& path);
        bool replaced;
        const char* message; // the end of the refusal
    };
    const Row rows[] = {
        {"nothing there", [](const QString&) {}, true, ""},
        {"a dangling link", [](const QString& p) { ASSERT_EQ(::symlink("/nonexistent/pts", qPrintable(p)), 0); },
         true, ""},
        {"a link to a pseudo-terminal", [](const QString& p) { ASSERT_EQ(::symlink("/dev/pts/ptmx", qPrintable(p)), 0); },
         true, ""},
        {"a regular file",
         [](const QString& p) {
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write("precious");
         },
         false, " exists and is not a symbolic link; not replaced (remove it or choose another --link)\n"},
        {"a folder", [](const QString& p) { ASSERT_TRUE(QDir().mkdir(p)); }, false,
         " exists and is not a symbolic link; not replaced (remove it or choose another --link)\n"},
        {"a link to a file",
         [](const QString& p) {
             QFile f(p + ".target");
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write("precious");
             ASSERT_EQ(::symlink(qPrintable(p + ".target"), qPrintable(p)), 0);
         },
         false, ".target, not to a pseudo-terminal; not replaced\n"},
    };
    for (const Row& r : rows) {
        // Each row gets a folder of its own, so what one row planted cannot stand in the way of
        // the next.
        QTemporaryDir dir;
        const QString link = dir.filePath("com1");
        r.plant(link);
        SimRun sim({"--link", link});
        EXPECT_EQ(sim.ready(), r.replaced) << r.name;
        if (r.replaced) {
            EXPECT_TRUE(QFileInfo(link).isSymLink()) << r.name;
            EXPECT_TRUE(QFileInfo(link).symLinkTarget().startsWith("/dev/pts/")) << r.name;
            // The checks below are about refusals and do not apply to a link that was rightly
            // replaced.
            continue;
        }
        EXPECT_EQ(sim.exitCode(), 1) << r.name;
        EXPECT_TRUE(sim.errorText().startsWith("kv3370-sim: --link " + link)) << r.name;
        // Only the start and the end of the message are compared, since the folder's name differs
        // from run to run. For the link to a file, the text between them also names where that
        // link leads.
        EXPECT_TRUE(sim.errorText().endsWith(r.message)) << sim.errorText().toStdString();
        // symLinkTarget() is empty for anything that is not a link, so this one check serves the
        // file, the folder and the foreign link: none of them may have turned into a link to a
        // terminal.
        EXPECT_FALSE(QFileInfo(link).symLinkTarget().startsWith("/dev/pts/")) << r.name;
        if (!QFileInfo(link).isDir()) {
            // canonicalFilePath() follows a link, so the same read checks the plain file itself
            // and, for the link, the file it leads to. Neither may have been emptied or written.
            QFile kept(QFileInfo(link).canonicalFilePath());
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << r.name;
            EXPECT_EQ(kept.readAll(), "precious") << r.name;
        }
    }
}

TEST(SimulatorFiles, TheWireLogIsANewFileOfMode0600InAFolderOnlyTheUserWrites)
{
    struct Row {
        const char* name;
        void (*plant)(const QString& dir);
        bool opened;
        const char* message;
    };
    const Row rows[] = {
        {"a new file", [](const QString&) {}, true, ""},
        {"its own log of an earlier run",
         [](const QString& d) {
             QFile f(d + "/wire.log");
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write("earlier run\n");
             // The mode is set by hand because a newly created file takes its mode from the umask,
             // commonly 0644, and the simulator accepts an earlier log only at 0600.
             f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
         },
         true, ""},
        {"a planted link",
         [](const QString& d) { ASSERT_EQ(::symlink(qPrintable(d + "/victim"), qPrintable(d + "/wire.log")), 0); },
         false, "/wire.log is a symbolic link; not followed\n"},
        {"a planted hard link",
         [](const QString& d) {
             // The victim belongs to this user and has mode 0600, so owner and mode alone cannot
             // tell it from an earlier log. What differs is that the file has two names, and so a
             // link count of two.
             QFile f(d + "/victim");
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
             ASSERT_EQ(::link(qPrintable(d + "/victim"), qPrintable(d + "/wire.log")), 0);
         },
         false, "/wire.log exists and is not an earlier wire log of this user (mode 0600); not used\n"},
        {"a file others may read",
         [](const QString& d) {
             QFile f(d + "/wire.log");
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             ASSERT_EQ(::chmod(qPrintable(d + "/wire.log"), 0644), 0);
         },
         false, "/wire.log exists and is not an earlier wire log of this user (mode 0600); not used\n"},
        {"a folder others can write", [](const QString& d) { ASSERT_EQ(::chmod(qPrintable(d), 0777), 0); }, false,
         " is not the user's own or others can write it; choose a folder of yours\n"},
        {"a shared folder with the sticky bit", [](const QString& d) { ASSERT_EQ(::chmod(qPrintable(d), 01777), 0); },
         false, " is not the user's own or others can write it; choose a folder of yours\n"},
    };
    for (const Row& r : rows) {
        QTemporaryDir dir;
        r.plant(dir.path());
        const QString log = dir.filePath("wire.log");
        SimRun sim({"--link", dir.filePath("com1"), "--log", log});
        EXPECT_EQ(sim.ready(), r.opened) << r.name << ": " << sim.errorText().toStdString();
        if (!r.opened) {
            EXPECT_EQ(sim.exitCode(), 1) << r.name;
            EXPECT_TRUE(sim.errorText().endsWith(r.message)) << r.name << ": " << sim.errorText().toStdString();
            // Neither way of planting may lead log text into the victim: through the symbolic link
            // it would have been created, through the hard link it would have grown from empty. In
            // the other rows there is no victim and the check passes by itself.
            EXPECT_FALSE(QFile::exists(dir.filePath("victim")) && QFileInfo(dir.filePath("victim")).size() > 0)
                << r.name;
            continue;
        }
        sim.stop();
        struct stat st {};
        // lstat looks at the name itself, so a link left at the log's path would be seen as a
        // link. The mask 07777 takes in the special bits as well, not just the nine for reading,
        // writing and executing.
        ASSERT_EQ(::lstat(qPrintable(log), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << r.name;
        QFile f(log);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        EXPECT_TRUE(text.contains("kv3370-sim at ")) << r.name;
        if (QByteArray(r.name).startsWith("its own")) {
            // The earlier text must still come first and the new run's heading was found as well,
            // so an old log is added to, not cut off.
            EXPECT_TRUE(text.startsWith("earlier run\n"));
        }
    }
}

// /dev/zero once grew the simulator to gigabytes, a folder passed as a unit without errors.
TEST(SimulatorFiles, UnitErrorsAreReadOnlyFromARegularFileOfSensibleSize)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo");
    // Opening a pipe like this for reading normally waits until somebody opens it for writing, and
    // nobody does here. The simulator must find out what the path is without getting stuck on it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString big = dir.filePath("big");
    QFile f(big);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // One byte over the limit: 64 times 1024 is 65536, and the file holds 65537. The close that
    // follows writes out what QFile still buffers, so the simulator sees the full size.
    f.write(QByteArray(64 * 1024 + 1, '\n'));
    f.close();
    struct Case {
        QString path;
        QString said;
    };
    for (const Case& c : {Case{"/dev/zero", "/dev/zero: not a regular file"}, Case{fifo, fifo + ": not a regular file"},
                          Case{dir.path(), dir.path() + ": not a regular file"}, Case{big, big + ": larger than 64 kB"},
                          Case{"", ": empty; a file name is needed"}}) {
        SimRun bad({"--link", "%D/com1", "--unit-errors", c.path});
        EXPECT_FALSE(bad.ready());
        EXPECT_EQ(bad.exitCode(), 2) << c.path.toStdString();
        EXPECT_EQ(bad.errorText(), "kv3370-sim: --unit-errors " + c.said + "\n");
    }
}

TEST(SimulatorControlSocket, TheSocketTakesCommandsAndSurvivesBadOnes)
{
    // This run is there for its folder: the unit file is written into it below, and the run that
    // is really tested gets that file by its full path.
    SimRun sim({"--link", "%D/com1", "--log", "%D/wire.log", "--control", "%D/control", "--unit-errors", "%D/unit",
                "--settle", "0"},
               0);
    // The error file is read at start: give it, then start again.
    sim.stop();
    {
        // The block ends the QFile's life, which closes and flushes it before the next simulator
        // reads it.
        QFile f(sim.path("unit"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("output 1 2.8\nsensitivity 3 -3\n");
    }
    SimRun bad({"--link", "%D/com1", "--unit-errors", sim.path("nothing-here")});
    EXPECT_EQ(bad.exitCode(), 2);
    EXPECT_EQ(bad.errorText(), "kv3370-sim: --unit-errors " + sim.path("nothing-here") + ": No such file or directory\n");

    SimRun run({"--link", "%D/com1", "--log", "%D/wire.log", "--control", "%D/control", "--unit-errors",
                sim.path("unit"), "--settle", "0"});
    ASSERT_TRUE(run.ready()) << run.errorText().toStdString();
    struct stat st {};
    ASSERT_EQ(::lstat(qPrintable(run.path("control")), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ControlClient control(run.path("control"));
    ASSERT_TRUE(control.connected());
    // Output 1 is 2.8 % too high by the unit file, and 5 V times 1.028 is 5.14 V.
    EXPECT_EQ(control.ask("voltmeter 1"), "5.140");
    EXPECT_EQ(control.ask("source all pf 0.5 current 0.5"), "ok");
    EXPECT_EQ(control.ask("frobnicate"), "error: unknown command frobnicate; commands: source [a|b|c|all] [voltage "
                                         "PU] [current PU] [pf PF | angle DEG]; reset; voltmeter 1|2; state; help");
    // Bytes that are not text are handed back as they came, and only the first word is named: the
    // word behind the space and the carriage return stay out of the answer.
    EXPECT_TRUE(control.ask("\x01\xff garbage\r").starts_with("error: unknown command \x01\xff;"));
    EXPECT_TRUE(control.ask("voltmeter 9").starts_with("error: voltmeter 9"));
    // 5000 characters exceed the 4096 a line may have. The next question goes over the same
    // connection, so an overlong line is answered with an error without costing the client its
    // place.
    EXPECT_TRUE(control.ask(std::string(5000, 'x')).starts_with("error: line longer than 4096 bytes"));
    const std::string state = control.ask("state");
    // The power factor of 0.5 set above is the cosine of 60 degrees. The -3 comes from
    // "sensitivity 3 -3" and stands fourth in the list because the entries count from 0.
    EXPECT_NE(state.find("\"angle_deg\":60"), std::string::npos) << state;
    EXPECT_NE(state.find("\"sensitivity_percent\":[0,0,0,-3,"), std::string::npos) << state;

    // The source set through the socket is what the wire reads: current A at half of 97 %.
    PtyWire wire(run.path("com1"));
    ASSERT_TRUE(wire.send(frame(1, FnReadRegisters, 14, 1)));
    const QByteArray reply = wire.receive(7, 2000);
    ASSERT_EQ(reply.size(), 7);
    // Half current with a sensitivity 3 % low is 0.5 times 0.97, or 0.485, sent as 4850. That is
    // 0x12F2: without the casts to uint8_t the low byte 0xF2 could be taken as negative, and its
    // sign bits would spoil the combined value.
    EXPECT_EQ((uint8_t(reply[3]) << 8) | uint8_t(reply[4]), 4850);

    // A second client, after the first has gone.
    {
        ControlClient other(run.path("control"));
        EXPECT_EQ(other.ask("reset"), "ok");
    }
    ControlClient third(run.path("control"));
    EXPECT_EQ(third.ask("help").substr(0, 9), "commands:");
    EXPECT_TRUE(run.running());
    run.stop();
    EXPECT_FALSE(QFileInfo::exists(run.path("control"))); // taken away at the end
}

// Reads the wire log from the run's folder. A log that cannot be opened gives an empty text, so a
// caller that counts a message gets 0 and its expectation fails.
QString WireLogText(const SimRun& sim)
{
    QFile f(sim.path("wire.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// A control client that sends and never reads once held the line up for a second a reply.
TEST(SimulatorLine, AControlClientThatReadsNothingNeverDelaysTheLineAndIsDropped)
{
    SimRun sim({"--link", "%D/com1", "--log", "%D/wire.log", "--control", "%D/control"});
    ASSERT_TRUE(sim.ready()) << sim.errorText().toStdString();
    ControlClient stalled(sim.path("control"));
    ASSERT_TRUE(stalled.connected());
    std::string burst;
    for (int n = 0; n < 200; ++n)
        burst += "state\n";
    // The work is done in the condition. Each burst holds 200 commands of six bytes, 1200 in all,
    // and up to 20 bursts ask for 4000 answers that are never read. Sending may fail earlier, once
    // the simulator has dropped the client, and that ends the loop.
    for (int n = 0; n < 20 && stalled.sendRaw(burst); ++n) {
    }
    PtyWire wire(sim.path("com1"));
    const QByteArray request = frame(1, FnReadParameter, 45, 1);
    for (int n = 0; n < 5; ++n) {
        ASSERT_TRUE(wire.send(request));
        // The wait is kept shorter than a second on purpose: with a longer one, a line that is
        // held up for a second a reply would still pass.
        EXPECT_EQ(wire.receive(8, 600).size(), 8) << "reply " << n << " held up";
    }
    // Exactly one line: the drop is logged, and not once more for each answer that could not be
    // delivered.
    EXPECT_EQ(WireLogText(sim).count("control: client dropped: it reads none of its answers"), 1);
    ControlClient next(sim.path("control"));
    EXPECT_EQ(next.ask("voltmeter 1"), "5.000") << "the channel goes on for others";
}

// The wire log on a pipe that nobody reads (started without --log by a harness that never
// looks at the output again) once blocked the simulator in its write after some 64 KiB of
// log, and from then on no request was answered.
TEST(SimulatorLine, AWireLogNobodyReadsNeverHoldsUpTheLine)
{
    SimRun sim({"--link", "%D/com1"});
    ASSERT_TRUE(sim.ready()) << sim.errorText().toStdString();
    PtyWire wire(sim.path("com1"));
    // The longest reply makes the most log: 29 registers are 58 bytes, and station, function, byte
    // count and a two-byte check sum bring it to 63. A thousand exchanges at some 250 bytes give
    // about 250 kB of log.
    const QByteArray request = frame(1, FnReadRegisters, 0, 29);
    // Some 250 bytes of log each, well past what a pipe holds.
    for (int n = 0; n < 1000; ++n) {
        ASSERT_TRUE(wire.send(request));
        ASSERT_EQ(wire.receive(63, 2000).size(), 63) << "reply " << n << " held up";
    }
}

// What a pipe cannot take waits in order; beyond the bound lines are counted and the count
// is said once the reader catches up; a reader that has gone takes nothing and holds nothing up.
TEST(SimulatorLog, WhatThePipeCannotTakeWaitsInOrderAndWhatIsBeyondTheBoundIsCounted)
{
    // A write to a pipe whose reader has gone fails instead of ending the test.
    struct IgnorePipeSignal {
        // The old handler is kept and put back by the destructor, so it is restored even when an
        // ASSERT leaves the test early.
        void (*was)(int) = std::signal(SIGPIPE, SIG_IGN);
        ~IgnorePipeSignal() { std::signal(SIGPIPE, was); }
    } ignore;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    // The sizes are chosen to reach both limits. 400 lines of 100 bytes are 40000 bytes; the pipe
    // is asked to hold 4096 and the log may keep 20000, so some lines must wait and others must be
    // dropped.
    constexpr size_t kBound = 20000;
    constexpr int kLines = 400;
    // Every line is padded to 99 characters, and the line break makes it 100 bytes, which the sum
    // over the kept lines further down relies on. The number at its start shows whether the order
    // was kept.
    auto text = [](int n) { return QStringLiteral("line %1 ").arg(n, 4, 10, QChar('0')).leftJustified(99, '.'); };
    LogOutput out(fds[1], kBound);
    // Written on a thread of its own: a log that blocks fails here instead of hanging the test.
    auto writing = std::async(std::launch::async, [&] {
        for (int n = 0; n < kLines; ++n)
            out.write(text(n).toStdString());
    });
    const bool returned = writing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Must come before the ASSERT below. A future from std::async waits in its destructor for the
    // thread to end, so returning with the writer still blocked would hang the test. With the
    // reading end closed, and the signal ignored, the blocked write fails and the thread finishes.
    if (!returned)
        ::close(fds[0]); // lets the blocked write end
    ASSERT_TRUE(returned) << "the log blocked on a full pipe";
    EXPECT_TRUE(out.waiting());

    QByteArray read;
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // Takes what is in the pipe now. The reading end was made non-blocking, so an empty pipe ends
    // the loop with an error from read instead of stopping the test.
    auto drain = [&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            read.append(buf, static_cast<int>(n));
    };
    // Reading and flushing take turns because one flush can hand over no more than the pipe has
    // room for. The limit on rounds turns a log that never empties into a failure instead of an
    // endless loop.
    for (int round = 0; round < 10000 && out.waiting(); ++round) {
        drain();
        out.flush();
    }
    // The last flush may have filled the pipe again after the last read, so it is emptied once
    // more.
    drain();
    const QStringList lines = QString::fromUtf8(read).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 2);
    // The last line is the note about dropped lines and not one of the 400. If 240 lines came
    // through, for instance, the note must speak of 160.
    const int kept = static_cast<int>(lines.size()) - 1;
    // The lines kept must be the first ones, without a gap: what arrives after the bound is
    // reached is dropped, and nothing that already waits is thrown out to make room.
    for (int k = 0; k < kept; ++k)
        ASSERT_EQ(lines[k], text(k)) << "line " << k << " out of order or lost";
    EXPECT_GE(kept * 100, static_cast<int>(kBound)) << "the whole bound is used before anything is dropped";
    EXPECT_EQ(lines.last(), QStringLiteral("%1 log lines dropped: nobody read the log").arg(kLines - kept));
    EXPECT_FALSE(out.waiting());

    ::close(fds[0]);
    out.write("after the reader went");
    EXPECT_FALSE(out.waiting()) << "nothing is kept for a reader that has gone";
    ::close(fds[1]);
}

// With every descriptor taken the listener stays readable: the simulator once spun on it.
TEST(SimulatorLine, OutOfDescriptorsItWaitsWithoutSpinningAndSaysSoOnce)
{
    QTemporaryDir dir;
    // A plain QProcess, because the simulator has to be started through a shell that sets the
    // limit first. The test must therefore stop it itself at the end.
    QProcess sim;
    // Descriptors this process lets the child inherit would count against the limit: closed first.
    const char* script = "for f in /proc/$$/fd/*; do n=${f##*/}; [ \"$n\" -gt 2 ] && eval \"exec $n>&-\"; done 2>/dev/null;"
                         " ulimit -n 12; exec \"$0\" \"$@\"";
    sim.start("/bin/bash", {"-c", script, KV3370_SIM, "--link", dir.filePath("com1"), "--log", dir.filePath("wire.log"),
                            "--control", dir.filePath("control")});
    ASSERT_TRUE(kv::test::WaitForReady(sim, 5000));
    std::vector<std::unique_ptr<ControlClient>> clients;
    // Of 12 descriptors the three standard ones leave nine, and the terminal, the log and the
    // listening socket need theirs too, so ten clients can never all be accepted. The rest stay in
    // the socket's queue and keep it readable.
    for (int n = 0; n < 10; ++n)
        clients.push_back(std::make_unique<ControlClient>(dir.filePath("control")));
    // Returns the processor time the simulator has used so far. The program's name stands in
    // brackets in /proc/PID/stat and may hold spaces, so the line is cut behind the last bracket.
    // What remains starts with field 3, which puts fields 14 and 15, the user and system time, at
    // 11 and 12.
    const auto cpuTicks = [&] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(sim.processId()));
        if (!stat.open(QIODevice::ReadOnly))
            return -1LL;
        const QList<QByteArray> f = stat.readAll().split(')').last().trimmed().split(' ');
        return f.value(11).toLongLong() + f.value(12).toLongLong(); // utime, stime
    };
    // Gives the rush of connections time to pass, so that the two seconds measured next show the
    // simulator at rest.
    QThread::msleep(300);
    const long long before = cpuTicks();
    QThread::msleep(2000);
    const long long used = cpuTicks() - before;
    EXPECT_LT(used, 100) << "ticks of CPU in 2 s"; // 200 when it spins
    QFile log(dir.filePath("wire.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(log.readAll()).count("control: no descriptor left for a client"), 1);
    // Descriptors freed, the waiting clients are taken in turn, down to the last one.
    while (clients.size() > 1)
        clients.erase(clients.begin());
    EXPECT_EQ(clients.front()->ask("voltmeter 1"), "5.000");
    kv::test::StopProcess(sim);
}

// A second simulator at a live one's link or socket once took it over, and the first one's
// exit removed the second's.
TEST(SimulatorLine, ALiveSimulatorsLinkAndSocketAreInUseAndEachRemovesOnlyItsOwn)
{
    SimRun first({"--link", "%D/com1", "--log", "%D/wire.log", "--control", "%D/control"});
    ASSERT_TRUE(first.ready());
    const QString link = first.path("com1"), control = first.path("control");
    const QString pty = QFileInfo(link).symLinkTarget();
    // Two ways to collide: the first uses the live link itself, the second brings a link of its
    // own and only shares the control socket. The second shows that the socket is checked
    // separately.
    for (const QStringList& args : {QStringList{"--link", link}, QStringList{"--link", "%D/other", "--control", control}}) {
        SimRun second(args);
        EXPECT_FALSE(second.ready()) << args.join(' ').toStdString();
        EXPECT_EQ(second.exitCode(), 1);
        EXPECT_TRUE(second.errorText().contains(" is in use: a running simulator's")) << second.errorText().toStdString();
    }
    // The refused runs must have left the link on the first simulator's terminal, and the question
    // below shows that its socket is still the one at that path.
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), pty);
    ControlClient client(control);
    EXPECT_EQ(client.ask("voltmeter 1"), "5.000");

    // Replaced meanwhile by files of someone else's: they stay when the simulator ends.
    ASSERT_TRUE(QFile::remove(link) && QFile::remove(control));
    for (const QString& p : {link, control}) {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("precious");
    }
    first.stop();
    EXPECT_TRUE(QFileInfo(link).isFile() && !QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo(control).isFile());

    // Its own it removes.
    SimRun again({"--link", "%D/com1", "--control", "%D/control"});
    ASSERT_TRUE(again.ready());
    again.stop();
    // Both questions are needed: exists() follows a link and says no for one whose terminal is
    // gone, so a link left behind would only show through isSymLink().
    EXPECT_FALSE(QFileInfo::exists(again.path("com1")) || QFileInfo(again.path("com1")).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(again.path("control")));
}

TEST(SimulatorEcho, EveryRequestComesBackAheadOfItsReply)
{
    struct Row {
        const char* name;
        QStringList args;
        QByteArray request;
        // Length of the reply without the echo; 0 means that the simulator stays silent as a
        // station.
        int replySize;
        bool echoed;
    };
    const QByteArray read = frame(1, FnReadParameter, 45, 1);
    // The reply to a write has the same bytes as the request, so with echo the wire carries the
    // same eight bytes twice. Only the total of 16 shows that both were sent.
    const QByteArray write = frame(1, FnWriteParameter, 44, 3);
    const QByteArray block = frame(1, FnReadRegisters, 0, 29);
    // Addressed to station 9, while the simulator answers as station 1 here. The echo belongs to
    // the line and not to the station, so it comes back all the same.
    const QByteArray foreign = frame(9, FnReadParameter, 45, 1);
    const Row rows[] = {
        {"read, echo", {"--echo"}, read, 8, true},
        {"read, no echo", {}, read, 8, false},
        {"write: its reply is a copy too", {"--echo"}, write, 8, true},
        {"block, echo, paced", {"--echo", "--pace"}, block, 63, true},
        {"another station: the echo alone", {"--echo"}, foreign, 0, true},
    };
    for (const Row& r : rows) {
        SimRun sim(QStringList{"--link", "%D/com1", "--log", "%D/wire.log"} + r.args);
        ASSERT_TRUE(sim.ready()) << r.name;
        PtyWire wire(sim.path("com1"));
        ASSERT_TRUE(wire.send(r.request)) << r.name;
        const int expected = (r.echoed ? 8 : 0) + r.replySize;
        // Asks for one byte more than is due, so that a surplus byte, such as the start of a
        // second echo, is caught instead of being left unread.
        const QByteArray got = wire.receive(expected + 1, 600);
        ASSERT_EQ(got.size(), expected) << r.name;
        if (r.echoed) {
            EXPECT_EQ(got.left(8), r.request) << r.name;
        }
        if (r.replySize > 0) {
            // Skips the echo, if there is one, so that the check sum and the function code are
            // those of the reply and not of the returned request.
            const QByteArray reply = got.mid(r.echoed ? 8 : 0);
            EXPECT_TRUE(ReplyCrcValid(reinterpret_cast<const uint8_t*>(reply.constData()), reply.size())) << r.name;
            EXPECT_EQ(uint8_t(reply[1]), uint8_t(r.request[1])) << r.name;
        }
    }
}

// Over the pseudo-terminal in real time. The default link reads every block reply to its
// time-out, so the sequence takes about half a minute there; CTest runs it with each link.
TEST(SimulatorBench, TheFactorySequenceOverTheLineAndTheControlChannelCalibratesAUnit)
{
    QTemporaryDir dir;
    {
        QFile f(dir.filePath("unit"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("phase A 0.7\nphase B -0.9\nsensitivity 0 2.5\nsensitivity 4 -2\nsensitivity 7 1.5\n"
                "sensitivity 10 -2.5\nsensitivity 13 3\noutput 1 2.8\noutput 2 -3\n");
    }
    // Unlike the socket test, this run has settling and noise, so the calibration has to wait for
    // readings to settle and to bear small scatter, hence the tolerances below.
    SimRun sim({"--link", "%D/com1", "--log", "%D/wire.log", "--control", "%D/control", "--unit-errors",
                dir.filePath("unit"), "--settle", "0.05", "--noise", "2"});
    ASSERT_TRUE(sim.ready()) << sim.errorText().toStdString();
    ControlClient control(sim.path("control"));
    ASSERT_TRUE(control.connected());
    kv::test::WireBench bench(sim.path("com1"), control, QuickLink());
    ASSERT_TRUE(bench.opened);
    // Has to follow --settle above: 12 times 0.05 is 0.6. If the one is raised without the other,
    // readings are taken while they still move.
    bench.settleWait = 0.6; // twelve time constants
    // The unit must read wrong before it is calibrated; otherwise the empty lists after the
    // calibration would prove nothing.
    EXPECT_FALSE(kv::test::ReadsOff(bench, 0.5, 5).empty()); // uncalibrated
    EXPECT_EQ(bench.voltmeter(1), 5.14);

    ASSERT_EQ(bench.calibrate(), "");
    EXPECT_EQ(bench.typed[0], "5.140"); // typed into the prompt as the meter showed it
    // Output 2 is 3 % low by the unit file: 5 V times 0.97 is 4.85 V.
    EXPECT_EQ(bench.typed[1], "4.850");
    EXPECT_EQ(kv::test::ReadsOff(bench, 1.0, 5), std::vector<std::string>{});
    EXPECT_EQ(kv::test::ReadsOff(bench, 0.5, 5), std::vector<std::string>{});
    EXPECT_NEAR(bench.voltmeter(1), 5.0, 0.005);
    EXPECT_NEAR(bench.voltmeter(2), 5.0, 0.005);
    const std::string state = control.ask("state");
    // +0.7 and -0.9 degrees are 35.84 and -46.08 counts; the noise may move them by one.
    int a = 0, b = 0, c = 0;
    // sscanf matches from where it is pointed, so the key is looked up first. A result of 3 means
    // that all three numbers were read. Phase C has no entry in the unit file, so its value should
    // stay near 0.
    const size_t at = state.find("\"compensation\":[");
    ASSERT_NE(at, std::string::npos) << state;
    ASSERT_EQ(std::sscanf(state.c_str() + at, "\"compensation\":[%d,%d,%d]", &a, &b, &c), 3) << state;
    EXPECT_NEAR(a, 36, 1);
    EXPECT_NEAR(b, -46, 1);
    EXPECT_NEAR(c, 0, 1);
    // A reading right after a change of the source is still on its way.
    bench.source(1.0, 1.0, 0.5);
    const auto early = bench.readRegisters(14, 1);
    ASSERT_TRUE(early);
    EXPECT_GT((*early)[0], 5100);
}
