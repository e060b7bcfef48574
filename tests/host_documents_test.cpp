// Pages of image files and the document library behind TIFF and PDF: PBM and PNG count as one
// page without it; TIFF work reaches it, loaded on first use.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "jb2host/documents/documents.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;

TEST(Documents, PbmIsOnePage) {
    TempDir dir;
    const std::string path = dir.file("page.pbm");
    std::ofstream(path, std::ios::binary) << "P1\n3 2\n0 1 0\n1 0 1\n";
    jb2host::Result<uint32_t> pages = jb2host::CountPages(path);
    ASSERT_TRUE(pages.ok()) << pages.error().message;
    EXPECT_EQ(*pages, 1u);
    auto first = jb2host::OpenPageSource(path, 0);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ((*first)->shape().width, 3u);
    auto second = jb2host::OpenPageSource(path, 1);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().message.find("no page 2"), std::string::npos);
}

TEST(Documents, TiffWorkReachesTheDocumentLibrary) {
    TempDir dir;
    const std::string path = dir.file("page.tif");
    std::ofstream(path, std::ios::binary) << std::string("II*\0\0\0\0\0", 8);
    jb2host::Result<uint32_t> pages = jb2host::CountPages(path);
    // Whatever the library makes of this empty TIFF, it was found and asked.
    if (!pages.ok()) {
        EXPECT_EQ(pages.error().message.find("cannot find"), std::string::npos)
            << pages.error().message;
    }
}

}  // namespace
