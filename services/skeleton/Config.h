#pragma once

// Settings of a service program from one declaration: each key is bound once
// to a field of the program's configuration record, with its default and its
// flag, and the loader fills the record from the command line, the
// environment, the program's JSON file and the defaults.
//
//   struct Config { struct { std::int8_t Level = 1; } Logging; struct { std::string Host; int Port = 0; } Server; };
//
//   Config NewConfig(int argc, char** argv) {
//       Config config;
//       skeleton::ConfigLoader loader("appwarden");              // prefix APPWARDEN, file appwarden.json
//       loader.bind(config.Logging.Level, "logging.level", 1, {"log-level", 'l', "log level"});
//       loader.bindPort(config.Server.Port, "server.port", 8009, {"port", 'p', "server port"});
//       loader.bind(config.Server.Host, "server.host", "127.0.0.1", {"host", 'u', "host interface"});
//       loader.load(argc, argv);   // may end the process: -h/--help (0), port outside 1-65535 (1),
//                                  // unknown flag or bad value (2)
//       config.DefaultFile = loader.defaultFile();  // written by main once the program has started
//       return config;
//   }
//
// A key's value is, first found: the flag given on the command line; the
// environment variable <PREFIX>_<KEY IN UPPER CASE> with its dots kept
// (APPWARDEN_SERVER.PORT); the key in <prog>.json; the default. The file is
// searched in /etc/<prog>/, $HOME/.config/<prog>/ (when HOME is set) and the
// working directory; the first one holding it wins. When none does, the
// values in force make the default file, $HOME/.config/<prog>/<prog>.json (or
// /etc/<prog>/ without HOME), which the program writes (DefaultConfigFile) once
// it has started with them. Keys compare without regard to case; the file is
// written in lower case.
//
// A key left empty binds a setting to its flag alone: it is never taken from
// the environment or a file, and never written to one.
//
// "--name=" gives the empty value (how a text setting is emptied on the
// command line), also as the last argument.
//
// Field types: std::string, bool, any integer type, double, and
// std::vector<std::string> (on the command line and in the environment a
// comma-separated list, in the file a JSON array). Numbers and booleans
// given as text are converted; a value that does not convert leaves the
// field at its default and is logged.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace skeleton {

struct Flag {
    std::string name;     // given as --name value or --name=value; empty: the key has no flag
    char shortName = 0;   // given as -x value; 0: none
    std::string usage;
    bool secret = false;  // a password or token: help and log lines show "********" for its value
};

// The settings file to create because none was found, holding the values in
// force when the settings were loaded. A program writes it once it has
// started with those values: a value it refuses (a port, an address, a path
// it cannot use) then never reaches a file that would repeat the refusal at
// every later start, and a one-shot command (a client call, the usage)
// leaves no file behind.
class DefaultConfigFile {
public:
    DefaultConfigFile() = default;
    DefaultConfigFile(std::filesystem::path path, std::string text) : path_(std::move(path)), text_(std::move(text)) {}

    // True when there is nothing to write: a file was found.
    bool empty() const { return path_.empty(); }
    const std::filesystem::path& path() const { return path_; }
    // Logs "Creating default config: <path>", makes its directory and the file
    // (mode 0600), never over an existing file. Failures are logged.
    void write() const;

private:
    std::filesystem::path path_;
    std::string text_;
};

// Where the loader looks. The defaults are the real process; tests give their own.
struct ConfigSources {
    std::string programPath;          // shown in "Usage of <path>:"
    std::vector<std::string> args;    // the arguments after the program path
    // Looks up an environment variable; empty: the process environment.
    std::function<std::optional<std::string>(const std::string&)> environment;
    // Empty: /etc/<prog>/. Written with a trailing slash.
    std::filesystem::path systemDirectory;
    // Empty: the process's working directory.
    std::filesystem::path workingDirectory;

    static ConfigSources fromProcess(int argc, char** argv);
};

class ConfigLoader {
public:
    // `envPrefix` empty: the program name in upper case.
    explicit ConfigLoader(std::string programName, std::string envPrefix = {});

    template <class T>
    ConfigLoader& bind(T& field, std::string key, std::type_identity_t<T> defaultValue, Flag flag = {});
    // A TCP port: 1 to 65535 from any source, else one line on stderr and status 1.
    ConfigLoader& bindPort(int& field, std::string key, int defaultValue, Flag flag = {});

