/*
 * Shows the station's reference equipment as an editable table and turns the typed rows back into
 * items. The constructor fills the table through addRow and points at the first item that still
 * lacks something. On OK, accept collects the cells as text and hands them to ReadEquipmentRows,
 * which works on plain strings and needs no widget. Either the whole table is accepted and stored,
 * or the first mistake is shown and the dialog stays open. The column order is shared by the
 * header labels, addRow and the reader, so a change to it has to be made in all three.
 */
#include "station/equipment_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSet>
#include <QTableWidget>
#include <QVBoxLayout>

#include "formlib/conversions.h"

namespace kv::station {

namespace {

// Unscoped so that the names serve directly as cell indexes. Columns comes last and so equals the
// number of real columns, 7.
enum Column { Name, Model, Serial, Certificate, Due, Role, Accuracy, Columns };

const EquipmentRole kRoles[] = {EquipmentRole::Source, EquipmentRole::Meter, EquipmentRole::Voltmeter};

} // namespace

// All or nothing: the first faulty row empties the result and ends the reading. No rows at all
// give an empty list without a problem.
EquipmentRows ReadEquipmentRows(const QList<QStringList>& rows)
{
    EquipmentRows out;
    QSet<QString> serials;
    for (int i = 0; i < rows.size(); ++i) {
        const QStringList& r = rows[i];
        ReferenceEquipment e;
        // value() gives an empty string for a cell the row does not have, so a short row reads as
        // unfilled fields instead of failing an index check.
        e.name = r.value(Name).trimmed();
        e.model = r.value(Model).trimmed();
        e.serial = r.value(Serial).trimmed();
        e.certificate = r.value(Certificate).trimmed();
        // Text that is not an ISO date gives an invalid QDate, the same as an empty cell.
        e.due = QDate::fromString(r.value(Due).trimmed(), Qt::ISODate);
        // A text that matches no role leaves the default, Source.
        for (EquipmentRole role : kRoles)
            if (RoleText(role) == r.value(Role))
                e.role = role;
        // The desktop's decimal sign, as every number the station reads.
        QString problem;
        try {
            // Left empty it is one more field to fill, said in the order of the row.
            if (!r.value(Accuracy).trimmed().isEmpty())
                e.accuracyPercent = StrToFloat(r.value(Accuracy).trimmed());
        } catch (const Exception&) {
            problem = QStringLiteral("准确度须是数值（小数点用“%1”，不用千位分隔符）").arg(QLocale::system().decimalPoint());
        }
        // A malformed accuracy is reported ahead of the other fields, since its message is already
        // set here and the general check is skipped.
        if (problem.isEmpty())
            problem = EquipmentProblem(e);
        // Compared after trimming, so "1207" and " 1207 " count as the same serial.
        if (problem.isEmpty() && serials.contains(e.serial))
            problem = QStringLiteral("编号 %1 已有").arg(e.serial);
        if (!problem.isEmpty()) {
            // Rows are counted from 1 for the reader: index 1 is reported as row 2. The problem
            // goes in last, so a percent sign typed into a serial is not taken for a placeholder.
            out.problem = QStringLiteral("第 %1 行：%2").arg(i + 1).arg(problem);
            out.equipment.clear();
            return out;
        }
        serials << e.serial;
        out.equipment << e;
    }
    return out;
}

EquipmentDialog::EquipmentDialog(const QList<ReferenceEquipment>& equipment, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("标准设备"));
    setAccessibleName(windowTitle());
    resize(860, 320);
    table_ = new QTableWidget(0, Columns);
    table_->setAccessibleName(QStringLiteral("标准设备列表"));
    table_->setHorizontalHeaderLabels({QStringLiteral("名称"), QStringLiteral("型号"), QStringLiteral("编号"),
                                       QStringLiteral("证书编号"), QStringLiteral("有效期至"), QStringLiteral("用途"),
                                       QStringLiteral("准确度±%")});
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table_->verticalHeader()->hide();
    for (const ReferenceEquipment& e : equipment)
        addRow(e);
    problem_ = new QLabel;
    problem_->setAccessibleName(QStringLiteral("提示"));
    problem_->setWordWrap(true);
    // The hint is about the rows as they were; an edit makes it stale until "确定" again.
    connect(table_, &QTableWidget::itemChanged, problem_, &QLabel::clear);
    // An item the bench's instruments added waits for what only the technician can give.
    for (int r = 0; r < equipment.size(); ++r) {
        const QString p = EquipmentProblem(equipment[r]);
        if (p.isEmpty())
            continue;
        problem_->setText(QStringLiteral("第 %1 行：%2").arg(r + 1).arg(p));
        // Finds the first empty cell of that row to put the cursor on. Role is left out because
        // its item is blank under the combo box, and Model because it may stay empty. If the
        // mistake is a value, such as an accuracy above 10, and no cell is empty, the cursor is
        // not moved.
        for (int c : {Name, Serial, Certificate, Due, Accuracy})
            if (table_->item(r, c)->text().isEmpty()) {
                table_->setCurrentCell(r, c);
                break;
            }
        break;
    }
    auto* add = new QPushButton(QStringLiteral("添加(&A)"));
    auto* remove = new QPushButton(QStringLiteral("删除(&D)"));
    add->setAccessibleName(QStringLiteral("添加"));
    remove->setAccessibleName(QStringLiteral("删除"));
    connect(add, &QPushButton::clicked, this, [this] {
        ReferenceEquipment e;
        e.due = QDate::currentDate().addYears(1);
        addRow(e);
        table_->setCurrentCell(table_->rowCount() - 1, Name);
        table_->editItem(table_->item(table_->rowCount() - 1, Name));
    });
    connect(remove, &QPushButton::clicked, this, [this] {
        // currentRow() is -1 when no cell is current, as in an empty table.
        if (table_->currentRow() >= 0)
            table_->removeRow(table_->currentRow());
    });
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &EquipmentDialog::accept);
    // Cancelling leaves equipment_ empty; it does not hold the list the dialog was opened with.
    connect(buttons, &QDialogButtonBox::rejected, this, &EquipmentDialog::reject);
    auto* row = new QHBoxLayout;
    row->addWidget(add);
    row->addWidget(remove);
    row->addStretch(1);
    row->addWidget(buttons);
    // The layout belongs to the dialog, which thereby becomes the parent of the widgets created
    // without one and deletes them.
    auto* top = new QVBoxLayout(this);
    top->addWidget(table_, 1);
    top->addWidget(problem_);
    top->addLayout(row);
}

