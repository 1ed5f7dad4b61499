#include "sealkeeper/NoticeStore.h"

#include "common/fs/AtomicFile.h"
#include "services/skeleton/JsonText.h"
#include "services/skeleton/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

namespace sealkeeper {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (equalsIgnoringCase(it.key(), key)) {
            return &it.value();
        }
    }
    return nullptr;
}

bool flag(const nlohmann::json* object, std::string_view key) {
    const nlohmann::json* value = object ? member(*object, key) : nullptr;
    return value && value->is_boolean() && value->get<bool>();
}

}  // namespace

Error JSONFileDb::NewDb(const std::string& directory, std::unique_ptr<JSONFileDb>& db) {
    db.reset(new JSONFileDb(joinPath(directory, "sealkeeper-db.json")));
    if (const auto text = fsutil::readWholeFile(db->path_)) {
        const nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
        if (document.is_discarded() || !document.is_object()) {
            skeleton::log::error("Database file: {} corrupted", db->path_);
            return {};
        }
        skeleton::log::info("Using db file: {}", db->path_);
        const nlohmann::json* sent = member(document, "notificationSend");
        db->data = NotificationSend{flag(sent, "month"), flag(sent, "week"), flag(sent, "day"), flag(sent, "expired")};
        return {};
    }
    skeleton::log::info("Creating default db: {}", db->path_);
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
        skeleton::log::with({skeleton::log::err(ec.message())}).error("Can not create db dir");
        return errorOf("Can not create db dir: " + ec.message());
    }
    if (const auto error = skeleton::detail::createFileExclusively(db->path_, "{}")) {
        skeleton::log::with({skeleton::log::err(*error)}).error("Fatal error db file");
        return errorOf("Fatal error db file: " + *error);
    }
    return {};
}

NotificationSend JSONFileDb::GetNotificationSend() const {
    std::shared_lock lock(mu);
    return data;
}

Error JSONFileDb::set(bool NotificationSend::*which) {
    std::unique_lock lock(mu);
    data.*which = true;
    return commit();
}

Error JSONFileDb::Reset() {
    std::unique_lock lock(mu);
    data = {};
    return commit();
}

Error JSONFileDb::commit() const {
    const nlohmann::json document = {
        {"notificationsend", {{"day", data.Day}, {"expired", data.Expired}, {"month", data.Month}, {"week", data.Week}}}};
    std::string error;
    // Whole-file replacement: a crash leaves the old flags or the new ones.
    if (!fsutil::writeFileAtomically(path_, skeleton::detail::jsonText(document, 2), 0600, &error)) {
        return errorOf(error);
    }
    return {};
}

}  // namespace sealkeeper
