/*
 * Sends batches and pings to the database over two long-lived libcurl handles, each with its own
 * lock, header list and answer buffer. The constructor sets everything that stays the same between
 * requests, so `post` adds just the body and `ping` nothing. The status code and the error text of
 * the answer are then turned into the outcome by which `BatchWriter` keeps, counts or drops the
 * batch.
 */
#include "seriesfeed/CurlTransport.h"

#include "common/net/UrlEscape.h"
#include "common/text/QuotedText.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

namespace seriesfeed::services {

namespace {

constexpr long kRequestTimeoutMs = 20000;
// Used as libcurl's connect time-out, which covers name lookup and the TCP connection as well as
// the handshake.
constexpr long kTlsHandshakeTimeoutMs = 5000;
constexpr long kIdleConnectionSeconds = 90;
// Bounds the handle's cache of open connections, not parallel requests: a handle runs one request
// at a time.
constexpr long kMaxConnections = 100;
// Enough for the database's list of every line of a batch it could not parse.
constexpr std::size_t kMaxKeptAnswer = 1 << 20;

// libcurl wants its global set-up once, before any handle, from one thread.
void initialiseCurl() {
    // A static local is initialised once even when several threads get here together.
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

// Text beyond the limit is discarded but still reported as taken, because libcurl aborts the
// transfer when fewer bytes are returned than it passed. With 6 bytes left and 100 arriving, 6 are
// kept and 100 returned.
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

// The answer's error text: the "error" (1.x) or "message" (2.x) of its JSON body, else the body.
std::string errorText(const std::string& body) {
    // Parsing without exceptions yields a discarded value for text that is not JSON; that is no
    // object, so the body is returned as it is.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_object()) {
        for (const char* key : {"error", "message"}) {
            if (const auto it = json.find(key); it != json.end() && it->is_string()) {
                return it->get<std::string>();
            }
        }
    }
    return body;
}

// A write the database took in part answers "partial write: <reasons> dropped=N".
// N counts the points it refused after reading them; a line it could not read is
// not in N but one reason of its own, "unable to parse '<line>': <why>", each on
// a line (a written line never holds a line feed, so none can fake one).
std::optional<std::uint64_t> partiallyDropped(const std::string& text) {
    const std::string_view head = "partial write: ";
    const auto at = text.find(head);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::uint64_t dropped = 0;
    // The last match is taken, since a quoted line earlier in the text may itself hold "dropped=".
    const auto count = text.rfind("dropped=");
    if (count == std::string::npos || count < at) {
        return std::nullopt;
    }
    // 8 is the length of "dropped=". Without a number after it there is no count, and `post`
    // treats the answer as a refusal.
    const char* digits = text.data() + count + 8;
    if (std::from_chars(digits, text.data() + text.size(), dropped).ec != std::errc()) {
        return std::nullopt;
    }
    const std::string_view unparsed = "unable to parse '";
    // Two "unable to parse" reasons on lines of their own followed by "dropped=2" give 2 + 2 = 4
    // lost points.
    for (std::size_t line = at + head.size(); line < count;) {
        if (text.compare(line, unparsed.size(), unparsed) == 0) {
            ++dropped;
        }
        const auto end = text.find('\n', line);
        if (end == std::string::npos) {
            break;
        }
        line = end + 1;
    }
    return dropped;
}

}  // namespace

// libcurl keeps the address of `answer` and the `headers` list without copying them, so a handle
// must stay in place and own both as long as it makes requests.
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
    // The bucket is escaped so that a character such as "&" in its name cannot split the query.
    // The precision matches the nanosecond timestamps of the lines.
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
    // Requests run on several threads, where libcurl must not use signals for its time-outs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, kMaxConnections);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepAnswer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &handle.answer);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    if (!endpoint.socketPath.empty()) {
        // The URL still supplies the request path and the Host header; only the connection goes
        // through the socket.
        curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, endpoint.socketPath.c_str());
    } else if (endpoint.url.rfind("https:", 0) == 0) {
        // Peer and host name are verified against the system's trust store (libcurl's defaults).
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kTlsHandshakeTimeoutMs);
    }
}

PostResult CurlTransport::post(const std::string& lines) {
    std::lock_guard lock(writer->mutex);
    writer->answer.clear();
    // libcurl does not copy the body. `lines` outlives the blocking call below, and the explicit
    // size spares a search for a terminating NUL.
    curl_easy_setopt(writer->curl, CURLOPT_POSTFIELDS, lines.data());
    curl_easy_setopt(writer->curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(lines.size()));
    const CURLcode code = curl_easy_perform(writer->curl);
    PostResult result;
    // No usable answer, so `status` stays 0. A time-out may also come after the lines were stored;
    // a retry then sends the same points again.
    if (code != CURLE_OK) {
        result.outcome = PostResult::Outcome::Retryable;
        result.message = curl_easy_strerror(code);
        return result;
    }
    curl_easy_getinfo(writer->curl, CURLINFO_RESPONSE_CODE, &result.status);
    if (result.status >= 200 && result.status < 300) {
        result.outcome = PostResult::Outcome::Written;
        return result;
    }
    // The dropped points are counted in the full text; only the message for the log is cut.
    const std::string text = errorText(writer->answer);
    result.message = "HTTP " + std::to_string(result.status) + ": " + veltra::text::cutForLog(text);
    // Tested before the partial case, so a 5xx answer has the whole batch sent again whatever its
    // text says. A 401 or 404 without a partial-write text is a refusal.
    if (result.status == 429 || result.status >= 500) {
        result.outcome = PostResult::Outcome::Retryable;
    } else if (const auto dropped = partiallyDropped(text)) {
        result.outcome = PostResult::Outcome::Partial;
        result.dropped = *dropped;
    } else {
        result.outcome = PostResult::Outcome::Refused;
    }
    return result;
}

// Blocks for up to the request time-out, but does not wait for a running `post`, which holds the
// other handle's lock.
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
