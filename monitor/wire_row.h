#pragma once

#include <QString>

#include "link/wire_observer.h"

namespace kv::monitor {

// One event of the wire as the monitor shows it, column by column. Empty columns stay out
// of the line.
struct WireRow {
    enum Column { Time, Event, Link, Port, LineSetting, Station, Request, Bytes, Timing, Outcome, ColumnCount };
    QString columns[ColumnCount];
    bool fault = false; // the transaction or the open went wrong
    // What the filter row picks by.
    enum class Kind { Other, Read, Write, Open };
    Kind kind = Kind::Other;
    int station = -1; // none for opens, closes and notices

    // The row as one line of text: what the trace, the log and Ctrl+C give.
    QString Line() const;
    // Every column, an empty one too, tab-separated: a line of the file "保存" writes.
    QString TabLine() const;
};

// A column's title, as the window's header and the saved file's first line show it.
QString ColumnTitle(int column);
// The saved file's first line: the titles, tab-separated.
QString TabHeader();

WireRow FormatWireRow(const WireEvent& event);

// The monitor's filter row: what a row must be to be shown. The default shows every row.
struct RowFilter {
    bool faultsOnly = false;
    int station = -1; // any
    WireRow::Kind kind = WireRow::Kind::Other; // Other: any kind
    QString text;     // in the hex or the words of the row, any case
};
bool RowMatches(const WireRow& row, const RowFilter& filter);

// The pieces, for whoever needs one alone.
QString DateAndTime(std::chrono::system_clock::time_point when); // yyyy-MM-dd HH:mm:ss.zzz, local time
// What the window shows of a row's time: without the date while it is the row before's.
QString TimeShown(const QString& dateAndTime, const QString& before);
QString PortText(int port, const std::string& device);                 // "COM1 (/dev/ttyS0)"
QString LinkName(const std::string& link);                      // "主窗口" for the tool's own
QString LineText(const LineSettings& line);                     // "9600bps 无校验 1位"
QString RequestText(uint8_t function, uint16_t reg, uint16_t data); // "读 0–28", "写参数 45 = 3"
QString HexBytes(const std::vector<uint8_t>& bytes);            // "01 03 00 00"
// The standard Modbus meaning of an exception code, in Chinese with the usual English name.
QString ExceptionMeaning(uint8_t code);
// Why an open failed, in the system's words, with a hint where one helps.
QString OpenFailureText(const LinkResult& result);
// What became of a reply.
QString OutcomeText(const WireEvent& reply);

} // namespace kv::monitor
