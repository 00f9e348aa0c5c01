// Host file services on Windows. Paths are the root's, "\" and the names, with the long-path prefix. Every
// name but the last must be a real folder (no reparse point: neither symbolic link nor junction); the last
// is opened without following a reparse point, and an opened handle's final path must lie under the root's.
// Windows has no owners by number: a change of owner is refused. Errors carry the POSIX number and text the
// Linux client knows.
#include "ninep/ufs/host.h"
#include "ninep/ufs/paths.h"

#include <windows.h>
#include <winioctl.h>

#include "lib/text/wide.h"

#include <cerrno>
#include <cwctype>

namespace ninep::ufs {

namespace {

// The POSIX error a Windows error stands for.
int posixErrno(DWORD err) {
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_PRIVILEGE_NOT_HELD:
        return EPERM;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_NOT_SUPPORTED:
        return EOPNOTSUPP;
    default:
        return EIO;
    }
}

HostError lastError() {
    return hostError(posixErrno(GetLastError()));
}

HostError confinedError() {
    return HostError{EPERM, "permission denied", true};
}

// 100 ns ticks since 1601 to ns since 1970.
int64_t unixNs(FILETIME t) {
    ULARGE_INTEGER u;
    u.LowPart = t.dwLowDateTime;
    u.HighPart = t.dwHighDateTime;
    return (static_cast<int64_t>(u.QuadPart) - 116444736000000000LL) * 100;
}

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) {
            CloseHandle(h_);
        }
    }
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&& o) noexcept {
        std::swap(h_, o.h_);
        return *this;
    }
    HANDLE get() const { return h_; }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Opens the entry itself: a reparse point is not followed, a folder can be opened too.
HostResult<Handle> openEntry(const std::wstring& path, DWORD access, DWORD disposition,
                             DWORD attributes = 0) {
    HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disposition,
                           attributes | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return std::unexpected(lastError());
    }
    return Handle(h);
}

HostResult<HostStat> statOf(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        return std::unexpected(lastError());
    }
    HostStat st;
    st.dir = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    st.symlink = info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    bool readOnly = info.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
    // Windows keeps no permission bits; a read-only entry reads as such, as Go's os package shows it.
    st.perm = st.dir || st.symlink ? (readOnly ? 0555 : 0777) : (readOnly ? 0444 : 0666);
    st.size = st.dir ? 0 : (static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
    st.mtimeNs = unixNs(info.ftLastWriteTime);
    st.atimeNs = unixNs(info.ftLastAccessTime);
    st.dev = info.dwVolumeSerialNumber;
    st.ino = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return st;
}

std::wstring finalPath(HANDLE h) {
    wchar_t buf[32768];
    DWORD n = GetFinalPathNameByHandleW(h, buf, static_cast<DWORD>(std::size(buf)), FILE_NAME_NORMALIZED);
    return n > 0 && n < std::size(buf) ? std::wstring(buf, n) : std::wstring();
}

// Name by name and without regard to case, as NTFS compares names.
bool withinPath(const std::wstring& root, const std::wstring& path) {
    if (root.empty() || path.size() < root.size()) {
        return false;
    }
    for (size_t i = 0; i < root.size(); i++) {
        if (std::towlower(root[i]) != std::towlower(path[i])) {
            return false;
        }
    }
    return path.size() == root.size() || path[root.size()] == L'\\';
}

// A synchronous read or write at pos.
OVERLAPPED at(uint64_t pos) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(pos);
    o.OffsetHigh = static_cast<DWORD>(pos >> 32);
    return o;
}

class WinFile final : public HostFile {
public:
    WinFile(Handle h, std::wstring path) : h_(std::move(h)), path_(std::move(path)) {}

