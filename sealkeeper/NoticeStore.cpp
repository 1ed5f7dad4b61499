/*
 * Keeps the notice flags in memory and mirrors them to a JSON store. The constructor loads them
 * once; after that reads share the lock, while each change takes it exclusively and commits the
 * whole set.
 */
#include "sealkeeper/NoticeStore.h"

#include <mutex>

namespace sealkeeper {

namespace {

// The store gives every key in lower case.
bool flag(const nlohmann::json& sent, const char* key) {
    // A missing key or a non-boolean value counts as false; the type test comes first because
    // get<bool> would throw.
    const auto it = sent.find(key);
    return it != sent.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

NoticeStore::NoticeStore(const std::string& directory) : store_(directory, "sealkeeper-db") {
    const nlohmann::json& content = store_.content();
    const auto sent = content.find("notificationsend");
    if (sent != content.end() && sent->is_object()) {
        data = NotificationSend{flag(*sent, "month"), flag(*sent, "week"), flag(*sent, "day"), flag(*sent, "expired")};
    }
}

NotificationSend NoticeStore::GetNotificationSend() const {
    std::shared_lock lock(mu);
    return data;
}

// The member pointer picks the flag, so the Send methods share one locked path.
Error NoticeStore::set(bool NotificationSend::*which) {
    std::unique_lock lock(mu);
    data.*which = true;
    return commit();
}

Error NoticeStore::Reset() {
    std::unique_lock lock(mu);
    data = {};
    return commit();
}

Error NoticeStore::commit() {
    return store_.commit(
        {{"notificationsend", {{"day", data.Day}, {"expired", data.Expired}, {"month", data.Month}, {"week", data.Week}}}});
}

}  // namespace sealkeeper
