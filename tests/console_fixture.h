#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include "console/main.h"
#include "formlib/formlib.h"
#include "tests/fixtures.h"

namespace kv::test {

inline const QString kTitle = QStringLiteral("KV3370-5标定软件 V1.0");

inline QStringList Lines(const TMainForm& form)
{
    QStringList out;
    for (int i = 0; i < form.ListBox->count(); ++i)
        out << form.ListBox->item(i)->text();
    return out;
}

// The main window over an in-process transducer; message boxes are recorded, not shown.
class ConsoleTest : public InProcessTest {
protected:
    void SetUp() override
    {
        InProcessTest::SetUp();
        SetApplicationTitle(kTitle);
        SetMessageSink([this](const BoxShown& b) {
            boxes.push_back(b);
            if (atBox)
                atBox(b);
        });
        form = std::make_unique<TMainForm>();
        MainForm = form.get();
    }
    void TearDown() override
    {
        atBox = nullptr; // it may hold the finished test's locals
        form.reset();
        MainForm = nullptr;
        SetMessageSink(nullptr);
        InProcessTest::TearDown();
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "a dialog was left open";
    }

    QStringList lines() const { return Lines(*form); }
    QStringList boxTexts() const
    {
        QStringList out;
        for (const BoxShown& b : boxes)
            out << b.text;
        return out;
    }
    // Connects through the search and forgets what that took.
    void connectToTransducer()
    {
        form->BitBtn_InitClick();
        ASSERT_TRUE(form->PortOpen);
        boxes.clear();
        line->frames.clear();
    }
    // The transducer fails its n-th request from now on (0-based) and every one after.
    void failFrom(int n, sim::Fault f = sim::Fault::Silent) { model().setFault(f, model().requestsSeen() + n); }
    std::vector<uint16_t> params(uint16_t first, int count) const
    {
        return {line->model.params_.begin() + first, line->model.params_.begin() + first + count};
    }

    std::vector<BoxShown> boxes;
    // Called with each box once it is recorded, for what a test wants to see at that moment.
    std::function<void(const BoxShown&)> atBox;
    std::unique_ptr<TMainForm> form;
};

// A click through the handler boundary, as the button's own click does; it also reaches
// the calibration buttons, which stay hidden and disabled.
inline void Click(QPushButton* b)
{
    Q_EMIT b->clicked(false);
}

// A change made by the user in the box's drop-down list.
inline void Choose(TComboBox* box, int index)
{
    box->setCurrentIndex(index);
    Q_EMIT box->activated(index);
}

// The character at the left edge of a box's edit part, as the edit last painted it:
// 0 when the text shows from its start.
inline int FirstShownChar(TComboBox* box)
{
    QLineEdit* edit = box->lineEdit();
    edit->grab();
    return edit->inputMethodQuery(Qt::ImCursorPosition, QPointF(0.5, edit->height() / 2.0)).toInt();
}

// Every item, set from code and picked by the user, shows from its first character.
inline void ExpectItemsShownFromTheirStart(TComboBox* box)
{
    for (int i = 0; i < box->count(); ++i) {
        box->SetItemIndex(i);
        EXPECT_EQ(FirstShownChar(box), 0) << box->itemText(i).toStdString() << " set";
        box->SetItemIndex(box->count() - 1 - i);
        Choose(box, i);
        EXPECT_EQ(FirstShownChar(box), 0) << box->itemText(i).toStdString() << " picked";
    }
}

// Runs `act` on the next modal dialog once it is shown (a dialog's exec() blocks the test).
inline void WhenModal(std::function<void(QWidget*)> act)
{
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            act(w);
        }
    });
    timer->start();
}

// As WhenModal, for a dialog that may not come: withdrawn when this goes out of scope.
class OnModal {
public:
    explicit OnModal(std::function<void(QWidget*)> act)
    {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this, act] {
            if (QWidget* w = QApplication::activeModalWidget()) {
                timer_.stop();
                act(w);
            }
        });
        timer_.start();
    }

private:
    QTimer timer_;
};

// Runs the application's event loop with `first` as its first event, until something ends
// it; returns exec()'s code, or 7 if the loop is still running after 5 s.
inline int RunEventLoop(QObject* context, std::function<void()> first)
{
    QTimer::singleShot(0, context, std::move(first));
    QTimer giveUp;
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, [] { QApplication::exit(7); });
    giveUp.start(5000);
    return QApplication::exec();
}

} // namespace kv::test