void EquipmentDialog::addRow(const ReferenceEquipment& e)
{
    const int row = table_->rowCount();
    table_->insertRow(row);
    QLocale locale = QLocale::system();
    // Without this 1500 could be shown as "1,500", a form the reader's own message rules out.
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    // In the order of Column. An accuracy of 0 means not given and is shown as an empty cell,
    // which reads back as 0.
    const QStringList cells{e.name, e.model, e.serial, e.certificate, e.due.toString(Qt::ISODate), QString(),
                            e.accuracyPercent > 0 ? locale.toString(e.accuracyPercent, 'g', 12) : QString()};
    for (int c = 0; c < Columns; ++c)
        table_->setItem(row, c, new QTableWidgetItem(cells[c]));
    auto* role = new QComboBox;
    role->setAccessibleName(QStringLiteral("用途"));
    for (EquipmentRole r : kRoles)
        role->addItem(RoleText(r));
    role->setCurrentText(RoleText(e.role));
    table_->setCellWidget(row, Role, role);
}

void EquipmentDialog::accept()
{
    QList<QStringList> rows;
    for (int r = 0; r < table_->rowCount(); ++r) {
        QStringList cells;
        // Relies on addRow having put an item in each column and a combo box in Role; a row made
        // any other way would break the cast or the item access.
        for (int c = 0; c < Columns; ++c)
            cells << (c == Role ? static_cast<QComboBox*>(table_->cellWidget(r, c))->currentText()
                                : table_->item(r, c)->text());
        rows << cells;
    }
    const EquipmentRows read = ReadEquipmentRows(rows);
    if (!read.problem.isEmpty()) {
        problem_->setText(read.problem);
        return;
    }
    equipment_ = read.equipment;
    QDialog::accept();
}

} // namespace kv::station
