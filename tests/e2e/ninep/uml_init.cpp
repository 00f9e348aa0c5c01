// The first and only program of a user-mode Linux guest that tests a 9P server: it loads the kernel's 9P
// modules, brings up the guest's network, runs the script named by the variable p9script (one command a
// line) and powers off. Each command prints one line "P9 <n> ok [details]" or "P9 <n> err <errno name>",
// n counting the script's commands from 0, so the host can check every step.
//
// Commands (paths are the guest's; sizes and offsets decimal):
//   mount HOST PORT DIR OPTIONS      mount -t 9p with trans=tcp and OPTIONS (at least one)
//   umount DIR
//   ls DIR                           the sorted names
//   stat PATH                        kind (f d l p s c b), size, permission bits in octal, mtime
//   read PATH                        size and FNV-1a 64 of the content
//   write PATH SIZE SEED             the pattern of SEED, SIZE bytes, written in pieces of 64 KiB
//   writeat PATH OFFSET TEXT         TEXT written at OFFSET of an existing file
//   append PATH TEXT
//   create PATH                      a new file (O_EXCL)
//   rm PATH | rmdir PATH | mkdir PATH | mkfifo PATH
//   mv FROM TO | symlink TARGET PATH | link FROM TO
//   readlink PATH
//   chmod PATH OCTAL | truncate PATH SIZE | touch PATH SECONDS
//   cat PATH                         the content, when it is short text
//   bench-write PATH SIZE BLOCK      MB/s of a sequential write
//   bench-read PATH BLOCK            MB/s of a sequential read
//   sh BIN SCRIPT                    /bin/sh runs SCRIPT with the folder BIN first on PATH; "ok" when it
//                                    ends with status 0, else "err status N"; its output goes to the console
#include "pattern.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using ninep::uml::fnv;
using ninep::uml::kFnvStart;
using ninep::uml::pattern;

int step = 0;

void say(const std::string& line) {
    std::string out = "P9 " + std::to_string(step) + " " + line + "\n";
    (void)!::write(1, out.data(), out.size());
}

std::string errName(int e) {
    switch (e) {
    case ENOENT:
        return "ENOENT";
    case EACCES:
        return "EACCES";
    case EPERM:
        return "EPERM";
    case EEXIST:
        return "EEXIST";
    case ENOTEMPTY:
        return "ENOTEMPTY";
    case ENOTDIR:
        return "ENOTDIR";
    case EISDIR:
        return "EISDIR";
    case EINVAL:
        return "EINVAL";
    case EIO:
        return "EIO";
    case ELOOP:
        return "ELOOP";
    case EXDEV:
        return "EXDEV";
    case ENOSYS:
        return "ENOSYS";
    case EOPNOTSUPP:
        return "EOPNOTSUPP";
    default:
        return "E" + std::to_string(e);
    }
}

void fail() {
    say("err " + errName(errno));
}

bool check(int rc) {
    if (rc < 0) {
        fail();
        return false;
    }
    return true;
}

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool loadModules() {
    utsname u{};
    uname(&u);
    std::string base = std::string("/usr/lib/uml/modules/") + u.release + "/kernel/";
    for (const char* m : {"fs/netfs/netfs.ko", "fs/fscache/fscache.ko", "net/9p/9pnet.ko",
                          "net/9p/9pnet_fd.ko", "fs/9p/9p.ko"}) {
        int fd = ::open((base + m).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || (::syscall(SYS_finit_module, fd, "", 0) != 0 && errno != EEXIST)) {
            std::printf("P9 setup err module %s %s\n", m, std::strerror(errno));
            std::fflush(stdout);
            return false;
        }
        ::close(fd);
    }
    return true;
}

bool network(const char* ip) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "vec0", IFNAMSIZ - 1);
    auto* addr = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    addr->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &addr->sin_addr);
    bool ok = ::ioctl(s, SIOCSIFADDR, &ifr) == 0;
    inet_pton(AF_INET, "255.255.255.0", &addr->sin_addr);
    ok = ok && ::ioctl(s, SIOCSIFNETMASK, &ifr) == 0;
    ok = ok && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    if (!ok) {
        std::printf("P9 setup err network %s\n", std::strerror(errno));
        std::fflush(stdout);
    }
    return ok;
}

// "ok" for a call that succeeded, the error otherwise.
void done(long rc) {
    if (check(rc < 0 ? -1 : 0)) {
        say("ok");
    }
}

