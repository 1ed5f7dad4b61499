#pragma once

// The two things the program needs of the URLs it is given (the broker's and the
// database's): whether the port is one a socket can have, and the form in which
// a URL may appear in a log line.

#include <string>

namespace seriesfeed::utils {

// Why the port of `url` (scheme://[user[:password]@]host[:port][/path]) cannot
// be used, or empty when it can or the URL names none.
std::string portProblem(const std::string& url);

// `url` with the password of its user part, if it has one, shown as "********".
std::string withoutPassword(const std::string& url);

}  // namespace seriesfeed::utils
