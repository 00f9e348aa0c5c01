/*
 * Checks the built-in store and both kinds of asset. The store tests compare each listed file with
 * its source on disk, which lets the streaming test use Asset as its reference. The FileAsset
 * tests work on small files in a temporary folder and cover growth, removal, moving and the
 * closing of descriptors.
 */
#include "tessmoor/assets/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "lib/files/read.h"

namespace tessmoor::assets {
namespace {

using fakes::HasError;
using fakes::IsOk;

// The tests loop over this list and not over the store, so a newly stored file is covered only
// once its name stands here.
const char* const StoredNames[] = {
    "out/stelland",
    "deploy/addons/addon-manager.yaml",
    "deploy/addons/dashboard/dashboard-rc.yaml",
    "deploy/addons/dashboard/dashboard-svc.yaml",
    "deploy/addons/heapster/grafana-svc.yaml",
    "deploy/addons/heapster/heapster-rc.yaml",
    "deploy/addons/heapster/heapster-svc.yaml",
    "deploy/addons/heapster/influxGrafana-rc.yaml",
    "deploy/addons/heapster/influxdb-svc.yaml",
    "deploy/addons/ingress/ingress-configmap.yaml",
    "deploy/addons/ingress/ingress-rc.yaml",
    "deploy/addons/ingress/ingress-svc.yaml",
    "deploy/addons/kube-dns/kube-dns-cm.yaml",
    "deploy/addons/kube-dns/kube-dns-controller.yaml",
    "deploy/addons/kube-dns/kube-dns-svc.yaml",
    "deploy/addons/registry/registry-rc.yaml",
    "deploy/addons/registry/registry-svc.yaml",
    "deploy/addons/registry-creds/registry-creds-rc.yaml",
    "deploy/addons/storageclass/storageclass.yaml",
};

// Everything a stream yields, read in pieces of CHUNK bytes.
lib::errors::Result<std::string> drain(CopyableFile& f, std::size_t chunk = 4096) {
    std::string out;
    // CHUNK must be above 0: a read into an empty buffer gives 0, which the loop would take for
    // the end.
    std::string buf(chunk, '\0');
    for (;;) {
        auto n = f.Read(buf);
        if (!n) {
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            return out;
        }
        out.append(buf.data(), *n);
    }
}

// Counts the entries of /proc/self/fd, so it needs Linux. The iterator's own descriptor is counted
// as well, so only the difference between two calls has a meaning.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

TEST(Store, EveryStoredFileMatchesItsSource) {
    for (const char* name : StoredNames) {
        std::string rel = name;
        // The daemon is a product of the build and is read from the build folder; a manifest such
        // as deploy/addons/addon-manager.yaml is read from "assets" in the source tree.
        std::string source = rel == "out/stelland" ? PELORN_BINARY_DIR
                                 "/src/tessmoor/assets/daemon/out/stelland"
                                                   : PELORN_SOURCE_DIR "/assets/" + rel;
        auto want = lib::files::readFile(source);
        ASSERT_THAT(want, IsOk()) << name;
        auto got = Asset(name);
        ASSERT_THAT(got, IsOk()) << name;
        EXPECT_EQ(*got, *want) << name;
    }
}

TEST(Store, LookUpTakesBackslashesAndNamesTheMissing) {
    auto slashed = Asset("deploy/addons/addon-manager.yaml");
    auto backslashed = Asset("deploy\\addons\\addon-manager.yaml");
    ASSERT_THAT(slashed, IsOk());
    ASSERT_THAT(backslashed, IsOk());
    EXPECT_EQ(*slashed, *backslashed);
    // The name comes back with its backslashes, not in the form used for the lookup.
    EXPECT_EQ(Asset("deploy\\addons\\nope.yaml").error().message(),
              "Asset deploy\\addons\\nope.yaml not found");
    EXPECT_EQ(Asset("").error().message(), "Asset  not found");
}

TEST(Store, DamagedBytesNameTheFileQuoted) {
    // The tab in the name must appear as a backslash and a "t", which shows that the message
    // quotes the name and does not paste it in raw.
    EXPECT_THAT(bindataRead("not gzip", "a\tb"), HasError("Read \"a\\tb\": gzip: invalid data"));
    // A cut stream must never pass for a short file.
    EXPECT_THAT(bindataRead(std::string_view("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10), "x"),
                HasError("Read \"x\": gzip: unexpected end of data"));
}

TEST(MemoryAsset, StreamsTheStoredContentOnceAtItsFullLength) {
    for (const char* name : StoredNames) {
        auto want = Asset(name);
        ASSERT_THAT(want, IsOk());
        // Pieces of 1 and 7 bytes make the inflater stop and resume at many points within a file;
        // 65536 bytes take far more at a time.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 16}) {
            // A stream cannot be rewound, so each piece size gets a new asset.
            auto a = NewMemoryAsset(name, "/dir", "n", "0640");
            EXPECT_EQ(a.GetLength(), static_cast<std::int64_t>(want->size())) << name;
            auto got = drain(a, chunk);
            ASSERT_THAT(got, IsOk()) << name;
            EXPECT_EQ(*got, *want) << name << " in pieces of " << chunk;
            // Read once: nothing more, while the length stays.
            char b[8];
            // The drain has already met the end, and a further read must report it again instead
            // of failing or starting over.
            EXPECT_EQ(a.Read(b).value(), 0u);
            EXPECT_EQ(a.GetLength(), static_cast<std::int64_t>(want->size()));
        }
    }
}

TEST(MemoryAsset, AnswersItsTextsAndFailsReadsOfAnUnknownName) {
    auto a = NewMemoryAsset("out/stelland", "/usr/local/bin", "stelland", "0777");
    EXPECT_EQ(a.GetAssetName(), "out/stelland");
    EXPECT_EQ(a.GetTargetDir(), "/usr/local/bin");
    EXPECT_EQ(a.GetTargetName(), "stelland");
    EXPECT_EQ(a.GetPermissions(), "0777");
    // Making the asset succeeds although the name is unknown; the lookup error appears only on
    // Read.
    auto missing = NewMemoryAsset("out/none", "/d", "n", "0640");
    EXPECT_EQ(missing.GetLength(), 0);
    char b[8];
    EXPECT_THAT(missing.Read(b), HasError("Asset out/none not found"));
}

TEST(FileAsset, StreamsTheHostFileAndMeasuresItAnew) {
    fakes::TestDir dir;
    std::ofstream(dir / "f") << "abc";
    auto a = NewFileAsset((dir / "f").string(), "/etc/kubernetes/addons", "f", "0640");
    ASSERT_THAT(a, IsOk());
    EXPECT_EQ(a->GetAssetName(), (dir / "f").string());
    EXPECT_EQ(a->GetLength(), 3);
    // The file grows while the asset holds it open. The length is measured anew, 3 + 4 = 7, and
    // the open descriptor delivers the added bytes too.
    std::ofstream(dir / "f", std::ios::app) << "defg";
    EXPECT_EQ(a->GetLength(), 7);
    EXPECT_EQ(drain(*a).value(), "abcdefg");
    std::filesystem::remove(dir / "f");
    // The path no longer exists, so the size cannot be examined and counts as 0.
    EXPECT_EQ(a->GetLength(), 0);
}

TEST(FileAsset, MissingFileAndMovedFromAsset) {
    fakes::TestDir dir;
    std::string path = (dir / "none").string();
    EXPECT_THAT(
        NewFileAsset(path, "/d", "n", "0640"),
        HasError("Error opening file asset: " + path + ": open " + path + ": No such file or directory"));
    std::ofstream(dir / "f") << "x";
    auto a = NewFileAsset((dir / "f").string(), "/d", "f", "0640");
    ASSERT_THAT(a, IsOk());
    // The descriptor now belongs to b. The old asset must answer a read with an error, while b
    // delivers the file's single byte into a buffer of four.
    FileAsset b = std::move(*a);
    char buf[4];
    EXPECT_THAT(a->Read(buf), HasError("Error attempting FileAsset.Read, FileAsset.reader uninitialized"));
    EXPECT_EQ(b.Read(buf).value(), 1u);
}

TEST(FileAsset, ClosesItsFileWhenItGoes) {
    fakes::TestDir dir;
    std::ofstream(dir / "f") << "x";
    std::size_t before = openDescriptors();
    {
        // The inner block ends the vector's life, and with it all its assets, before the last
        // count.
        std::vector<FileAsset> many;
        for (int i = 0; i < 20; ++i) {
            auto a = NewFileAsset((dir / "f").string(), "/d", "f", "0640");
            ASSERT_THAT(a, IsOk());
            // The vector moves its assets to new storage as it grows. If a moved-from asset still
            // closed the descriptor, the count after the loop would fall short of 20 more.
            many.push_back(std::move(*a));
        }
        EXPECT_EQ(openDescriptors(), before + 20);
    }
    EXPECT_EQ(openDescriptors(), before);
}

} // namespace
} // namespace tessmoor::assets
