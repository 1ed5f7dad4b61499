/*
 * Declares the HTTP handlers for IODD files and the IoddService they share, which is built over
 * the store given to the constructor.
 */
#pragma once

#include "linkvane/api/ApiController.h"
#include "linkvane/api/IoddService.h"

#include <memory>

namespace veltra::qevo {

// Stored IODD files: list, download, delete and upload (raw or multipart).
class IoddController : public ApiController {
public:
    // With the default null the service falls back to IoddStore::getInstance(). A store passed in
    // is held by raw pointer, so it must outlive this controller.
    explicit IoddController(Iodd::IoddStore* store = nullptr) : ioddService(std::make_shared<IoddService>(store)) {}
    void addEndpoints(http::Router& router) override;

    http::Response getIoddsWithQueryParams(const http::Request& request);
    http::Response deleteIoddsWithQueryParams(const http::Request& request);
    http::Response getIoddFile(const http::Request& request);
    http::Response postIoddFile(const http::Request& request);
    http::Response postIoddMultipart(const http::Request& request);

private:
    http::Response upload(const std::string& xmlText);

    std::shared_ptr<IoddService> ioddService;
};

}  // namespace veltra::qevo
