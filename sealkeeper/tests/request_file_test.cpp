// Decoding of certificate request files, and what a request file is refused for.

#include "sealkeeper/CertificateRequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

namespace sealkeeper {
namespace {

std::string request(const std::string& csrconfig, const std::string& keyFile, const std::string& user = "www",
                    const std::string& certFile = "/srv/app/app.pem") {
    return R"({"app":[{"name":"web","restartCommand":"/bin/true","certificates":[{"files":{)"
           R"("privateKey":{"file":")" + keyFile + R"(","user":")" + user + R"(","group":"www","mod":600},)"
           R"("certificate":{"file":")" + certFile + R"(","type":"pem","user":"www","group":"www","mod":644}},)"
           R"("csrconfig":")" + csrconfig + R"(","csrext":"app.ext"}]}]})";
}

// An absolute path of exactly `length` bytes, of names as long as they may be.
std::string longPath(std::size_t length) {
    std::string path;
    while (path.size() < length) {
        const std::size_t name = std::min<std::size_t>(NAME_MAX, length - path.size() - 1);
        path += '/';
        path.append(name, 'd');
    }
    return path;
}

TEST(RequestFile, KeysMatchRegardlessOfCaseAndUnknownOnesAreIgnored) {
    const std::string text = R"({"APP":[{"Name":"web","RESTARTCOMMAND":"systemctl restart web","extra":1,
        "Certificates":[{"FILES":{"PrivateKey":{"FILE":"/srv/k.pem","User":"www","GROUP":"web","MOD":600},
        "certificate":{"file":"/srv/c.der","type":"DeR","mod":420}},"CsrConfig":"c.cnf","csrEXT":"c.ext"}]}]})";
    CertificateRequest parsed;
    ASSERT_FALSE(CertificateRequestFromJSON(text, parsed));
    ASSERT_EQ(parsed.app.size(), 1u);
    const App& app = parsed.app[0];
    EXPECT_EQ(app.name, "web");
    EXPECT_EQ(app.restartCommand, "systemctl restart web");
    ASSERT_EQ(app.certificates.size(), 1u);
    const Certificates& entry = app.certificates[0];
    EXPECT_EQ(entry.files.privateKey.file, "/srv/k.pem");
    EXPECT_EQ(entry.files.privateKey.group, "web");
    EXPECT_EQ(entry.files.privateKey.mod, 600u);
    EXPECT_EQ(entry.files.certificate.mod, 420u);
    EXPECT_EQ(entry.files.certificate.user, "");
    EXPECT_EQ(entry.csrconfig, "c.cnf");
    EXPECT_EQ(entry.csrext, "c.ext");
    Error typeError;
    EXPECT_EQ(entry.files.certificate.GetFileType(typeError), FileType::DER);
    EXPECT_FALSE(typeError);
}

TEST(RequestFile, UnknownCertificateTypeAnswersPemWithAnError) {
    for (const std::string type : {"crt", ""}) {
        Certificate cert{"/srv/c", type, "", "", 0};
        Error error;
        EXPECT_EQ(cert.GetFileType(error), FileType::PEM);
        ASSERT_TRUE(error) << type;
        EXPECT_EQ(*error, "unknown file type, use default PEM");
    }
}

TEST(RequestFile, RefusesNamesThatLeadOutOfItsDirectoriesOrIntoOptions) {
    const struct {
        const char* what;
        std::string text;
    } refused[] = {
        {"absolute template", request("/etc/passwd", "/srv/k.pem")},
        {"template in a sub-directory", request("sub/app.cnf", "/srv/k.pem")},
        {"template above", request("..", "/srv/k.pem")},
        {"template with dots", request("..app.cnf", "/srv/k.pem")},
        {"empty template", request("", "/srv/k.pem")},
        {"relative key", request("app.cnf", "srv/k.pem")},
        {"key through ..", request("app.cnf", "/srv/../etc/k.pem")},
        {"key through .", request("app.cnf", "/srv/./k.pem")},
        {"empty key", request("app.cnf", "")},
        {"key named as a directory", request("app.cnf", "/srv/app/")},
        {"certificate at the root", request("app.cnf", "/srv/k.pem", "www", "/")},
        {"relative certificate", request("app.cnf", "/srv/k.pem", "www", "app.pem")},
        {"user as an option", request("app.cnf", "/srv/k.pem", "--reference=x")},
        {"user with a colon", request("app.cnf", "/srv/k.pem", "a:b")},
        {"text where a number goes", R"({"app":[{"certificates":[{"files":{"privateKey":{"mod":"600"}}}]}]})"},
        {"negative mode", R"({"app":[{"certificates":[{"files":{"privateKey":{"mod":-1}}}]}]})"},
        {"app not a list", R"({"app":{"name":"x"}})"},
        {"not JSON", "{\"app\": ["},
        {"not an object", "[1,2]"},
        {"key name longer than a file name can be", request("app.cnf", "/srv/" + std::string(NAME_MAX + 1, 'k'))},
        {"certificate path longer than a path can be", request("app.cnf", "/srv/k.pem", "www", longPath(PATH_MAX))},
        {"template name with no room for its filled copy", request(std::string(NAME_MAX - 11, 't'), "/srv/k.pem")},
    };
    for (const auto& c : refused) {
        CertificateRequest parsed;
        EXPECT_TRUE(CertificateRequestFromJSON(c.text, parsed)) << c.what;
    }
    CertificateRequest parsed;
    EXPECT_FALSE(CertificateRequestFromJSON(request("app.cnf", "/srv/app/k.pem"), parsed));
    EXPECT_FALSE(CertificateRequestFromJSON(
        request(std::string(NAME_MAX - 12, 't'), "/srv/" + std::string(NAME_MAX, 'k'), "www", longPath(PATH_MAX - 1)),
        parsed));
    EXPECT_FALSE(CertificateRequestFromJSON(R"({"other":1})", parsed));
    EXPECT_TRUE(parsed.app.empty());
}

}  // namespace
}  // namespace sealkeeper
