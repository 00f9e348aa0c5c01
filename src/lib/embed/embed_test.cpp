/*
 * Runs the same two small files through a plain and a compressed table, then feeds gunzip damaged
 * input.
 */
#include "lib/embed/embed.h"

#include <gtest/gtest.h>

#include "embed/lib_embed_testdata.h"
#include "embed/lib_embed_testdata_gz.h"

namespace {

TEST(Embed, LooksUpFilesByStoredName) {
    const auto& t = lib::embed::testdata::embedded();
    ASSERT_EQ(t.files().size(), 2u);
    EXPECT_EQ(t.find("a.txt").value(), "hello\n");
    EXPECT_EQ(t.find("sub/b.yaml").value(), "nested file");
    // Names match whole, folder included: sub/b.yaml is not found as b.yaml.
    EXPECT_FALSE(t.find("b.yaml").has_value());
    EXPECT_FALSE(t.find("").has_value());
    auto missing = t.read("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Asset nope not found");
}

TEST(Embed, CompressedFolderDecompressesOnRead) {
    const auto& t = lib::embed::testdata_gz::embedded();
    EXPECT_TRUE(t.compressed());
    // find does not decompress, so the raw bytes must still start with the gzip header.
    auto raw = t.find("a.txt").value();
    ASSERT_GE(raw.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x1f); // gzip magic
    EXPECT_EQ(t.read("a.txt").value(), "hello\n");
    EXPECT_EQ(t.read("sub/b.yaml").value(), "nested file");
}

TEST(Embed, GunzipRejectsDamagedData) {
    const auto& t = lib::embed::testdata_gz::embedded();
    std::string raw(t.find("a.txt").value());
    // Six bytes less cuts into the eight-byte gzip trailer, so inflate never reports the end of
    // the stream.
    EXPECT_FALSE(lib::embed::gunzip(raw.substr(0, raw.size() - 6)));
    EXPECT_FALSE(lib::embed::gunzip("not gzip at all"));
}

} // namespace
