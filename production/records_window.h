#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QAbstractTableModel>
#include <QWidget>

#include "production/queries.h"
#include "production/store.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QTableView;
class QTableWidget;
class QTabWidget;

namespace kv::production {

QString VerdictText(const QString& key); // "合格", "不合格", "未完成", "未验证", "出错"
QString PassText(const std::optional<bool>& pass);
QString PositionText(int position); // empty for a unit run alone
// A stored run's record as the window shows it.
QString RunHtml(const QJsonObject& record);

// The runs a search selects, fetched a page at a time as the view scrolls to its end.
class RunsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kPage = 100;
    void reset(ProductionStore* store, const RunFilter& filter);
    const RunRow& run(int row) const { return rows_[row]; }
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

private:
    ProductionStore* store_ = nullptr;
    RunFilter filter_;
    QList<RunRow> rows_;
    bool more_ = false;
};

// Draws the first-pass and final yield of each group as bars.
class YieldChart : public QWidget {
public:
    void setRows(const QList<YieldRow>& rows);
    QSize sizeHint() const override { return {480, 220}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QList<YieldRow> rows_;
};

// The window "生产记录": runs searched and opened, a unit's history, yields, CSV export.
class RecordsWindow : public QWidget {
    Q_OBJECT
public:
    // Without a target the window says `why` and shows nothing.
    RecordsWindow(const std::optional<DatabaseTarget>& target, const QString& why = {}, QWidget* parent = nullptr);
    ~RecordsWindow() override;

    // Tests give their own; the window's asks with a file dialog.
    void setFileChooser(std::function<QString()> choose) { chooseFile_ = std::move(choose); }
    void setPdfOpener(std::function<void(const QString&)> open) { openPdf_ = std::move(open); }

    void search();
    void showHistory(const QString& serial);
    void showYields();
    void exportCsv();
    void openRun(int row);
    QString status() const;

private:
    std::optional<RunFilter> filter();
    void say(const QString& text, bool error);

    std::unique_ptr<ProductionStore> store_;
    RunsModel model_;
    std::function<QString()> chooseFile_;
    std::function<void(const QString&)> openPdf_;

    QTabWidget* tabs_;
    QLineEdit* serial_;
    QLineEdit* from_;
    QLineEdit* to_;
    QLineEdit* operator_;
    QLineEdit* bench_;
    QComboBox* verdict_;
    QTableView* runs_;
    QLineEdit* historySerial_;
    QTableWidget* history_;
    QComboBox* group_;
    QTableWidget* yields_;
    YieldChart* chart_;
    QLabel* status_;
};

} // namespace kv::production
