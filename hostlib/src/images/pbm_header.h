// The PBM header and the mapped P4 row source (internal to the host library).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "jb2host/images/rows.h"
#include "jb2host/system/files.h"

namespace jb2host {

struct PbmHeader {
    bool raw = false;  // P4
    uint32_t width = 0;
    uint32_t height = 0;
    size_t raster_offset = 0;  // first byte of the pixels
};

// Parses the header; for P4 also checks that the file holds every row.
Result<PbmHeader> ParsePbmHeader(std::span<const uint8_t> bytes, const std::string& path);

class MappedPbmSource final : public RowSource {
  public:
    MappedPbmSource(MappedFile file, PbmHeader header, std::string name);
    ImageShape shape() const override;
    Status ReadRow(uint32_t y, std::span<uint8_t> out) override;
    std::string name() const override { return name_; }

  private:
    MappedFile file_;
    PbmHeader header_;
    std::string name_;
    uint64_t released_up_to_ = 0;  // bytes of the mapping handed back to the kernel
};

}  // namespace jb2host
