#pragma once

// The two requests the writer makes of the database: post a batch of lines to
// the bucket, and ping. Behind an interface so the batching and retry logic
// can be driven without a network.

#include <cstdint>
#include <string>

namespace seriesfeed::services {

struct PostResult {
    enum class Outcome {
        Written,    // 2xx
        Retryable,  // no answer, time-out, 429 or 5xx: the same batch may succeed later
        Refused,    // any other answer: the same batch will fail the same way
        Partial,    // the database stored the batch but `dropped` of its points
    };
    Outcome outcome = Outcome::Written;
    long status = 0;            // HTTP status, 0 without an answer
    std::string message;        // the error or the answer's text, at most about 1 KiB of it
    std::uint64_t dropped = 0;  // Partial: the points the database says it left out
};

class InfluxTransport {
public:
    virtual ~InfluxTransport() = default;
    // `lines`: line-protocol lines, each ended by a line feed.
    virtual PostResult post(const std::string& lines) = 0;
    virtual bool ping() = 0;
};

}  // namespace seriesfeed::services
