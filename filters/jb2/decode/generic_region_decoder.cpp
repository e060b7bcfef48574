/*
 * Ties the row decoder to the host: it fills in the row parameters from the page and region
 * records, supplies host memory and forwards each finished row to the load request's callback.
 * InitRegionDecoder comes first, then DecodeRows as often as input arrives, then
 * FreeRegionDecoder.
 */
#include "decode/generic_region_decoder.h"

#include <cstring>

#include "host/kernel.h"

namespace jb2 {

namespace {

void* HostAllocate(void*, size_t bytes) {
    // Row buffers and the context block are far below 4 GiB (at most 0x20000009 bytes).
    return HostAlloc(static_cast<uint32_t>(bytes));
}

void HostRelease(void*, void* block) {
    HostFree(block);
}

constexpr Allocator kHostAllocator{HostAllocate, HostRelease, nullptr, nullptr, nullptr};

// A row to the host, flagged first and last as LoadRowCallback wants.
struct HostRowTarget {
    const LoadRequest* request;
    uint32_t height;
};

// A region of one row gets both flags. The callback's result goes back to the row decoder
// unchanged.
int32_t DeliverRow(void* context, const uint8_t* row, uint32_t y) {
    const HostRowTarget& target = *static_cast<const HostRowTarget*>(context);
    const LoadRequest* request = target.request;
    uint32_t flags = FLT_ROW_FLAGS_BASE;
    if (y == 0) flags |= FLT_ROW_FIRST;
    if (y == target.height - 1) flags |= FLT_ROW_LAST;
    return request->row_callback(request->host_value, request->bitmap, row, flags, y, 1,
                                 request->user_value);
}

}  // namespace

int32_t InitRegionDecoder(GenericRegionDecoder* g, MqDecoder* mq, const PageInfoSegment& page,
                          const RegionParameters& parameters) {
    GenericRowParams params{};
    // The size is the page's; the region parameters supply only the coding options.
    params.width = page.width;
    params.height = page.height;
    params.gb_template = parameters.gb_template;
    params.tpgdon = parameters.tpgdon;
    params.segment_type = parameters.segment_type;
    // Guards the memcpy below should either array change size.
    static_assert(sizeof(params.at) == sizeof(parameters.at));
    std::memcpy(params.at, parameters.at, sizeof(params.at));
    return InitGenericRows(g, mq, kHostAllocator, params, nullptr);
}

int32_t DecodeRows(GenericRegionDecoder* g, uint32_t* taken, const LoadRequest* request) {
    // Built anew for each call, as the sink only points to this local.
    HostRowTarget target{request, g->height};
    return DecodeGenericRows(g, taken, GenericRowSink{DeliverRow, &target});
}

int32_t FreeRegionDecoder(GenericRegionDecoder* g) {
    FreeGenericRows(g);
    return FLT_SUCCESS;
}

}  // namespace jb2
