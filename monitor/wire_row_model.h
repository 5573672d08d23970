#pragma once

#include <deque>
#include <vector>

#include <QAbstractTableModel>
#include <QFont>

#include "monitor/wire_row.h"

namespace kv::monitor {

// The monitor's rows, newest last, kept to a limit: appending beyond it drops the oldest,
// so memory stays flat however long the tool runs.
class WireRowModel : public QAbstractTableModel {
public:
    static constexpr int DefaultLimit = 5000;

    explicit WireRowModel(int limit = DefaultLimit, QObject* parent = nullptr);

    int limit() const { return limit_; }
    // One insertion for the whole batch, then one removal of what no longer fits.
    void Append(std::vector<WireRow> rows);
    void Clear();
    const WireRow& row(int i) const { return rows_[static_cast<size_t>(i)]; }
    const QFont& bytesFont() const { return fixed_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    int limit_;
    std::deque<WireRow> rows_;
    QFont fixed_; // the bytes line up
};

} // namespace kv::monitor
