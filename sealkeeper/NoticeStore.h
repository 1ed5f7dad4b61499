#pragma once

// The notice-sent flags, kept in sealkeeper-db.json in the db directory so
// that a notice is not posted again after a restart.

#include "sealkeeper/Ca.h"

#include <shared_mutex>
#include <string>

namespace sealkeeper {

class JSONFileDb : public NotificationSendRepo {
public:
    // Opens the store in `directory`, creating the directory and the file ({}) when
    // missing; a damaged file is reported and replaced at the next change.
    // An error when the directory or file cannot be created.
    static Error NewDb(const std::string& directory, std::unique_ptr<JSONFileDb>& db);

    NotificationSend GetNotificationSend() const override;
    Error SendMonth() override { return set(&NotificationSend::Month); }
    Error SendWeek() override { return set(&NotificationSend::Week); }
    Error SendDay() override { return set(&NotificationSend::Day); }
    Error SendExpired() override { return set(&NotificationSend::Expired); }
    Error Reset() override;

    const std::string& path() const { return path_; }

private:
    explicit JSONFileDb(std::string path) : path_(std::move(path)) {}
    Error set(bool NotificationSend::*flag);
    // Called with the write lock held.
    Error commit() const;

    std::string path_;
    mutable std::shared_mutex mu;
    NotificationSend data;
};

}  // namespace sealkeeper
