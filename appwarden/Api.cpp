/*
 * Builds the route table over the card and engine services. Each handler sits behind a role check,
 * decodes its body where it needs one, makes the service call and turns the outcome into a
 * response. A service error is an optional text, so a present value means failure and an absent
 * one leads to the empty success answer. Handlers capture both services by reference, so these
 * must outlive the router and the server built from it.
 */
#include "appwarden/Api.h"

#include "services/skeleton/Middleware.h"

#include <nlohmann/json.hpp>

namespace appwarden {

namespace {

// Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. For example
// "é" is the two bytes C3 A9: C3 is counted, A9 is not. The input is not checked for valid UTF-8.
std::size_t characterCount(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string validatorMessage(const std::string& tag) {
    return "Key: '' Error:Field validation for '' failed on the '" + tag + "' tag";
}

http::Response noContent() { return http::Response::noContent(); }

http::Response errorAnswer(const std::string& text, int code) {
    http::Response response;
    skeleton::WriteErrorResponse(text, response, code);
    return response;
}

http::Response jsonAnswer(const nlohmann::json& value) {
    http::Response response;
    skeleton::WriteJSON(response, value);
    return response;
}

}  // namespace

std::optional<std::string> parsePassphrase(const http::Request& request, std::string& error) {
    auto passphrase = skeleton::decodeBody<std::string>(request.body, "string", error);
    if (!passphrase) return std::nullopt;
    // Tested before the length, so an empty string is answered with "required" and not with "gte".
    if (passphrase->empty()) {
        error = validatorMessage("required");
        return std::nullopt;
    }
    // The limit is in characters, not bytes: eleven "é" take 22 bytes and are still refused,
    // twelve pass.
    if (characterCount(*passphrase) < 12) {
        error = validatorMessage("gte");
        return std::nullopt;
    }
    return passphrase;
}

skeleton::ServiceRouter NewRouter(SDCardService& sdcard, DockerService& docker) {
    using skeleton::grantAccessFor;
    const std::vector<std::string> readers{"ADMIN", "EXPERT"};
    const std::vector<std::string> admin{"ADMIN"};
    const std::string base = "api/appwarden/v1";
    // Whatever is sent to the passphrase routes may be a passphrase, in any shape.
    const auto secret = skeleton::BodyLog::MaskAll;
    skeleton::ServiceRouter r(std::chrono::seconds(300));

    r.handle("GET", base + "/docker", grantAccessFor(readers, [&docker](http::Request&) {
        return jsonAnswer(docker.IsDaemonRunning());
    }));
    r.handle("POST", base + "/docker", grantAccessFor(admin, [&docker](http::Request& request) {
        std::string error;
        auto wish = skeleton::decodeBody<bool>(request.body, "bool", error);
        // This tests whether decoding succeeded, not the switch itself: a body of false gives a
        // filled optional, passes here and reaches the service as a stop.
        if (!wish) return errorAnswer(error, 400);
        if (auto failure = docker.SetEnabledEndpoint(*wish)) return errorAnswer(*failure, 500);
        return noContent();
    }));
    r.handle("GET", base + "/sdcard", grantAccessFor(readers, [&sdcard](http::Request&) {
        http::Response response;  // members in their documented order, which WriteJSON would sort
        skeleton::SetContentTypeJSON(response);
        response.body = toJson(sdcard.GetInfo()) + "\n";
        return response;
    }));
    r.handle("GET", base + "/sdcard/passphrase", grantAccessFor(readers, [&sdcard](http::Request&) {
        return jsonAnswer(sdcard.GetPassphrase());
    }), secret);
    r.handle("POST", base + "/sdcard/passphrase", grantAccessFor(admin, [&sdcard](http::Request& request) {
        std::string error;
        auto passphrase = parsePassphrase(request, error);
        if (!passphrase) return errorAnswer(error, 400);
        // An unchanged passphrase ends here, because UpdatePassphrase would stop the engine and
        // unmount and reopen the card even for the same value.
        if (*passphrase == sdcard.GetPassphrase()) return noContent();
        if (auto failure = sdcard.UpdatePassphrase(*passphrase)) {
            // The refusal is recognised by its text. UpdatePassphrase has to return this constant
            // unaltered, or a wrong passphrase would be reported as 500 instead of 400.
            return errorAnswer(*failure, *failure == kPassphraseDoesNotOpenTheCard ? 400 : 500);
        }
        return noContent();
    }), secret);
    r.handle("POST", base + "/sdcard/format", grantAccessFor(admin, [&sdcard](http::Request& request) {
        std::string error;
        auto passphrase = parsePassphrase(request, error);
        if (!passphrase) return errorAnswer(error, 400);
        // There is no shortcut for an unchanged passphrase here: formatting with the stored one
        // still erases the card.
        if (auto failure = sdcard.Format(*passphrase)) return errorAnswer(*failure, 500);
        return noContent();
    }), secret);
    r.handle("POST", base + "/sdcard/eject", grantAccessFor(admin, [&sdcard](http::Request&) {
        // A card that could not be unmounted or locked is not safe to pull: say so.
        if (auto failure = sdcard.SoftEject()) return errorAnswer(*failure, 500);
        return noContent();
    }));
    return r;
}

}  // namespace appwarden
