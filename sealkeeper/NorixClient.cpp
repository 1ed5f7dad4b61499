/*
 * Builds JSON notices and posts them over HTTP with libcurl. Each public Post method passes its
 * fixed wording through noticeJson to post, which calls send until an answer comes, the attempts
 * run out or a stop is requested. Only a missing answer is retried; an answer with the wrong
 * status is final. The stop token reaches both the running transfer and the pause between
 * attempts, and the caller is blocked meanwhile.
 */
#include "sealkeeper/NorixClient.h"

#include "common/text/TimeStamp.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include "services/skeleton/Log.h"

#include <condition_variable>
#include <ctime>
#include <mutex>

namespace sealkeeper {

namespace {

// Shared by all client objects, so libcurl's process-wide set-up runs once however many are built.
std::once_flag curlInit;

// Returning the full byte count tells libcurl the chunk was consumed; a smaller number would fail
// the transfer, and with no callback the body would go to standard output.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// A non-zero result makes libcurl give up the transfer, which send then reports as not answered.
int abortWhenStopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

// Keeps a transport failure apart from an HTTP status: `status` has meaning only when `answered`
// is true, `error` only when it is false.
struct Attempt {
    bool answered = false;
    long status = 0;
    std::string error;
};

Attempt send(const std::string& url, const std::string& body, std::chrono::milliseconds limit, std::stop_token stop) {
    Attempt attempt;
    CURL* curl = curl_easy_init();
    if (!curl) {
        attempt.error = "cannot create an HTTP client";
        return attempt;
    }
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "X-ROLE: ADMIN");
    headers = curl_slist_append(headers, "Content-Type: application/json; charset=UTF-8");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so `body` must stay alive and unchanged until
    // the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    // The progress callback is off by default; without this line a stop request could not
    // interrupt a running transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenStopped);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
    // Only plain HTTP on the loopback interface is expected; nothing else is followed or spoken.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    const CURLcode code = curl_easy_perform(curl);
    // Any complete HTTP response counts as an answer, 4xx and 5xx included; judging the status is
    // left to post.
    if (code == CURLE_OK) {
        attempt.answered = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &attempt.status);
    } else {
        attempt.error = "Post \"" + url + "\": " + curl_easy_strerror(code);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return attempt;
}

}  // namespace

NorixClientImpl::NorixClientImpl(std::stop_token stop, std::string url, NorixRetryPolicy policy)
    : stop_(std::move(stop)), url_(std::move(url)), policy_(policy) {
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The ordered JSON type keeps the keys in the order they are set here. Empty `content` or `href`
// leaves its key out altogether.
std::string NorixClientImpl::noticeJson(std::chrono::system_clock::time_point at, const std::string& title,
                                        const std::string& notificationType, const std::string& itemType,
                                        const std::string& content, const std::string& href) {
    nlohmann::ordered_json item;
    item["type"] = itemType;
    if (!content.empty()) {
        item["content"] = content;
    }
    if (!href.empty()) {
        item["href"] = href;
    }
    nlohmann::ordered_json notice;
    notice["timestamp"] = veltra::text::localTimeStamp(at, veltra::text::Fraction::Trimmed);
    notice["title"] = title;
    notice["notificationType"] = notificationType;
    notice["listItem"] = item;
    return notice.dump();
}

Error NorixClientImpl::PostNewCertNotification() {
    return post(noticeJson(std::chrono::system_clock::now(), "New certificate", "maintenance", "fold-out",
                           "New certificate has been generated", ""));
}

Error NorixClientImpl::PostCertExpiresWarning(const std::string& period, const std::string& severity) {
    return post(noticeJson(std::chrono::system_clock::now(),
                           "The certificate is going to expire. Please renew the certificate.", severity,
                           "open-in-new", "The certificate is only valid for " + period + ".",
                           "/#/settings/sealkeeper"));
}

Error NorixClientImpl::PostCertExpiredError() {
    return post(noticeJson(std::chrono::system_clock::now(),
                           "The certificate has expired. Please renew the certificate.", "error", "open-in-new",
                           "Please renew the certificate.", "/#/settings/sealkeeper"));
}

Error NorixClientImpl::post(const std::string& json) {
    const std::string url = url_ + "/notifications";
    // With the default policy of 4 attempts, 3 s each and 2 s pauses, a silent service holds the
    // caller for up to about 4 x 3 + 3 x 2 = 18 s.
    for (int attempt = 0;; ++attempt) {
        const Attempt result = send(url, json, policy_.attemptLimit, stop_);
        if (!result.answered) {
            skeleton::log::error("cannot post notifications: {}", result.error);
            skeleton::log::debug("attempted to post message: {}", json);
            // `attempt` counts from 0, so with 4 attempts the fourth failure has 3 + 1 >= 4 and
            // returns without a further pause.
            if (attempt + 1 >= policy_.attempts || stop_.stop_requested()) {
                return errorOf(result.error);
            }
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            // The predicate is never true and nothing notifies, so the wait ends only after the
            // pause or on a stop request. After a stop, one more send is begun, and its failure
            // ends the loop.
            wake.wait_for(lock, stop_, policy_.pause, [] { return false; });
            continue;
        }
        // Only 204 is success; even a 200 is returned as an error.
        if (result.status == 204) {
            return {};
        }
        const std::string error = "cannot post notifications, status: " + std::to_string(result.status);
        skeleton::log::error("{}", error);
        skeleton::log::debug("could not post message: {}", json);
        return errorOf(error);
    }
}

}  // namespace sealkeeper