    // Fills every bound field. Ends the process on -h/--help (status 0) and
    // on an unknown flag or a bad flag value (status 2, usage on stderr).
    // The values of secret flags in `argv` are masked afterwards.
    void load(int argc, char** argv);
    void load(const ConfigSources& sources);

    const std::string& programName() const { return programName_; }
    const std::string& envPrefix() const { return envPrefix_; }
    // The file read, or the default file's path when none was found.
    const std::filesystem::path& filePath() const { return filePath_; }
    // What to write when no file was found (empty otherwise).
    const DefaultConfigFile& defaultFile() const { return defaultFile_; }
    // Arguments that are not flags, in their order.
    const std::vector<std::string>& positionalArguments() const { return positional_; }
    // The flag list as help prints it.
    std::string flagUsages() const;

private:
    struct Binding {
        std::string key;    // lower case
        Flag flag;
        std::string typeName;
        nlohmann::json defaultValue;
        bool isList = false;
        bool isBool = false;
        bool isPort = false;
        // Converts a value of any source into the field; the error text when it cannot.
        std::function<std::optional<std::string>(const nlohmann::json&)> assign;
        std::function<nlohmann::json()> current;
    };

    template <class T>
    static std::optional<std::string> convert(const nlohmann::json& value, T& out);

    void add(Binding binding);
    // True when `text` is one of the flags, as given on a command line ("--port", "--port=1", "-p").
    bool namesAFlag(const std::string& text) const;
    void maskSecretArguments(int argc, char** argv) const;
    static void checkPort(const Binding& binding, const nlohmann::json& value, const ConfigSources& sources);
    void resolveAndDecode(const ConfigSources& sources, const nlohmann::json* file, std::vector<std::string>& errors);

    std::string programName_;
    std::string envPrefix_;
    std::vector<Binding> bindings_;
    std::vector<std::optional<nlohmann::json>> flagValues_;  // per binding, when given on the command line
    std::filesystem::path filePath_;
    DefaultConfigFile defaultFile_;
    std::vector<std::string> positional_;
};

namespace configdetail {

std::optional<std::string> toText(const nlohmann::json& value, std::string& out);
std::optional<std::string> toBool(const nlohmann::json& value, bool& out);
std::optional<std::string> toInteger(const nlohmann::json& value, std::int64_t min, std::uint64_t max, nlohmann::json& out);
std::optional<std::string> toDouble(const nlohmann::json& value, double& out);
std::optional<std::string> toList(const nlohmann::json& value, std::vector<std::string>& out);

template <class T>
std::string typeName() {
    if constexpr (std::is_same_v<T, std::string>) return "string";
    else if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, double>) return "float64";
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) return "strings";
    else if constexpr (std::is_same_v<T, int>) return "int";
    else return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
}

}  // namespace configdetail

template <class T>
std::optional<std::string> ConfigLoader::convert(const nlohmann::json& value, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        return configdetail::toText(value, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        return configdetail::toBool(value, out);
    } else if constexpr (std::is_same_v<T, double>) {
        return configdetail::toDouble(value, out);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return configdetail::toList(value, out);
    } else if constexpr (std::is_integral_v<T>) {
        nlohmann::json number;
        auto error = configdetail::toInteger(value, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                             static_cast<std::uint64_t>(std::numeric_limits<T>::max()), number);
        if (!error) {
            out = number.is_number_unsigned() ? static_cast<T>(number.get<std::uint64_t>())
                                              : static_cast<T>(number.get<std::int64_t>());
        }
        return error;
    } else {
        static_assert(sizeof(T) == 0, "unsupported setting type");
    }
}

template <class T>
ConfigLoader& ConfigLoader::bind(T& field, std::string key, std::type_identity_t<T> defaultValue, Flag flag) {
    Binding binding;
    binding.key = std::move(key);
    binding.flag = std::move(flag);
    binding.typeName = configdetail::typeName<T>();
    binding.defaultValue = defaultValue;
    binding.isList = std::is_same_v<T, std::vector<std::string>>;
    binding.isBool = std::is_same_v<T, bool>;
    binding.assign = [&field](const nlohmann::json& value) -> std::optional<std::string> {
        T converted{};
        auto error = convert(value, converted);
        if (!error) field = std::move(converted);
        return error;
    };
    binding.current = [&field] { return nlohmann::json(field); };
    field = std::move(defaultValue);
    add(std::move(binding));
    return *this;
}

}  // namespace skeleton