    HostResult<size_t> readAt(std::span<uint8_t> buf, uint64_t offset) override {
        size_t got = 0;
        while (got < buf.size()) {
            OVERLAPPED where = at(offset + got);
            DWORD n = 0;
            DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - got, 1u << 30));
            if (!ReadFile(h_.get(), buf.data() + got, want, &n, &where)) {
                if (GetLastError() == ERROR_HANDLE_EOF) {
                    break;
                }
                return std::unexpected(lastError());
            }
            if (n == 0) {
                break;
            }
            got += n;
        }
        return got;
    }

    HostResult<size_t> writeAt(std::span<const uint8_t> data, uint64_t offset) override {
        size_t put = 0;
        while (put < data.size()) {
            OVERLAPPED where = at(offset + put);
            DWORD n = 0;
            DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - put, 1u << 30));
            if (!WriteFile(h_.get(), data.data() + put, want, &n, &where) || n == 0) {
                return std::unexpected(lastError());
            }
            put += n;
        }
        return put;
    }

    HostResult<std::vector<HostEntry>> list() override {
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileW((path_ + L"\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) {
            return std::unexpected(lastError());
        }
        std::vector<HostEntry> out;
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            auto h = openEntry(path_ + L"\\" + name, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
            auto st = h ? statOf(h->get()) : std::unexpected(h.error());
            if (st) {
                out.push_back(HostEntry{lib::text::narrow(name), *st});
            }
        } while (FindNextFileW(search, &found));
        DWORD err = GetLastError();
        FindClose(search);
        if (err != ERROR_NO_MORE_FILES) {
            return std::unexpected(hostError(posixErrno(err)));
        }
        return out;
    }

private:
    Handle h_;
    std::wstring path_;
};

// The link text of a symbolic link, from its reparse data (the layout Windows documents for it).
struct SymlinkReparse {
    ULONG tag;
    USHORT dataLength;
    USHORT reserved;
    USHORT substituteOffset;
    USHORT substituteLength;
    USHORT printOffset;
    USHORT printLength;
    ULONG flags;
    WCHAR path[1];
};

class WinRoot final : public HostRoot {
public:
    explicit WinRoot(const std::string& root) : root_(lib::text::widen(root)) {
        for (auto& c : root_) {
            if (c == L'/') {
                c = L'\\';
            }
        }
        if (!root_.starts_with(L"\\\\?\\")) {
            root_ = L"\\\\?\\" + root_;
        }
    }

