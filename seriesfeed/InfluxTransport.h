#pragma once

// The two requests the writer makes of the database: post a batch of lines to
// the bucket, and ping. Behind an interface so the batching and retry logic
// can be driven without a network.

#include <string>

namespace seriesfeed::services {

struct PostResult {
    enum class Outcome {
        Written,    // 2xx
        Retryable,  // no answer, time-out, 429 or 5xx: the same batch may succeed later
        Refused,    // any other answer: the same batch will fail the same way
    };
    Outcome outcome = Outcome::Written;
    long status = 0;      // HTTP status, 0 without an answer
    std::string message;  // the error or the start of the answer's body
};

class InfluxTransport {
public:
    virtual ~InfluxTransport() = default;
    // `lines`: line-protocol lines, each ended by a line feed.
    virtual PostResult post(const std::string& lines) = 0;
    virtual bool ping() = 0;
};

}  // namespace seriesfeed::services
