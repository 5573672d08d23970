#pragma once

// The windows as assistive technology sees them: Qt's accessibility tree, which the AT-SPI
// bridge hands to a screen reader.

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace kv::test {

// Every interface below `window`'s, depth first.
inline std::vector<QAccessibleInterface*> AccessibleDescendants(QWidget* window)
{
    std::vector<QAccessibleInterface*> out;
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* i) {
        for (int c = 0; i && c < i->childCount(); ++c) {
            QAccessibleInterface* child = i->child(c);
            if (!child)
                continue;
            out.push_back(child);
            walk(child);
        }
    };
    walk(QAccessible::queryAccessibleInterface(window));
    return out;
}

inline QAccessibleInterface* AccessibleOf(QObject* o)
{
    return QAccessible::queryAccessibleInterface(o);
}

// The names of the interfaces that label `i` (a buddy's label, for one).
inline QStringList LabelledBy(QAccessibleInterface* i)
{
    QStringList names;
    for (const auto& [other, relation] : i->relations(QAccessible::Label))
        names << other->text(QAccessible::Name);
    return names;
}

// Whether Qt hands accessibility events on: on tests/on_xvfb.sh's desktop, which must have it
// (Qt switches it on once the bus has answered, a moment after the start).
inline bool AssistiveTechnologyListens()
{
    if (qEnvironmentVariableIsSet("KV3370_TEST_DESKTOP")) {
        QDeadlineTimer deadline(20000);
        while (!QAccessible::isActive() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
        if (!QAccessible::isActive())
            ADD_FAILURE() << "the accessibility bus is not on";
    }
    return QAccessible::isActive();
}

// Records the accessibility events sent while it lives. Qt sends them only while an
// assistive technology listens: on a display with the accessibility bus switched on.
class AccessibleEvents {
public:
    AccessibleEvents()
    {
        AssistiveTechnologyListens();
        current() = this;
        previous_ = QAccessible::installUpdateHandler([](QAccessibleEvent* e) {
            current()->events.push_back({e->object(), e->type()});
        });
    }
    ~AccessibleEvents()
    {
        QAccessible::installUpdateHandler(previous_);
        current() = nullptr;
    }
    int count(QObject* o, QAccessible::Event type) const
    {
        int n = 0;
        for (const auto& [object, t] : events)
            n += object == o && t == type;
        return n;
    }
    std::vector<std::pair<QObject*, QAccessible::Event>> events;

private:
    static AccessibleEvents*& current()
    {
        static AccessibleEvents* c = nullptr;
        return c;
    }
    QAccessible::UpdateHandler previous_ = nullptr;
};

} // namespace kv::test
