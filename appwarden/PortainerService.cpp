/*
 * Gets the management UI running by asking the engine over HTTP for an image, a container and a
 * start, skipping the load or create when the thing is already there. The requests share one
 * libcurl routine, which returns status, body or transport error; okOr then turns that into an
 * absent error or a text. An image archive is streamed through ArchiveReader, which unpacks gzip
 * while libcurl pulls the body. Up expects a started engine and may be repeated.
 */
#include "appwarden/PortainerService.h"

#include "common/net/UrlEscape.h"
#include "services/skeleton/Log.h"

#include <crypt.h>
#include <curl/curl.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace appwarden {

namespace log = skeleton::log;

namespace {

const std::string containerName = "portainer";

// libcurl calls this once per piece of the answer, hence the append. Returning anything but the
// full byte count would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The engine's error text: its {"message": ...} when there is one.
std::string engineError(const CurlDockerClient::Answer& a) {
    // Looked at first, because without a finished exchange there is no status or body to read.
    // Otherwise a body of {"message":"no such image"} yields that text, and a plain-text body with
    // status 500 yields "engine answered status 500".
    if (a.transportError) {
        return *a.transportError;
    }
    try {
        auto j = nlohmann::json::parse(a.body);
        if (j.is_object() && j.contains("message") && j["message"].is_string()) {
            return j["message"].get<std::string>();
        }
    } catch (const nlohmann::json::exception&) {
    }
    return "engine answered status " + std::to_string(a.status);
}

skeleton::Error okOr(const CurlDockerClient::Answer& a, std::initializer_list<long> good) {
    if (!a.transportError) {
        for (long s : good) {
            if (a.status == s) return std::nullopt;
        }
    }
    return engineError(a);
}

// The archive as the body of a load, unpacked on the way when it is gzip:
// engines differ in whether they take a compressed load, all take a plain tar.
class ArchiveReader {
public:
    explicit ArchiveReader(FILE* file) : file_(file) {
        // Peeks at the two gzip magic bytes, then rewinds so that the body starts with the first
        // byte. An empty file gives EOF twice and is handled as plain.
        const int first = std::fgetc(file_);
        const int second = std::fgetc(file_);
        gzip_ = first == 0x1f && second == 0x8b;
        std::fseek(file_, 0, SEEK_SET);
        if (gzip_) {
            stream_.zalloc = Z_NULL;
            stream_.zfree = Z_NULL;
            stream_.opaque = Z_NULL;
            // 15 is the largest window; adding 16 makes zlib expect a gzip wrapper instead of its
            // own.
            inflateInit2(&stream_, 15 + 16);
        }
    }
    ~ArchiveReader() {
        if (gzip_) inflateEnd(&stream_);
    }
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // Static because libcurl takes a plain function pointer; the object comes back through the
    // READDATA pointer.
    static size_t read(char* buffer, size_t size, size_t count, void* self) {
        return static_cast<ArchiveReader*>(self)->fill(buffer, size * count);
    }
    const std::string& error() const { return error_; }

private:
    size_t fill(char* buffer, size_t room) {
        if (!gzip_) {
            const size_t got = std::fread(buffer, 1, room, file_);
            // fread returns 0 both at the end and on a failure. Passing the failure on as 0 would
            // end the upload as if the archive were complete.
            if (got == 0 && std::ferror(file_)) return CURL_READFUNC_ABORT;
            return got;
        }
        stream_.next_out = reinterpret_cast<Bytef*>(buffer);
        stream_.avail_out = static_cast<uInt>(room);
        // Goes round until at least one byte is out or the stream has ended, because libcurl takes
        // 0 as the end of the body. Input that holds just the gzip header produces no output, and
        // returning then would cut the upload short.
        while (stream_.avail_out == room && !ended_) {
            if (stream_.avail_in == 0) {
                const size_t got = std::fread(input_, 1, sizeof input_, file_);
                // The file ran out before inflate saw the end of the stream, so the archive is
                // truncated.
                if (got == 0) {
                    error_ = "archive ends before its gzip stream";
                    return CURL_READFUNC_ABORT;
                }
                stream_.next_in = input_;
                stream_.avail_in = static_cast<uInt>(got);
            }
            // Z_BUF_ERROR is tolerated below: it means no progress was possible with the present
            // input, and the next round reads more.
            const int status = inflate(&stream_, Z_NO_FLUSH);
            if (status == Z_STREAM_END) {
                ended_ = true;
            } else if (status != Z_OK && status != Z_BUF_ERROR) {
                error_ = "archive is not valid gzip";
                return CURL_READFUNC_ABORT;
            }
        }
        // The bytes written: with room for 16384 and 4096 left over, 12288.
        return room - stream_.avail_out;
    }

