#pragma once

#include <QDialog>
#include <QList>

#include "station/equipment.h"

class QLabel;
class QTableWidget;

namespace kv::station {

// "标准设备": the bench's reference equipment, one row an item, edited in place.
class EquipmentDialog : public QDialog {
    Q_OBJECT
public:
    explicit EquipmentDialog(const QList<ReferenceEquipment>& equipment, QWidget* parent = nullptr);
    // What the rows hold; valid once accepted.
    QList<ReferenceEquipment> equipment() const { return equipment_; }

    void accept() override;

private:
    void addRow(const ReferenceEquipment& e);

    QTableWidget* table_;
    QLabel* problem_;
    QList<ReferenceEquipment> equipment_;
};

// The rows as typed, or the first row's mistake ("第 2 行：请填写编号"); serial numbers
// are the items' keys, so two rows may not share one.
struct EquipmentRows {
    QList<ReferenceEquipment> equipment;
    QString problem;
};
EquipmentRows ReadEquipmentRows(const QList<QStringList>& rows);

} // namespace kv::station
