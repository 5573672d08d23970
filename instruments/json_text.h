#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

namespace kv::instruments {

// Offsets of every value in a JSON text by its path ("steps/3/source"), so that an error
// found after parsing can name its line. The text is valid JSON by then.
class JsonLocator {
public:
    explicit JsonLocator(const QByteArray& text);
    // The line of the value at path, or of its nearest enclosing value that is known.
    int line(const QString& path) const;

private:
    void ws();
    QString string();
    void value(const QString& path);

    const QByteArray& t_;
    qsizetype i_ = 0;
    QHash<QString, int> offsets_;
};

// The line (from 1) of a byte offset, for the parser's own errors.
int LineOfOffset(const QByteArray& text, qsizetype offset);

struct SmallFile {
    QByteArray text;
    QString error; // empty when read
};

// Reads a regular file of at most maxBytes without blocking, so that a FIFO with no writer
// or a device cannot hang the start, nor a huge file fill the memory.
SmallFile ReadSmallRegularFile(const QString& path, qint64 maxBytes);

} // namespace kv::instruments
