/*
 * Holds the wire monitor's rows in a deque and serves them to Qt views as a flat table. Batches
 * enter through Append at the bottom, and the oldest rows leave at the top once the limit is
 * passed. Views learn of a change through the begin and end calls around it, so the deque must not
 * be edited outside such a pair.
 */
#include "monitor/wire_row_model.h"

#include <algorithm>

#include <QBrush>
#include <QFontDatabase>
#include <QGuiApplication>

#include "formlib/palette.h"

namespace kv::monitor {

WireRowModel::WireRowModel(int limit, QObject* parent)
    : QAbstractTableModel(parent), limit_(std::max(1, limit)), fixed_(QFontDatabase::systemFont(QFontDatabase::FixedFont))
{
}

void WireRowModel::Append(std::vector<WireRow> rows)
{
    // An empty batch would announce a last row that lies before its first, which beginInsertRows
    // does not accept.
    if (rows.empty())
        return;
    // Of a batch larger than the limit only its newest rows could stay.
    if (rows.size() > static_cast<size_t>(limit_))
        rows.erase(rows.begin(), rows.end() - limit_);
    const int first = static_cast<int>(rows_.size());
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    for (WireRow& r : rows)
        rows_.push_back(std::move(r));
    endInsertRows();
    // With a limit of 5000, 4990 rows held and 30 appended, the insertion covers rows 4990 to
    // 5019, the excess is 20, and rows 0 to 19 go.
    const int excess = static_cast<int>(rows_.size()) - limit_;
    if (excess > 0) {
        beginRemoveRows({}, 0, excess - 1);
        rows_.erase(rows_.begin(), rows_.begin() + excess);
        endRemoveRows();
    }
}

void WireRowModel::Clear()
{
    beginResetModel();
    rows_.clear();
    endResetModel();
}

int WireRowModel::rowCount(const QModelIndex& parent) const
{
    // Cells of a table have no children, so a valid parent gets no rows.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int WireRowModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : WireRow::ColumnCount;
}

QVariant WireRowModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const WireRow& r = rows_[static_cast<size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        // The date once a day: on the first row and where it changes.
        if (index.column() == WireRow::Time)
            return TimeShown(r.columns[WireRow::Time],
                             index.row() > 0 ? rows_[static_cast<size_t>(index.row() - 1)].columns[WireRow::Time] : QString());
        return r.columns[index.column()];
    case Qt::ToolTipRole:
        return r.Line();
    case Qt::ForegroundRole:
        if (r.fault && index.column() == WireRow::Outcome)
            return QBrush(Readable(Qt::red, QGuiApplication::palette().color(QPalette::Base))); // on the theme's rows
        return {};
    case Qt::FontRole:
        if (index.column() == WireRow::Bytes)
            return fixed_;
        return {};
    default:
        return {};
    }
}

QVariant WireRowModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Row headers and the other roles fall to the base class, which numbers rows from 1.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    return ColumnTitle(section);
}

} // namespace kv::monitor
