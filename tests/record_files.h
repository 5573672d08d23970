#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace kv::test {

inline QJsonObject ReadJson(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return QJsonDocument::fromJson(f.readAll()).object();
}

// The one JSON record of a serial in a records folder.
inline QJsonObject RecordJsonOf(const QString& folder, const QString& serial)
{
    const QStringList json = QDir(folder).entryList({serial + "_*.json"});
    EXPECT_EQ(json.size(), 1) << serial.toStdString();
    return ReadJson(QDir(folder).filePath(json.value(0)));
}

// The PDF's text as pdftotext (poppler-utils) lays it out; pages end in a form feed.
inline QString PdfText(const QString& path)
{
    QProcess p;
    p.start("pdftotext", {"-layout", path, "-"});
    EXPECT_TRUE(p.waitForFinished(30000)) << "pdftotext (poppler-utils) did not run";
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

inline QStringList PdfPages(const QString& path)
{
    QStringList pages = PdfText(path).split('\f');
    if (!pages.isEmpty() && pages.last().trimmed().isEmpty())
        pages.removeLast();
    return pages;
}

} // namespace kv::test