    FILE* file_;
    bool gzip_ = false;
    bool ended_ = false;
    // Zeroed, so avail_in starts at 0 and the first fill reads from the file.
    z_stream stream_{};
    Bytef input_[65536];
    std::string error_;
};

}  // namespace

std::unique_ptr<CurlDockerClient> CurlDockerClient::create(const std::string& endpoint, const std::string& socket,
                                                           std::string& error) {
    const auto scheme = endpoint.find("://");
    if (scheme == std::string::npos || scheme == 0 || endpoint.size() == scheme + 3) {
        error = "unable to parse docker host `" + endpoint + "`";
        return nullptr;
    }
    static std::once_flag init;
    // Global set-up happens once per process, before the first handle is made.
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::string base = endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return std::unique_ptr<CurlDockerClient>(new CurlDockerClient(base + "/v1.45", socket));
}

// A non-empty bodyFile makes this a POST whatever the method says; without one, "POST" sends body
// and any other method goes out as a GET. A status other than success is not an error here: okOr
// judges it.
CurlDockerClient::Answer CurlDockerClient::request(const std::string& method, const std::string& path,
                                                   const std::string& body, const std::string& contentType,
                                                   const std::string& bodyFile) {
    Answer answer;
    CURL* curl = curl_easy_init();
    if (!curl) {
        answer.transportError = "curl_easy_init failed";
        return answer;
    }
    const std::string url = base_ + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (!socket_.empty()) {
        curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket_.c_str());
    }
    // Keeps libcurl from using signals, which do not suit a process with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_slist* headers = nullptr;
    if (!contentType.empty()) {
        headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
    }
    // An empty Expect removes the "100-continue" header that libcurl may add to larger posts, and
    // with it the wait for an interim answer.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    FILE* file = nullptr;
    std::unique_ptr<ArchiveReader> reader;
    if (!bodyFile.empty()) {
        file = std::fopen(bodyFile.c_str(), "rb");
        if (!file) {
            answer.transportError = "open " + bodyFile + ": " + std::strerror(errno);
        } else {
            reader = std::make_unique<ArchiveReader>(file);
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, ArchiveReader::read);
            curl_easy_setopt(curl, CURLOPT_READDATA, reader.get());
        }
    } else if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying, so body must live until the transfer is
        // done. The explicit size lets an empty body go out as length 0, as a container start
        // does.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (!answer.transportError) {
        const CURLcode code = curl_easy_perform(curl);
        if (code != CURLE_OK) {
            // The reader's reason comes first, since libcurl would merely report that a callback
            // aborted.
            answer.transportError = reader && !reader->error().empty()
                                        ? reader->error()
                                        : std::string("error during connect: ") + curl_easy_strerror(code);
        } else {
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        }
    }
    // Released after the transfer, because the handle refers to the reader, the file and the
    // header list while it runs.
    reader.reset();
    if (file) std::fclose(file);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}

skeleton::Error CurlDockerClient::ImageInspect(const std::string& name) {
    // The name goes in unescaped: the slash in "portainer/portainer-ce:2.20.3-alpine" is part of
    // the engine's path.
    return okOr(request("GET", "/images/" + name + "/json"), {200});
}

skeleton::Error CurlDockerClient::ImageLoad(const std::string& archivePath) {
    return okOr(request("POST", "/images/load?quiet=1", {}, "application/x-tar", archivePath), {200});
}

skeleton::Error CurlDockerClient::ContainerInspect(const std::string& name) {
    return okOr(request("GET", "/containers/" + netutil::urlEscape(name) + "/json"), {200});
}

