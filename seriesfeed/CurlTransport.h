#pragma once

// The database's version-2 write and ping endpoints over libcurl, through its
// Unix-domain socket or over TCP. The token is "user:password" (the form the
// 1.x line's compatibility endpoints accept).

#include "seriesfeed/InfluxTransport.h"

#include <memory>
#include <mutex>
#include <string>

namespace seriesfeed::services {

struct InfluxEndpoint {
    std::string url;         // scheme, host, port and path prefix of the requests
    std::string socketPath;  // empty: TCP to the URL's host
    std::string token;       // never logged
    std::string bucket;
};

class CurlTransport : public InfluxTransport {
public:
    explicit CurlTransport(InfluxEndpoint endpoint);
    ~CurlTransport() override;
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    PostResult post(const std::string& lines) override;
    bool ping() override;

    const std::string& writeUrl() const { return writeUrl_; }

private:
    struct Handle;
    void configure(Handle& handle) const;

    InfluxEndpoint endpoint;
    std::string writeUrl_;
    std::string pingUrl_;
    std::string authorization;
    // Writes and pings come from different tasks: one kept connection each.
    std::unique_ptr<Handle> writer;
    std::unique_ptr<Handle> pinger;
};

}  // namespace seriesfeed::services
