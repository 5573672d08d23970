#pragma once

#include <memory>
#include <optional>

#include <QString>

#include "production/store.h"

namespace kv::production {

// Runs kept on this PC, oldest first, until the production database has taken them. A
// local SQLite file: it survives the program, the PC's restart and two stations at once.
class Outbox {
public:
    explicit Outbox(QString path);
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    bool put(const RunSubmission& run);
    int count();
    // Sends the waiting runs in order, each removed once the database holds it; stops at
    // the first that the database does not take. False with the reason in error().
    bool drain(ProductionStore& store);
    QString error() const { return error_; }

private:
    bool open();

    QString path_;
    QString connection_;
    QString error_;
};

// What the station does with a finished run: into the outbox, then everything the outbox
// holds into the database, so runs arrive once and in the order they were made.
class RunDelivery {
public:
    // Without a target (the setting names none that can be used: `why`), runs wait in the
    // outbox until a program with a usable setting sends them.
    RunDelivery(std::optional<DatabaseTarget> target, QString outboxPath, QString why = {});
    ~RunDelivery();

    struct Status {
        int waiting = 0;
        QString text; // for the operator
    };
    Status deliver(const RunSubmission& run);
    Status retry();
    int waiting() { return outbox_.count(); }

private:
    Status status(bool sent, const QString& why);

    std::optional<DatabaseTarget> target_;
    QString targetError_;
    std::unique_ptr<ProductionStore> store_;
    Outbox outbox_;
};

} // namespace kv::production