skeleton::Error CurlDockerClient::ContainerCreate(const std::string& name, const nlohmann::json& config,
                                                  std::string& id) {
    const Answer a = request("POST", "/containers/create?name=" + netutil::urlEscape(name), config.dump(), "application/json");
    if (auto error = okOr(a, {201})) {
        return error;
    }
    try {
        // A missing "Id" or one that is not a string throws as well, so both end in the catch
        // below.
        id = nlohmann::json::parse(a.body).at("Id").get<std::string>();
    } catch (const nlohmann::json::exception& e) {
        return std::string("bad create answer: ") + e.what();
    }
    return std::nullopt;
}

skeleton::Error CurlDockerClient::ContainerStart(const std::string& id) {
    // 304: already running, which counts as started.
    return okOr(request("POST", "/containers/" + netutil::urlEscape(id) + "/start"), {204, 304});
}

std::optional<std::string> bcryptHash(const std::string& passphrase) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes passed in, libcrypt draws the salt itself, so hashing the same
    // passphrase twice gives different texts.
    if (!crypt_gensalt_rn("$2a$", 10, nullptr, 0, setting, sizeof setting)) {
        return std::nullopt;
    }
    crypt_data data{};
    const char* hash = crypt_rn(passphrase.c_str(), setting, &data, sizeof data);
    // libcrypt can report failure as a string starting with '*', so a non-null pointer is not
    // enough. A good hash points into data and is copied out before data goes.
    if (!hash || hash[0] == '*') {
        return std::nullopt;
    }
    return std::string(hash);
}

// The UI's port is published on loopback alone, and its data sits in a named volume that outlives
// the container. Mind the braces: a list made up of pairs that start with a string becomes a JSON
// object, and the extra pair around HostIp and around the mounts makes arrays of objects.
nlohmann::json PortainerService::containerConfig(const std::string& passwordHash) const {
    // The hash goes in as it is: anything after it would be part of the text
    // the UI compares a login against, and no password would ever match.
    return {
        {"Image", config_.PortainerImageName},
        {"Cmd", {"--admin-password=" + passwordHash, "-l", "org.opencontainers.image.title=Portainer"}},
        {"ExposedPorts", {{"9000/tcp", nlohmann::json::object()}}},
        {"HostConfig",
         {{"PortBindings", {{"9000/tcp", {{{"HostIp", "127.0.0.1"}, {"HostPort", "9000"}}}}}},
          {"RestartPolicy", {{"Name", "always"}}},
          {"Mounts",
           {{{"Type", "bind"}, {"Source", "/tmp/rootlessdocker/docker.sock"}, {"Target", "/var/run/docker.sock"}},
            {{"Type", "volume"}, {"Source", "portainer_data"}, {"Target", "/data"}}}}}},
    };
}

skeleton::Error PortainerService::load() {
    // An absent error means the image is there. Any failure to inspect, even a lost connection,
    // leads to the load, whose own error is what the caller then sees.
    if (!client_.ImageInspect(config_.PortainerImageName)) {
        log::debug("image already loaded");
        return std::nullopt;
    }
    log::info("load portainer image");
    return client_.ImageLoad(config_.PortainerImageFile);
}

skeleton::Error PortainerService::create(std::string& id) {
    // For an existing container the name serves as id, since the engine accepts either when
    // starting. The passphrase is read and hashed just for a new container.
    if (!client_.ContainerInspect(containerName)) {
        log::debug("container already created");
        id = containerName;
        return std::nullopt;
    }
    log::info("create portainer container");
    const auto hash = bcryptHash(db_.GetPassphrase());
    if (!hash) {
        return std::string("bcrypt hashing failed");
    }
    return client_.ContainerCreate(containerName, containerConfig(*hash), id);
}

skeleton::Error PortainerService::start(const std::string& id) {
    log::info("start portainer container");
    return client_.ContainerStart(id);
}

// The order is fixed: a container needs its image, and a start needs its container. The first
// failure ends it, and the caller stops the engine.
skeleton::Error PortainerService::Up() {
    if (auto error = load()) {
        log::with({log::err(*error)}).error("coudn't load image");
        return error;
    }
    std::string id;
    if (auto error = create(id)) {
        log::with({log::err(*error)}).error("coudn't create container");
        return error;
    }
    if (auto error = start(id)) {
        log::with({log::err(*error)}).error("coudn't start container");
        return error;
    }
    return std::nullopt;
}

}  // namespace appwarden
