/*
 * Serves content from two sources, the compressed tables built into the program and the host's
 * disk. A built-in name is looked up with forward slashes, and its bytes are inflated either
 * whole, by Asset and bindataRead, or piece by piece, by MemoryAsset::Read. The two kinds of asset
 * report trouble at different times: NewFileAsset fails at once when a file cannot be opened,
 * while a MemoryAsset is always made and returns a failed lookup from Read.
 */
#include "tessmoor/assets/assets.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "embed/tessmoor_assets_daemon.h"
#include "embed/tessmoor_assets_manifests.h"
#include "lib/text/quote.h"
#include "tessmoor/assets/inflate.h"

namespace tessmoor::assets {
namespace {

using lib::errors::Result;

// The stored (compressed) bytes of NAME, a name with forward slashes.
std::optional<std::string_view> storedBytes(std::string_view name) {
    // The daemon's table is asked first, so its entry would win if both tables held the name.
    for (const auto* table : {&daemon::embedded(), &manifests::embedded()}) {
        if (auto data = table->find(name)) {
            return data;
        }
    }
    return std::nullopt;
}

// Only the lookup uses this form; error messages keep the name as the caller gave it.
std::string slashed(std::string_view name) {
    std::string s(name);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

} // namespace

Result<std::string> bindataRead(std::string_view data, std::string_view name) {
    Inflater in(data);
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        auto n = in.read(buf);
        if (!n) {
            return lib::errors::wrapped(fmt::format("Read {}", lib::text::quote(name)), n.error());
        }
        // Only 0 marks the end. A stream that is cut short comes back as an error above, and the
        // part already inflated is dropped.
        if (*n == 0) {
            return out;
        }
        out.append(buf, *n);
    }
}

Result<std::string> Asset(std::string_view name) {
    auto data = storedBytes(slashed(name));
    if (!data) {
        return lib::errors::fail("Asset {} not found", name);
    }
    auto content = bindataRead(*data, name);
    if (!content) {
        return lib::errors::wrapped(fmt::format("Asset {} can't read by error", name), content.error());
    }
    return content;
}

Result<FileAsset> NewFileAsset(const std::string& path, std::string targetDir, std::string targetName,
                               std::string permissions) {
    // O_CLOEXEC keeps the descriptor from passing to programs that this process starts.
    lib::files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return lib::errors::wrapped(fmt::format("Error opening file asset: {}", path),
                                    lib::errors::fromErrno("open " + path, errno));
    }
    BaseAsset base{path, std::move(targetDir), std::move(targetName), std::move(permissions)};
    return FileAsset(std::move(base), std::move(fd));
}

// Asks by path, not through the open descriptor, so a removed file gives 0 even while Read can
// still deliver its content.
std::int64_t FileAsset::GetLength() const {
    struct stat st {};
    if (::stat(base_.AssetName.c_str(), &st) != 0) {
        return 0;
    }
    return static_cast<std::int64_t>(st.st_size);
}

Result<std::size_t> FileAsset::Read(std::span<char> buf) {
    // Reached after the asset was moved from, since the move takes the descriptor along.
    if (!file_) {
        return lib::errors::fail("Error attempting FileAsset.Read, FileAsset.reader uninitialized");
    }
    // A signal can interrupt the read before a byte arrives, and then it is simply tried again. A
    // short read is passed on as it is, so callers must go on until they get 0.
    for (;;) {
        ssize_t n = ::read(file_.get(), buf.data(), buf.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return std::unexpected(lib::errors::fromErrno("read " + base_.AssetName, errno));
        }
    }
}

// A constructor returns nothing, so the error is kept for Read. Length then stays 0 and reader_
// stays null, which is why Read must test loadError_ first.
MemoryAsset::MemoryAsset(BaseAsset base) : NamedAsset(std::move(base)) {
    if (auto loaded = loadData(); !loaded) {
        loadError_ = loaded.error();
    }
}

// These are defined here because the header only declares Inflater, and unique_ptr needs the
// complete type to delete it.
MemoryAsset::MemoryAsset(MemoryAsset&&) noexcept = default;
MemoryAsset& MemoryAsset::operator=(MemoryAsset&&) noexcept = default;
MemoryAsset::~MemoryAsset() = default;

lib::errors::Status MemoryAsset::loadData() {
    auto data = storedBytes(slashed(base_.AssetName));
    if (!data) {
        return lib::errors::fail("Asset {} not found", base_.AssetName);
    }
    stored_ = *data;
    // The size comes from the compressed bytes' own record, so it is known before anything is
    // inflated.
    Length = gzipRecordedSize(stored_);
    reader_ = std::make_unique<Inflater>(stored_);
    return {};
}

Result<std::size_t> MemoryAsset::Read(std::span<char> buf) {
    if (loadError_) {
        return std::unexpected(*loadError_);
    }
    auto n = reader_->read(buf);
    if (!n) {
        return lib::errors::wrapped(fmt::format("Read {}", lib::text::quote(base_.AssetName)), n.error());
    }
    delivered_ += static_cast<std::int64_t>(*n);
    // The announced length goes ahead of the content into the VM, so a stream that disagrees is damaged.
    if ((*n == 0 && !buf.empty() && delivered_ != Length) || delivered_ > Length) {
        return lib::errors::fail("Read {}: the stored file is damaged", lib::text::quote(base_.AssetName));
    }
    return n;
}

MemoryAsset NewMemoryAsset(std::string assetName, std::string targetDir, std::string targetName,
                           std::string permissions) {
    return MemoryAsset(
        BaseAsset{std::move(assetName), std::move(targetDir), std::move(targetName), std::move(permissions)});
}

} // namespace tessmoor::assets