void lsCmd(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) {
        return fail();
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") {
            names.push_back(n);
        }
    }
    int err = errno;
    ::closedir(d);
    if (err) {
        errno = err;
        return fail();
    }
    std::sort(names.begin(), names.end());
    std::string line = "ok";
    for (const auto& n : names) {
        line += " " + n;
    }
    say(line);
}

void statCmd(const std::string& path) {
    struct stat st {};
    if (!check(::lstat(path.c_str(), &st))) {
        return;
    }
    char kind = S_ISDIR(st.st_mode)    ? 'd'
                : S_ISLNK(st.st_mode)  ? 'l'
                : S_ISFIFO(st.st_mode) ? 'p'
                : S_ISSOCK(st.st_mode) ? 's'
                : S_ISCHR(st.st_mode)  ? 'c'
                : S_ISBLK(st.st_mode)  ? 'b'
                                       : 'f';
    char buf[128];
    std::snprintf(buf, sizeof buf, "ok %c %lld %o %lld", kind, static_cast<long long>(st.st_size),
                  st.st_mode & 07777, static_cast<long long>(st.st_mtime));
    say(buf);
}

// Reads path to its end in blocks, handing each to take; false (having said why) on a failure.
bool readAll(const std::string& path, size_t block, const std::function<void(const uint8_t*, size_t)>& take) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (!check(fd)) {
        return false;
    }
    std::vector<uint8_t> buf(block);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            ::close(fd);
            fail();
            return false;
        }
        if (n == 0) {
            break;
        }
        take(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

void readCmd(const std::string& path, bool text) {
    uint64_t h = kFnvStart;
    uint64_t total = 0;
    std::string content;
    bool read = readAll(path, 1 << 20, [&](const uint8_t* p, size_t n) {
        h = fnv(p, n, h);
        total += n;
        if (text && content.size() < 200) {
            content.append(reinterpret_cast<const char*>(p), n);
        }
    });
    if (!read) {
        return;
    }
    char line[128];
    std::snprintf(line, sizeof line, "ok %llu %016llx", static_cast<unsigned long long>(total),
                  static_cast<unsigned long long>(h));
    say(text ? "ok " + content : std::string(line));
}

void writeCmd(const std::string& path, uint64_t size, uint64_t seed) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!check(fd)) {
        return;
    }
    std::vector<uint8_t> buf;
    for (uint64_t done = 0; done < size;) {
        buf.resize(std::min<uint64_t>(size - done, 65536));
        pattern(seed, done, buf);
        ssize_t n = ::write(fd, buf.data(), buf.size());
        if (n <= 0) {
            ::close(fd);
            return fail();
        }
        done += static_cast<uint64_t>(n);
    }
    if (check(::close(fd))) {
        say("ok");
    }
}

void writeAtCmd(const std::string& path, uint64_t offset, const std::string& text, bool append) {
    int fd = ::open(path.c_str(), append ? O_WRONLY | O_APPEND : O_WRONLY);
    if (!check(fd)) {
        return;
    }
    ssize_t n = append ? ::write(fd, text.data(), text.size())
                       : ::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset));
    int err = errno;
    ::close(fd);
    errno = err;
    if (check(static_cast<int>(n))) {
        say("ok");
    }
}

void benchWrite(const std::string& path, uint64_t size, size_t block) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!check(fd)) {
        return;
    }
    std::vector<uint8_t> buf(block);
    pattern(7, 0, buf);
    double start = now();
    for (uint64_t done = 0; done < size;) {
        ssize_t n = ::write(fd, buf.data(), std::min<uint64_t>(block, size - done));
        if (n <= 0) {
            ::close(fd);
            return fail();
        }
        done += static_cast<uint64_t>(n);
    }
    ::close(fd);
    char line[64];
    std::snprintf(line, sizeof line, "ok %.1f", size / (now() - start) / 1e6);
    say(line);
}

void benchRead(const std::string& path, size_t block) {
    uint64_t total = 0;
    double start = now();
    if (!readAll(path, block, [&](const uint8_t*, size_t n) { total += n; })) {
        return;
    }
    char line[64];
    std::snprintf(line, sizeof line, "ok %.1f %llu", total / (now() - start) / 1e6,
                  static_cast<unsigned long long>(total));
    say(line);
}