    HostResult<HostStat> stat(const Rel& path) override {
        auto h = openChecked(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
        if (!h) {
            return std::unexpected(h.error());
        }
        return statOf(h->get());
    }

    HostResult<std::shared_ptr<HostFile>> open(const Rel& path, Access access, bool truncate) override {
        return openFile(path, access, truncate, OPEN_EXISTING, 0);
    }

    HostResult<std::shared_ptr<HostFile>> create(const Rel& path, Access access, bool truncate,
                                                 uint32_t mode) override {
        if (path.empty()) {
            return std::unexpected(confinedError());
        }
        return openFile(path, access, truncate, OPEN_ALWAYS, (mode & 0200) ? 0 : FILE_ATTRIBUTE_READONLY);
    }

    HostResult<> mkdir(const Rel& path, uint32_t) override {
        return onLast(path, [&](const std::wstring& p) { return CreateDirectoryW(p.c_str(), nullptr); });
    }

    HostResult<> symlink(const std::string& target, const Rel& path) override {
        std::wstring to = lib::text::widen(target);
        for (auto& c : to) {
            if (c == L'/') {
                c = L'\\';
            }
        }
        return onLast(path, [&](const std::wstring& p) {
            return CreateSymbolicLinkW(p.c_str(), to.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) !=
                   0;
        });
    }

    HostResult<> link(const Rel& existing, const Rel& path) override {
        if (existing.empty() || path.empty()) {
            return std::unexpected(confinedError());
        }
        auto from = checkedPath(existing);
        if (!from) {
            return std::unexpected(from.error());
        }
        return onLast(
            path, [&](const std::wstring& p) { return CreateHardLinkW(p.c_str(), from->c_str(), nullptr); });
    }

    HostResult<> remove(const Rel& path) override {
        auto st = stat(path);
        if (!st) {
            return std::unexpected(st.error());
        }
        bool folder = st->dir;
        return onLast(path, [&](const std::wstring& p) {
            return folder ? RemoveDirectoryW(p.c_str()) : DeleteFileW(p.c_str());
        });
    }

    HostResult<> chmod(const Rel& path, uint32_t mode) override {
        auto st = stat(path);
        if (!st) {
            return std::unexpected(st.error());
        }
        if (st->symlink) {
            return std::unexpected(confinedError());
        }
        auto p = checkedPath(path);
        if (!p) {
            return std::unexpected(p.error());
        }
        // Of the permission bits Windows keeps one: whether the owner may write.
        DWORD attrs = GetFileAttributesW(p->c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES) {
            return std::unexpected(lastError());
        }
        attrs = (mode & 0200) ? attrs & ~FILE_ATTRIBUTE_READONLY : attrs | FILE_ATTRIBUTE_READONLY;
        if (!SetFileAttributesW(p->c_str(), attrs)) {
            return std::unexpected(lastError());
        }
        return {};
    }

    HostResult<> chown(const Rel& path, std::optional<uint32_t>, std::optional<uint32_t>) override {
        std::string shown = lib::text::narrow(root_.substr(4));
        for (const auto& n : path) {
            shown += "/" + n;
        }
        return std::unexpected(HostError{EIO, "chown " + shown + ": not supported by windows"});
    }

    HostResult<> rename(const Rel& from, const Rel& to) override {
        if (from.empty() || to.empty()) {
            return std::unexpected(confinedError());
        }
        auto a = checkedPath(from);
        if (!a) {
            return std::unexpected(a.error());
        }
        return onLast(to, [&](const std::wstring& p) {
            return MoveFileExW(a->c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
        });
    }

    HostResult<> truncate(const Rel& path, uint64_t length) override {
        auto h = openChecked(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, OPEN_EXISTING);
        if (!h) {
            return std::unexpected(h.error());
        }
        auto st = statOf(h->get());
        if (!st) {
            return std::unexpected(st.error());
        }
        if (st->symlink) {
            return std::unexpected(confinedError());
        }
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(length);
        if (!SetFilePointerEx(h->get(), end, nullptr, FILE_BEGIN) || !SetEndOfFile(h->get())) {
            return std::unexpected(lastError());
        }
        return {};
    }

    HostResult<std::string> readlink(const Rel& path) override {
        auto h = openChecked(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
        if (!h) {
            return std::unexpected(h.error());
        }
        alignas(SymlinkReparse) char buf[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
        DWORD n = 0;
        if (!DeviceIoControl(h->get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf, sizeof buf, &n, nullptr)) {
            return std::unexpected(lastError());
        }
        const auto* r = reinterpret_cast<const SymlinkReparse*>(buf);
        if (r->tag != IO_REPARSE_TAG_SYMLINK) {
            return std::unexpected(hostError(EINVAL));
        }
        std::wstring target(r->path + r->printOffset / sizeof(WCHAR), r->printLength / sizeof(WCHAR));
        return lib::text::narrow(target);
    }

    HostResult<UserIds> lookupUser(const std::string& name) override {
        // Windows names users by security identifier, never by a number.
        return std::unexpected(HostError{EINVAL, "user: no numeric id for " + name + " on windows"});
    }

private:
    std::wstring join(const Rel& path) const {
        std::wstring p = root_;
        for (const auto& n : path) {
            p += L"\\" + lib::text::widen(n);
        }
        return p;
    }

    // The path of rel once every folder on the way is known to be a real folder.
    HostResult<std::wstring> checkedPath(const Rel& path) {
        if (!validPath(path)) {
            return std::unexpected(confinedError());
        }
        std::wstring p = root_;
        for (size_t i = 0; i + 1 < path.size(); i++) {
            p += L"\\" + lib::text::widen(path[i]);
            DWORD attrs = GetFileAttributesW(p.c_str());
            if (attrs == INVALID_FILE_ATTRIBUTES) {
                return std::unexpected(lastError());
            }
            if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
                return std::unexpected(hostError(ENOTDIR));
            }
        }
        return join(path);
    }

    HostResult<Handle> openChecked(const Rel& path, DWORD access, DWORD disposition, DWORD attributes = 0) {
        auto p = checkedPath(path);
        if (!p) {
            return std::unexpected(p.error());
        }
        auto h = openEntry(*p, access, disposition, attributes);
        if (!h) {
            return std::unexpected(h.error());
        }
        // Checked where it really lies, so that nothing swapped in on the way leads outside.
        auto root = openEntry(root_, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
        if (!root || !withinPath(finalPath(root->get()), finalPath(h->get()))) {
            return std::unexpected(confinedError());
        }
        return h;
    }

    HostResult<std::shared_ptr<HostFile>> openFile(const Rel& path, Access access, bool truncate,
                                                   DWORD disposition, DWORD attributes) {
        DWORD rights = access == Access::read    ? GENERIC_READ
                       : access == Access::write ? GENERIC_WRITE
                                                 : GENERIC_READ | GENERIC_WRITE;
        auto h = openChecked(path, rights | FILE_READ_ATTRIBUTES, disposition, attributes);
        if (!h) {
            return std::unexpected(h.error());
        }
        auto st = statOf(h->get());
        if (st && st->symlink) {
            // The final link is not followed: the link itself cannot be read or written.
            return std::unexpected(hostError(ELOOP));
        }
        if (truncate && !SetEndOfFile(h->get())) {
            return std::unexpected(lastError());
        }
        return std::make_shared<WinFile>(std::move(*h), join(path));
    }

    template <class Op>
    HostResult<> onLast(const Rel& path, Op op) {
        if (path.empty()) {
            return std::unexpected(confinedError());
        }
        auto p = checkedPath(path);
        if (!p) {
            return std::unexpected(p.error());
        }
        if (!op(*p)) {
            return std::unexpected(lastError());
        }
        return {};
    }

    std::wstring root_;
};

// The Linux client maps error texts to numbers by exact match: the texts are glibc's.
const char* posixText(int errnum) {
    switch (errnum) {
    case EPERM:
        return "Operation not permitted";
    case ENOENT:
        return "No such file or directory";
    case EIO:
        return "Input/output error";
    case EBADF:
        return "Bad file descriptor";
    case EACCES:
        return "Permission denied";
    case EBUSY:
        return "Device or resource busy";
    case EEXIST:
        return "File exists";
    case EXDEV:
        return "Invalid cross-device link";
    case ENOTDIR:
        return "Not a directory";
    case EISDIR:
        return "Is a directory";
    case EINVAL:
        return "Invalid argument";
    case ENOSPC:
        return "No space left on device";
    case ENAMETOOLONG:
        return "File name too long";
    case ENOTEMPTY:
        return "Directory not empty";
    case ELOOP:
        return "Too many levels of symbolic links";
    case EOPNOTSUPP:
        return "Operation not supported";
    default:
        return "Input/output error";
    }
}

bool reservedDeviceName(const std::string& name) {
    std::string base = name.substr(0, name.find('.'));
    for (auto& c : base) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") {
        return true;
    }
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' &&
           base[3] <= '9';
}

} // namespace

std::unique_ptr<HostRoot> openHostRoot(std::string root) {
    return std::make_unique<WinRoot>(root);
}

bool validName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ') {
        return false;
    }
    // No separator of either kind, no drive or stream colon, none of the device names.
    return name.find_first_of(std::string("/\\:*?\"<>|\0", 10)) == std::string::npos &&
           !reservedDeviceName(name);
}

HostError hostError(int errnum) {
    return HostError{errnum, posixText(errnum)};
}

} // namespace ninep::ufs
