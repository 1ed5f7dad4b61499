#include "seriesfeed/CurlTransport.h"

#include "common/net/UrlEscape.h"

#include <curl/curl.h>

#include <algorithm>

namespace seriesfeed::services {

namespace {

constexpr long kRequestTimeoutMs = 20000;
constexpr long kTlsHandshakeTimeoutMs = 5000;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kMaxConnections = 100;
constexpr std::size_t kMaxKeptAnswer = 512;

// libcurl wants its global set-up once, before any handle, from one thread.
void initialiseCurl() {
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

std::size_t keepAnswer(char* data, std::size_t size, std::size_t count, void* target) {
    auto* answer = static_cast<std::string*>(target);
    const std::size_t bytes = size * count;
    if (answer->size() < kMaxKeptAnswer) {
        answer->append(data, std::min(bytes, kMaxKeptAnswer - answer->size()));
    }
    return bytes;
}

std::string withoutTrailingSlash(std::string url) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

}  // namespace

struct CurlTransport::Handle {
    std::mutex mutex;
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    std::string answer;

    Handle() : curl(curl_easy_init()) {}
    ~Handle() {
        curl_slist_free_all(headers);
        if (curl) curl_easy_cleanup(curl);
    }
};

CurlTransport::CurlTransport(InfluxEndpoint given) : endpoint(std::move(given)) {
    initialiseCurl();
    const std::string base = withoutTrailingSlash(endpoint.url);
    writeUrl_ = base + "/api/v2/write?org=&bucket=" + netutil::urlEscape(endpoint.bucket) + "&precision=ns";
    pingUrl_ = base + "/ping";
    authorization = "Authorization: Token " + endpoint.token;
    writer = std::make_unique<Handle>();
    pinger = std::make_unique<Handle>();
    configure(*writer);
    configure(*pinger);
    writer->headers = curl_slist_append(writer->headers, authorization.c_str());
    writer->headers = curl_slist_append(writer->headers, "Content-Type: text/plain; charset=utf-8");
    curl_easy_setopt(writer->curl, CURLOPT_HTTPHEADER, writer->headers);
    curl_easy_setopt(writer->curl, CURLOPT_URL, writeUrl_.c_str());
    curl_easy_setopt(writer->curl, CURLOPT_POST, 1L);
    pinger->headers = curl_slist_append(pinger->headers, authorization.c_str());
    curl_easy_setopt(pinger->curl, CURLOPT_HTTPHEADER, pinger->headers);
    curl_easy_setopt(pinger->curl, CURLOPT_URL, pingUrl_.c_str());
    curl_easy_setopt(pinger->curl, CURLOPT_HTTPGET, 1L);
}

CurlTransport::~CurlTransport() = default;

void CurlTransport::configure(Handle& handle) const {
    CURL* curl = handle.curl;
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, kMaxConnections);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepAnswer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &handle.answer);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    if (!endpoint.socketPath.empty()) {
        curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, endpoint.socketPath.c_str());
    } else if (endpoint.url.rfind("https:", 0) == 0) {
        // Peer and host name are verified against the system's trust store (libcurl's defaults).
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kTlsHandshakeTimeoutMs);
    }
}

PostResult CurlTransport::post(const std::string& lines) {
    std::lock_guard lock(writer->mutex);
    writer->answer.clear();
    curl_easy_setopt(writer->curl, CURLOPT_POSTFIELDS, lines.data());
    curl_easy_setopt(writer->curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(lines.size()));
    const CURLcode code = curl_easy_perform(writer->curl);
    PostResult result;
    if (code != CURLE_OK) {
        result.outcome = PostResult::Outcome::Retryable;
        result.message = curl_easy_strerror(code);
        return result;
    }
    curl_easy_getinfo(writer->curl, CURLINFO_RESPONSE_CODE, &result.status);
    if (result.status >= 200 && result.status < 300) {
        result.outcome = PostResult::Outcome::Written;
    } else {
        result.outcome = result.status == 429 || result.status >= 500 ? PostResult::Outcome::Retryable
                                                                       : PostResult::Outcome::Refused;
        result.message = "HTTP " + std::to_string(result.status) + ": " + writer->answer;
    }
    return result;
}

bool CurlTransport::ping() {
    std::lock_guard lock(pinger->mutex);
    pinger->answer.clear();
    if (curl_easy_perform(pinger->curl) != CURLE_OK) {
        return false;
    }
    long status = 0;
    curl_easy_getinfo(pinger->curl, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
}

}  // namespace seriesfeed::services
