// The files that the local cluster puts into its VM. Each is a CopyableFile: a content stream read once,
// its length, and its folder, name and mode in the VM. A FileAsset streams a file of the host machine; a
// MemoryAsset streams a file built into the program (the in-VM daemon and the add-on manifests, stored
// gzip-compressed and inflated as they are read, so the daemon is never held whole in memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"
#include "lib/files/fd.h"

namespace tessmoor::assets {

class CopyableFile {
public:
    virtual ~CopyableFile() = default;
    // Where the content comes from: the stored name or the host path.
    virtual std::string GetAssetName() const = 0;
    virtual std::int64_t GetLength() const = 0;
    // The mode in the VM as four octal digits, "0640".
    virtual std::string GetPermissions() const = 0;
    virtual std::string GetTargetDir() const = 0;
    virtual std::string GetTargetName() const = 0;
    // The next bytes of the content, at most BUF's size; 0 once the content has ended.
    virtual lib::errors::Result<std::size_t> Read(std::span<char> buf) = 0;
};

using Files = std::vector<std::unique_ptr<CopyableFile>>;

struct BaseAsset {
    std::string AssetName;
    std::string TargetDir;
    std::string TargetName;
    std::string Permissions;
};

// The four texts both kinds answer unchanged.
class NamedAsset : public CopyableFile {
public:
    explicit NamedAsset(BaseAsset base) : base_(std::move(base)) {}
    std::string GetAssetName() const override { return base_.AssetName; }
    std::string GetPermissions() const override { return base_.Permissions; }
    std::string GetTargetDir() const override { return base_.TargetDir; }
    std::string GetTargetName() const override { return base_.TargetName; }

protected:
    BaseAsset base_;
};

// A host file, open from the asset's making until the asset goes.
class FileAsset final : public NamedAsset {
public:
    FileAsset(BaseAsset base, lib::files::Fd file) : NamedAsset(std::move(base)), file_(std::move(file)) {}
    // The file's size now (0 when it cannot be examined): a file that grew since is sent whole.
    std::int64_t GetLength() const override;
    lib::errors::Result<std::size_t> Read(std::span<char> buf) override;

private:
    lib::files::Fd file_;
};

// Opens PATH for reading; "Error opening file asset: PATH: <reason>" when it cannot.
lib::errors::Result<FileAsset> NewFileAsset(const std::string& path, std::string targetDir,
                                            std::string targetName, std::string permissions);

class Inflater;

// A stored file, inflated as it is read.
class MemoryAsset final : public NamedAsset {
public:
    explicit MemoryAsset(BaseAsset base);
    MemoryAsset(MemoryAsset&&) noexcept;
    MemoryAsset& operator=(MemoryAsset&&) noexcept;
    ~MemoryAsset() override;

    // The stored file's inflated size, also after the content was read.
    std::int64_t GetLength() const override { return Length; }
    lib::errors::Result<std::size_t> Read(std::span<char> buf) override;

private:
    lib::errors::Status loadData();

    std::int64_t Length = 0;
    std::string_view stored_;
    std::optional<lib::errors::Error> loadError_;
    std::unique_ptr<Inflater> reader_;
    std::int64_t delivered_ = 0;
};

MemoryAsset NewMemoryAsset(std::string assetName, std::string targetDir, std::string targetName,
                           std::string permissions);

// The whole inflated content of a stored file; backslashes in NAME count as slashes. Errors:
// "Asset NAME not found", "Asset NAME can't read by error: <cause>".
lib::errors::Result<std::string> Asset(std::string_view name);
// Inflates stored bytes whole; "Read \"NAME\": <cause>" when they are no sound gzip stream.
lib::errors::Result<std::string> bindataRead(std::string_view data, std::string_view name);

} // namespace tessmoor::assets
