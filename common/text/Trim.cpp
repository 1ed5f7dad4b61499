/*
 * Copies the span from the first to the last character that is not white space.
 */
#include "common/text/Trim.h"

namespace veltra::text {

std::string trimmed(std::string_view text) {
    constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) {
        // Empty or entirely blank text ends here.
        return {};
    }
    return std::string(text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1));
}

}  // namespace veltra::text
