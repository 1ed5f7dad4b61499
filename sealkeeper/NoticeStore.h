#pragma once

// The notice-sent flags, kept in sealkeeper-db.json in the db directory so
// that a notice is not posted again after a restart.

#include "sealkeeper/Ca.h"

#include "services/skeleton/JsonFileStore.h"

#include <shared_mutex>
#include <string>

namespace sealkeeper {

class NoticeStore : public NotificationSendRepo {
public:
    // Opens the store in `directory`, creating the directory and the file ({})
    // when missing; a damaged file is reported and replaced at the next change.
    explicit NoticeStore(const std::string& directory);

    NotificationSend GetNotificationSend() const override;
    Error SendMonth() override { return set(&NotificationSend::Month); }
    Error SendWeek() override { return set(&NotificationSend::Week); }
    Error SendDay() override { return set(&NotificationSend::Day); }
    Error SendExpired() override { return set(&NotificationSend::Expired); }
    Error Reset() override;

    const std::filesystem::path& path() const { return store_.path(); }

private:
    Error set(bool NotificationSend::*flag);
    // Called with the write lock held.
    Error commit();

    mutable std::shared_mutex mu;
    skeleton::JsonFileStore store_;
    NotificationSend data;
};

}  // namespace sealkeeper
