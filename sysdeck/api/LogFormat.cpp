#include "sysdeck/api/LogFormat.h"

#include "common/text/QuotedText.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <memory>

namespace veltra::qevo {

namespace {

// The message with its control characters escaped.
class EscapedMessage : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& message, const std::tm&, spdlog::memory_buf_t& out) override {
        const std::string escaped =
            text::forLog(std::string_view(message.payload.data(), message.payload.size()), kLoggedMessageBytes);
        out.append(escaped.data(), escaped.data() + escaped.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

}  // namespace

void useEscapingLogFormat() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // spdlog's default line, with the escaped message in place of %v.
    formatter->add_flag<EscapedMessage>('*').set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] %*");
    spdlog::set_formatter(std::move(formatter));
}

}  // namespace veltra::qevo
