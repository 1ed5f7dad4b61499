#pragma once

#include "linkvane/api/DevicesService.h"
#include "linkvane/iodd/IoddStore.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veltra::qevo {

// The REST API's door to the IODD store: the process-wide one, or a store of
// the caller's (tests).
class IoddService {
public:
    explicit IoddService(Iodd::IoddStore* store = nullptr) : store_(store) {}
    virtual ~IoddService() = default;

    virtual std::vector<Iodd::StoredIodd> listIodds();
    virtual bool removeIodd(std::uint16_t vendorId, std::uint32_t deviceId, const std::string& revision);
    // 1 stored, 2 unsupported profile revision, 0 any other failure.
    virtual int uploadIodd(const std::string& xmlText);
    // Null when the store has no such file.
    virtual std::shared_ptr<const std::string> getIoddFile(std::uint16_t vendorId, std::uint32_t deviceId,
                                                           const std::string& revision);

    Iodd::IoddStore& store() { return store_ ? *store_ : Iodd::IoddStore::getInstance(); }

private:
    Iodd::IoddStore* store_;
};

// Device parameters named as the device's IODD names them.
class IoddStoreParameters : public IoddParameterSource {
public:
    explicit IoddStoreParameters(Iodd::IoddStore* store = nullptr) : service(store) {}
    std::vector<IoddParameter> listParameters(std::uint16_t vendorId, std::uint32_t deviceId,
                                              const std::string& ioLinkRevision, std::uint32_t filter) override;

private:
    IoddService service;
};

}  // namespace veltra::qevo
