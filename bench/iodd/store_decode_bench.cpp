// What the gatherers pay per device and cycle: decodeProcessData on a 32-byte
// record of 20 items, and getIodd cache hits from 1 and 8 threads at once.

#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>

#include "linkvane/iodd/Decoding.h"
#include "linkvane/iodd/IoddStore.h"

namespace {
using namespace Iodd;

// 20 items over 32 bytes: 8 switching bits, 6 bytes, 4 signed words and 2
// floats, half of the numbers scaled with a unit, as a rich sensor has.
std::shared_ptr<const Iodd_t> twentyItemIodd() {
    Iodd_t iodd;
    iodd.processDataInBitLength = 256;
    ProcessData_t pd;
    pd.inBitLength = 256;
    uint16_t offset = 0;
    // Appends one item at the running bit offset and moves that offset past it, so the order of
    // the calls below fixes the layout. The subindex is taken before the push, hence it runs from
    // 1 to 20.
    auto add = [&](uint32_t type, uint16_t bits, bool scaled) {
        ProcessDataItem_t item;
        item.subindex = static_cast<uint16_t>(pd.inItems.size() + 1);
        item.name = "TI_Item" + std::to_string(item.subindex);
        item.type = type;
        item.bitLength = bits;
        item.bitOffset = offset;
        offset = static_cast<uint16_t>(offset + bits);
        iodd.texts.append(item.name, "Measurement " + std::to_string(item.subindex));
        if (scaled) {
            ProcessDataRecordItemInfo_t info;
            info.subindex = item.subindex;
            info.gradient = 0.1;
            info.offset = -40;
            info.unitCode = 1001;
            pd.inInfos.push_back(info);
        }
        pd.inItems.push_back(item);
    };
    for (int i = 0; i < 2; ++i) add(Float32T, 32, i == 0);
    for (int i = 0; i < 4; ++i) add(IntegerT, 16, i % 2 == 0);
    for (int i = 0; i < 6; ++i) add(UIntegerT, 8, i % 2 == 0);
    // The numbers fill bits 0 to 175 (2 * 32 + 4 * 16 + 6 * 8). The jump to 248 puts the eight
    // switching bits in the last byte and leaves bits 176 to 247 without an item.
    offset = 256 - 8;
    for (int i = 0; i < 8; ++i) add(BooleanT, 1, false);
    // This stores a copy of pd, so every item has to be added before it.
    iodd.processData.push_back(pd);
    iodd.texts.keepOnePerId([](std::span<const uint32_t> positions) { return positions.front(); });
    return std::make_shared<const Iodd_t>(std::move(iodd));
}

void BM_DecodeProcessData32Bytes20Items(benchmark::State& state) {
    auto iodd = twentyItemIodd();
    uint8_t data[32];
    // Fixed, differing bytes that wrap at 256: index 7 gives 270, stored as 14.
    for (int i = 0; i < 32; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    for (auto _ : state) {
        auto decoded = decodeProcessData(data, sizeof data, iodd, 0);
        benchmark::DoNotOptimize(decoded);
    }
    state.counters["items"] = static_cast<double>(iodd->processData[0].inItems.size());
}
BENCHMARK(BM_DecodeProcessData32Bytes20Items);

// One store for all benchmark threads, filled before they start.
IoddStore& benchStore() {
    // The static initialiser runs once even when several threads arrive together; the others wait
    // for it. The store is never deleted, so the exit handler can still ask it for its location.
    static IoddStore* store = [] {
        spdlog::set_level(spdlog::level::warn);
        std::string pattern = (std::filesystem::temp_directory_path() / "iodd-bench.XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern holds the real directory name
        // from here on.
        if (!::mkdtemp(pattern.data())) std::abort();
        auto* s = new IoddStore(std::filesystem::path(pattern) / "iodds");
        for (unsigned device = 1; device <= 8; ++device) {
            std::string text = "<IODevice><ProfileHeader><ProfileRevision>1.1</ProfileRevision></ProfileHeader>"
                               "<ProfileBody><DeviceIdentity vendorId=\"310\" vendorName=\"b\" deviceId=\"" +
                               std::to_string(device) + "\"/></ProfileBody></IODevice>";
            if (s->uploadIodd(text) != IoddStore::kUploadStored) std::abort();
        }
        std::atexit([] {
            // With an error code, a failed removal is ignored instead of throwing during exit.
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::path(benchStore().location()).parent_path(), ec);
        });
        return s;
    }();
    return *store;
}

void BM_GetIoddCacheHit(benchmark::State& state) {
    IoddStore& store = benchStore();
    // Threads 0 to 7 ask for devices 1 to 8, the ids uploaded above; a single thread asks for
    // device 1 alone.
    const uint32_t device = 1 + static_cast<uint32_t>(state.thread_index()) % 8;
    for (auto _ : state) {
        auto iodd = store.getIodd(310, device, 0x11);
        benchmark::DoNotOptimize(iodd);
    }
    // Summed over the threads: lookups per second the store serves in all.
    state.SetItemsProcessed(state.iterations());
}
// Rates use wall-clock time, since the threads run side by side.
BENCHMARK(BM_GetIoddCacheHit)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
