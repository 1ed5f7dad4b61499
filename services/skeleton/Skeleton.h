#pragma once

// The shared frame of the service programs, in one include. A whole service:
//
//   #include "services/skeleton/Skeleton.h"
//
//   struct Config {
//       struct { std::int8_t Level = 1; } Logging;
//       struct { std::string Host; int Port = 0; } Server;
//       skeleton::DbConfig Db;
//   };
//
//   Config NewConfig(int argc, char** argv) {
//       Config c;
//       skeleton::ConfigLoader loader("appwarden");   // APPWARDEN_<KEY>, appwarden.json
//       loader.bind(c.Logging.Level, "logging.level", 1, {"log-level", 'l', "log level"});
//       loader.bindPort(c.Server.Port, "server.port", 8009, {"port", 'p', "server port"});   // 1-65535
//       loader.bind(c.Server.Host, "server.host", "127.0.0.1", {"host", 'u', "host interface"});
//       loader.bind(c.Db.Path, "db.path", "/var/lib/appwarden/", {"db-path", 0, "db file path"});
//       loader.load(argc, argv);
//       c.DefaultFile = loader.defaultFile();   // no settings file found: the one to write
//       return c;
//   }
//
//   class App {
//   public:
//       explicit App(const Config& config)
//           : config_(config), signals_(context_), db_(config.Db.Path, "appwarden-db"),
//             server_(config.Server.Host, config.Server.Port, router()) {}
//       void Run() {   // SIGINT/SIGTERM, 5 s graceful; the settings file once listening with its values
//           skeleton::serveUntilCancelled(context_, server_, [this] { config_.DefaultFile.write(); });
//       }
//   private:
//       std::shared_ptr<const http::Router> router() {
//           skeleton::ServiceRouter r(std::chrono::seconds(300));
//           r.handle("GET", "api/appwarden/v1/docker", skeleton::grantAccessFor({"ADMIN", "EXPERT"},
//               [this](http::Request&) {
//                   http::Response response;
//                   skeleton::WriteJSON(response, {{"enabled", db_.content().value("dockerenabled", false)}});
//                   return response;
//               }));
//           return r.build();
//       }
//       const Config& config_;
//       skeleton::Context context_;              // the root context
//       skeleton::SignalCanceller signals_;      // cancels it on SIGINT or SIGTERM
//       skeleton::JsonFileStore db_;
//       skeleton::HttpService server_;
//   };
//
//   std::unique_ptr<App> InitApp(const Config& config, std::string& error) {
//       if (config.Server.Host.empty()) { error = "no host"; return nullptr; }
//       return std::make_unique<App>(config);
//   }
//
//   int main(int argc, char** argv) {
//       skeleton::logBanner("appwarden", argc, argv);
//       Config config = NewConfig(argc, argv);
//       skeleton::log::setLevel(config.Logging.Level);
//       std::string error;
//       auto app = InitApp(config, error);
//       if (!app) return skeleton::initFailed(error);   // "could not init app. quitting", status 1
//       app->Run();
//       return 0;
//   }
//
// Background work beside the server: skeleton::BackgroundTasks tasks(context);
// tasks.start([](const skeleton::Context& c) { while (!c.waitFor(1s)) { ... } });
// then tasks.waitAll(limit) after the server has stopped.

#include "services/skeleton/Config.h"
#include "services/skeleton/Error.h"
#include "services/skeleton/HttpService.h"
#include "services/skeleton/JsonFileStore.h"
#include "services/skeleton/Log.h"
#include "services/skeleton/Middleware.h"
#include "services/skeleton/Process.h"
