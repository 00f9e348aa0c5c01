// Commands and copies over one connection, each in its own session, strictly one after the other.
//
// A copy speaks the sink side of the old rcp protocol to "scp -t DIR" in the VM: one record
// "C<mode> <length> <name>\n", the content, one zero byte, then the end of input, after which the sink
// exits. The sink answers each step with a zero byte, or with \1 or \2 and a line of text; those lines
// become the cause of a failed copy.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "lib/ssh/stream.h"
#include "lib/text/path.h"
#include "lib/text/quote.h"
#include "lib/text/shell_quote.h"
#include "tessmoor/sshutil/sshutil.h"

namespace tessmoor::sshutil {
namespace {

using lib::errors::Result;
using lib::errors::Status;
using lib::ssh::Io;

constexpr std::string_view ScpFailed = "Error running scp command";

// Drops what it is given.
class DiscardSink : public lib::ssh::Sink {
public:
    Result<Io> write(std::span<const char> data) override { return Io{data.size(), false, false}; }
};

// The record header, the reader's content as it comes, one zero byte, then the end.
class ScpSource : public lib::ssh::Source {
public:
    ScpSource(std::string header, assets::CopyableFile& content)
        : pending_(std::move(header)), content_(content) {}

    Result<Io> read(std::span<char> buf) override {
        if (offset_ < pending_.size()) {
            std::size_t n = std::min(buf.size(), pending_.size() - offset_);
            std::memcpy(buf.data(), pending_.data() + offset_, n);
            offset_ += n;
            return Io{n, false, false};
        }
        if (stage_ == Stage::Content) {
            auto n = content_.Read(buf);
            if (!n) {
                return std::unexpected(n.error());
            }
            if (*n > 0) {
                return Io{*n, false, false};
            }
            stage_ = Stage::Trailer;
            pending_.assign(1, '\0');
            offset_ = 0;
            return read(buf);
        }
        return Io{0, false, true};
    }

private:
    enum class Stage { Content, Trailer };
    std::string pending_;
    std::size_t offset_ = 0;
    Stage stage_ = Stage::Content;
    assets::CopyableFile& content_;
};

// Why the sink's record could not be sent as it is, or nothing.
std::optional<std::string> refusal(std::int64_t length, const std::string& name,
                                   const std::string& permissions) {
    bool octal = permissions.size() == 4 && std::all_of(permissions.begin(), permissions.end(),
                                                        [](char c) { return c >= '0' && c <= '7'; });
    if (!octal) {
        return fmt::format("the permissions {} are not four octal digits", lib::text::quote(permissions));
    }
    // The sink would refuse these or write elsewhere; a line break would end the record early.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\n\r") != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return fmt::format("the file name {} cannot be sent as one file in the target folder",
                           lib::text::quote(name));
    }
    if (length < 0) {
        return fmt::format("the length {} is negative", length);
    }
    return std::nullopt;
}

// The sink's \1 and \2 lines, then its error output, as one text.
std::string sinkMessages(const std::string& out, const std::string& err) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < out.size();) {
        if (out[i] == '\1' || out[i] == '\2') {
            std::size_t end = out.find('\n', i);
            lines.push_back(out.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1));
            i = end == std::string::npos ? out.size() : end + 1;
        } else {
            ++i;
        }
    }
    std::string_view rest = err;
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) {
        rest.remove_suffix(1);
    }
    if (!rest.empty() && std::find(lines.begin(), lines.end(), rest) == lines.end()) {
        lines.emplace_back(rest);
    }
    std::string joined;
    for (const auto& l : lines) {
        joined += (joined.empty() ? "" : "; ") + l;
    }
    return joined;
}

Status runScp(assets::CopyableFile& reader, const std::string& header, const std::string& dir,
              Client& client) {
    auto channel = client.exec("sudo scp -t " + lib::text::shellQuote(dir));
    if (!channel) {
        return lib::errors::wrapped("Error creating new session via ssh client", channel.error());
    }
    ScpSource input(header, reader);
    std::string out;
    std::string err;
    lib::ssh::StringSink outSink(out);
    lib::ssh::StringSink errSink(err);
    auto copied = channel->transfer(input, outSink, &errSink);
    std::string messages = sinkMessages(out, err);
    if (!copied) {
        auto cause = messages.empty() ? copied.error() : lib::errors::wrap(messages, copied.error());
        return lib::errors::wrapped(ScpFailed, std::move(cause));
    }
    lib::ssh::ExecResult exit{{}, {}, channel->exitStatus()};
    channel->close();
    if (auto status = exit.status(); !status) {
        if (messages.empty()) {
            return lib::errors::wrapped(ScpFailed, status.error());
        }
        return lib::errors::wrapped(
            ScpFailed, lib::errors::Error(fmt::format("{} ({})", messages, status.error().message())));
    }
    return {};
}

std::string vmPath(const std::string& dir, const std::string& name) {
    return lib::text::joinSlash({dir, name});
}

} // namespace

Status RunCommand(Client& client, const std::string& command) {
    auto channel = client.exec(command);
    if (!channel) {
        return lib::errors::wrapped("Error creating new session for ssh client", channel.error());
    }
    lib::ssh::EmptySource none;
    DiscardSink out;
    if (auto done = channel->transfer(none, out, nullptr); !done) {
        return done;
    }
    lib::ssh::ExecResult exit{{}, {}, channel->exitStatus()};
    channel->close();
    return exit.status();
}

Status Transfer(assets::CopyableFile& reader, std::int64_t length, const std::string& dir,
                const std::string& name, const std::string& permissions, Client& client) {
    if (auto why = refusal(length, name, permissions)) {
        return lib::errors::wrapped(ScpFailed, lib::errors::Error(*why));
    }
    std::string steps[] = {"sudo rm -f " + lib::text::shellQuote(vmPath(dir, name)),
                           "sudo mkdir -p " + lib::text::shellQuote(dir)};
    for (const auto& command : steps) {
        if (auto ran = RunCommand(client, command); !ran) {
            return lib::errors::wrapped(fmt::format("Error running command: {}", command), ran.error());
        }
    }
    return runScp(reader, fmt::format("C{} {} {}\n", permissions, length, name), dir, client);
}

Status TransferFile(assets::CopyableFile& file, Client& client) {
    return Transfer(file, file.GetLength(), file.GetTargetDir(), file.GetTargetName(), file.GetPermissions(),
                    client);
}

Status TransferAddon(assets::Addon& addon, Client& client) {
    for (auto& file : addon.Assets) {
        if (auto copied = TransferFile(file, client); !copied) {
            return copied;
        }
    }
    return {};
}

std::string GetDeleteFileCommand(const assets::CopyableFile& file) {
    return "sudo rm " + lib::text::shellQuote(vmPath(file.GetTargetDir(), file.GetTargetName()));
}

Status DeleteFile(const assets::CopyableFile& file, Client& client) {
    return RunCommand(client, GetDeleteFileCommand(file));
}

Status DeleteAddon(const assets::Addon& addon, Client& client) {
    for (const auto& file : addon.Assets) {
        if (auto deleted = DeleteFile(file, client); !deleted) {
            return deleted;
        }
    }
    return {};
}

} // namespace tessmoor::sshutil
