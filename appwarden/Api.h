#pragma once

// The REST API under /api/appwarden/v1.

#include "appwarden/DockerService.h"
#include "appwarden/SDCardService.h"
#include "common/http/HttpTypes.h"
#include "services/skeleton/Middleware.h"

#include <memory>
#include <string>

namespace appwarden {

// The passphrase of a request body (a JSON string of at least 12 characters),
// or the decoder's or validator's text in `error`.
std::optional<std::string> parsePassphrase(const http::Request& request, std::string& error);

skeleton::ServiceRouter NewRouter(SDCardService& sdcard, DockerService& docker);

}  // namespace appwarden
