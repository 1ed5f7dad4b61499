#pragma once

// Notices to the gateway's notification service: three kinds, one posting
// routine that retries when no answer comes.

#include "sealkeeper/Ca.h"

#include <chrono>
#include <stop_token>
#include <string>

namespace sealkeeper {

struct NorixRetryPolicy {
    int attempts = 4;
    std::chrono::milliseconds attemptLimit{3000};
    std::chrono::milliseconds pause{2000};
};

class NorixClientImpl : public NorixClientInterface {
public:
    // `stop` is the program's root context: once it ends, posts end at once.
    NorixClientImpl(std::stop_token stop, std::string url, NorixRetryPolicy policy = {});

    Error PostCertExpiredError() override;
    Error PostCertExpiresWarning(const std::string& period, const std::string& severity) override;
    Error PostNewCertNotification() override;

    // The notice as sent, for the given moment.
    static std::string noticeJson(std::chrono::system_clock::time_point at, const std::string& title,
                                  const std::string& notificationType, const std::string& itemType,
                                  const std::string& content, const std::string& href);

private:
    Error post(const std::string& json);

    std::stop_token stop_;
    std::string url_;
    NorixRetryPolicy policy_;
};

}  // namespace sealkeeper