void shCmd(const std::string& bin, const std::string& script) {
    pid_t pid = ::fork();
    if (pid < 0) {
        return fail();
    }
    if (pid == 0) {
        std::string path = bin + ":/usr/sbin:/usr/bin:/sbin:/bin";
        ::setenv("PATH", path.c_str(), 1);
        ::execl("/bin/sh", "sh", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (!check(static_cast<int>(::waitpid(pid, &status, 0)))) {
        return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return say("ok");
    }
    say("err status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
}

using Args = std::vector<std::string>;

uint64_t num(const std::string& s) {
    return std::strtoull(s.c_str(), nullptr, 10);
}

const std::map<std::string, std::pair<size_t, std::function<void(const Args&)>>>& commands() {
    static const std::map<std::string, std::pair<size_t, std::function<void(const Args&)>>> table{
        {"mount",
         {4,
          [](const Args& a) {
              std::string opts = "trans=tcp,port=" + a[1] + "," + a[3];
              done(::mount(a[0].c_str(), a[2].c_str(), "9p", 0, opts.c_str()));
          }}},
        {"umount", {1, [](const Args& a) { done(::umount(a[0].c_str())); }}},
        {"ls", {1, [](const Args& a) { lsCmd(a[0]); }}},
        {"stat", {1, [](const Args& a) { statCmd(a[0]); }}},
        {"read", {1, [](const Args& a) { readCmd(a[0], false); }}},
        {"cat", {1, [](const Args& a) { readCmd(a[0], true); }}},
        {"write", {3, [](const Args& a) { writeCmd(a[0], num(a[1]), num(a[2])); }}},
        {"writeat", {3, [](const Args& a) { writeAtCmd(a[0], num(a[1]), a[2], false); }}},
        {"append", {2, [](const Args& a) { writeAtCmd(a[0], 0, a[1], true); }}},
        {"create",
         {1,
          [](const Args& a) {
              int fd = ::open(a[0].c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
              done(fd < 0 ? fd : ::close(fd));
          }}},
        {"rm", {1, [](const Args& a) { done(::unlink(a[0].c_str())); }}},
        {"rmdir", {1, [](const Args& a) { done(::rmdir(a[0].c_str())); }}},
        {"mkdir", {1, [](const Args& a) { done(::mkdir(a[0].c_str(), 0755)); }}},
        {"mkfifo", {1, [](const Args& a) { done(::mkfifo(a[0].c_str(), 0644)); }}},
        {"mv", {2, [](const Args& a) { done(::rename(a[0].c_str(), a[1].c_str())); }}},
        {"symlink", {2, [](const Args& a) { done(::symlink(a[0].c_str(), a[1].c_str())); }}},
        {"link", {2, [](const Args& a) { done(::link(a[0].c_str(), a[1].c_str())); }}},
        {"readlink",
         {1,
          [](const Args& a) {
              char buf[4096];
              ssize_t n = ::readlink(a[0].c_str(), buf, sizeof buf);
              if (check(static_cast<int>(n))) {
                  say("ok " + std::string(buf, static_cast<size_t>(n)));
              }
          }}},
        {"chmod",
         {2,
          [](const Args& a) {
              done(::chmod(a[0].c_str(), static_cast<mode_t>(std::strtoul(a[1].c_str(), nullptr, 8))));
          }}},
        {"truncate",
         {2, [](const Args& a) { done(::truncate(a[0].c_str(), static_cast<off_t>(num(a[1])))); }}},
        {"touch",
         {2,
          [](const Args& a) {
              auto t = static_cast<time_t>(num(a[1]));
              timespec times[2] = {{t, 0}, {t, 0}};
              done(::utimensat(AT_FDCWD, a[0].c_str(), times, 0));
          }}},
        {"bench-write", {3, [](const Args& a) { benchWrite(a[0], num(a[1]), num(a[2])); }}},
        {"bench-read", {2, [](const Args& a) { benchRead(a[0], num(a[1])); }}},
        {"sh", {2, [](const Args& a) { shCmd(a[0], a[1]); }}},
    };
    return table;
}

void run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    Args args;
    for (std::string a; in >> a;) {
        args.push_back(a);
    }
    auto it = commands().find(cmd);
    if (it == commands().end() || args.size() < it->second.first) {
        return say("err bad-command");
    }
    it->second.second(args);
}

} // namespace

int main() {
    const char* script = std::getenv("p9script");
    const char* ip = std::getenv("p9ip");
    if (script && ip && loadModules() && network(ip)) {
        std::ifstream in(script);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') {
                continue;
            }
            run(line);
            step++;
        }
        std::printf("P9 done\n");
    } else {
        std::printf("P9 setup err missing p9script or p9ip\n");
    }
    std::fflush(stdout);
    ::sync();
    ::reboot(RB_POWER_OFF);
    return 0;
}
