// The POSIX side of the program runner: posix_spawn with pipes, one poll loop that feeds the input and
// collects both outputs, so a program that writes much while it reads never blocks on a full pipe, and
// that ends the program when its time is up. A detached start forks twice, so the program is nobody's
// child to reap.
#include "lib/process/run.h"

#include "lib/files/fd.h"
#include "lib/process/background.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lib::process {
namespace {

using errors::Error;
using errors::Result;

using files::Fd;

struct Pipe {
    Fd read;
    Fd write;
};

// Close-on-exec is set as the pipe is made. Set later, it would leave a gap in which another
// thread could start a program that inherits the write end, and the reader would then wait for an
// end of stream that does not come.
Result<Pipe> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return errors::fail(errors::fromErrno("pipe", errno));
    }
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Builds "NAME=value" entries in the parent's order, with new names at the end. Removals touch
// only the inherited entries, so a name in both unsetEnv and env ends up set: from A=1, B=2, with
// B unset and B=3 added, the result is A=1, B=3.
std::vector<std::string> buildEnvironment(const Command& command) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        std::string name(entry.substr(0, eq));
        if (std::find(command.unsetEnv.begin(), command.unsetEnv.end(), name) != command.unsetEnv.end()) {
            continue;
        }
        // When the parent's environment holds a name twice, the first entry wins and the name
        // enters the order once.
        if (vars.emplace(name, std::string(entry)).second) {
            order.push_back(name);
        }
    }
    for (const auto& [name, value] : command.env) {
        // A replaced variable keeps its old place. If command.env repeats a name, the last value
        // wins, as each pass overwrites the entry.
        if (vars.find(name) == vars.end()) {
            order.push_back(name);
        }
        std::string entry = name;
        entry += '=';
        entry += value;
        vars[name] = std::move(entry);
    }
    std::vector<std::string> env;
    env.reserve(order.size());
    for (const auto& name : order) {
        env.push_back(vars[name]);
    }
    return env;
}

// An exit with status 3 gives exitCode 3 and signal 0; death by signal 9 gives signal 9 and
// exitCode -1, so success() is false either way.
Outcome fromWaitStatus(int status) {
    Outcome o;
    if (WIFEXITED(status)) {
        o.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        o.signal = WTERMSIG(status);
        o.exitCode = -1;
    }
    return o;
}

// The argument and environment lists of an exec, built before any process starts.
class Exec {
public:
    explicit Exec(const Command& command) : env_(buildEnvironment(command)) {
        // The program sees its name as the caller wrote it in argv[0], while the file to execute
        // is passed separately as the resolved path.
        args_.push_back(command.program);
        args_.insert(args_.end(), command.args.begin(), command.args.end());
        // Pointers are taken only once args_ is complete: a later insertion could move the strings
        // and leave argv_ dangling. The same holds for env_ and envp_.
        for (auto& a : args_) {
            argv_.push_back(a.data());
        }
        argv_.push_back(nullptr);
        for (auto& e : env_) {
            envp_.push_back(e.data());
        }
        envp_.push_back(nullptr);
    }
    // A copy would hold pointers into the strings of the object it was copied from.
    Exec(const Exec&) = delete;
    Exec& operator=(const Exec&) = delete;
    char** argv() { return argv_.data(); }
    char** envp() { return envp_.data(); }

private:
    std::vector<std::string> args_;
    std::vector<std::string> env_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

// The pipes the parent keeps while the program runs.
struct Streams {
    // The write end of the program's standard input; the other two are read ends. communicate()
    // treats a descriptor below 0 as a pipe that is absent or already closed.
    Fd input;
    Fd out;
    Fd err;
};

// Owns the list of steps posix_spawn carries out in the child before the exec, so every early
// return in spawn() frees it.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&fa_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

class Attributes {
public:
    Attributes() { posix_spawnattr_init(&attr_); }
    ~Attributes() { posix_spawnattr_destroy(&attr_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// Connects child descriptor TARGET as the mode asks; PARENT_END receives the parent's end of a pipe.
errors::Status plan(FileActions& fa, int target, bool pipeIt, bool nullIt, bool childReads, Fd& parentEnd,
                    std::vector<Fd>& childEnds) {
    // Null opens the device straight onto the target descriptor in the child. With neither flag
    // set, no step is added and the child inherits the parent's descriptor.
    if (nullIt) {
        posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null", childReads ? O_RDONLY : O_WRONLY, 0);
        return {};
    }
    if (!pipeIt) {
        return {};
    }
    auto p = makePipe();
    if (!p) {
        return errors::fail(p.error());
    }
    // Standard input is the one stream the child reads, so it gets the read end and the parent the
    // write end; for the outputs it is the other way round.
    Fd& childEnd = childReads ? p->read : p->write;
    // The duplicate made on the target does not carry close-on-exec, so it survives the exec while
    // the original pipe descriptors vanish from the child.
    posix_spawn_file_actions_adddup2(fa.get(), childEnd.get(), target);
    parentEnd = std::move(childReads ? p->write : p->read);
    // The child's end has to stay open until posix_spawn has duplicated it, and has to close in
    // the parent afterwards; the vector in spawn() does both by living exactly as long as that
    // call.
    childEnds.push_back(std::move(childEnd));
    return {};
}

// Resolves the program, plans the three standard descriptors, then starts it. On success STREAMS
// holds the parent's pipe ends, and the caller must reap the returned process id.
Result<pid_t> spawn(const Command& command, Streams& streams) {
    auto path = lookPath(command.program);
    if (!path) {
        return errors::fail(path.error());
    }
    FileActions fa;
    std::vector<Fd> childEnds;
    auto planned = plan(fa, 0, command.stdinMode == Input::Text, command.stdinMode == Input::Null, true,
                        streams.input, childEnds);
    if (planned) {
        planned = plan(fa, 1, command.stdoutMode == Output::Capture || command.stdoutMode == Output::Read,
                       command.stdoutMode == Output::Null, false, streams.out, childEnds);
    }
    if (planned) {
        planned = plan(fa, 2, command.stderrMode == Output::Capture, command.stderrMode == Output::Null,
                       false, streams.err, childEnds);
    }
    if (!planned) {
        return errors::fail(planned.error());
    }
    if (!command.dir.empty()) {
        // The change of folder happens in the child alone; the parent's working folder, shared by
        // all its threads, stays put.
        posix_spawn_file_actions_addchdir_np(fa.get(), command.dir.c_str());
    }
    Attributes attr;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A new session has no controlling terminal and its leader already leads a group of its own.
    // Asking for a group as well would be redundant, and changing the group of a session leader is
    // refused.
    if (command.noTerminal) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (command.newGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a group numbered like the child's own process id, which is what lets
        // killProgram() address the group as -pid.
        posix_spawnattr_setpgroup(attr.get(), 0);
    }
    // A child inherits the signal mask of the thread that starts it; the empty mask keeps signals
    // blocked here from staying blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(attr.get(), &none);
    // Whatever the parent does with SIGPIPE, the program starts with the default handling.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(attr.get(), &defaults);
    posix_spawnattr_setflags(attr.get(), flags);

    Exec exec(command);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the message is built from rc and not from
    // errno.
    int rc = posix_spawn(&pid, path->c_str(), fa.get(), attr.get(), exec.argv(), exec.envp());
    if (rc != 0) {
        return errors::fail(errors::fromErrno(fmt::format("exec: \"{}\"", command.program), rc));
    }
    return pid;
}

// Keeps a write to a pipe whose reader has gone from raising SIGPIPE in this thread: the signal is
// blocked meanwhile and one that became pending is taken away before the old mask returns.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // Noted before blocking, so that the destructor can tell a SIGPIPE that was already
        // waiting, which it must leave alone, from one caused by the guarded writes.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~SigpipeGuard() {
        sigset_t pending;
        sigpending(&pending);
        if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
            // A zero time-out takes the pending signal without waiting. This must come before the
            // mask is restored, or the signal would be delivered at that moment.
            timespec zero{0, 0};
            sigtimedwait(&set_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t set_;
    sigset_t old_;
    bool wasPending_ = false;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

Deadline deadlineOf(const Command& command) {
    // A zero or negative time-out means no deadline, which the callers see as an empty optional.
    if (command.timeout.count() <= 0) {
        return std::nullopt;
    }
    // A fixed point on the steady clock, so repeated waits share one budget and a change of the
    // system time does not shift it.
    return std::chrono::steady_clock::now() + command.timeout;
}

// Milliseconds left for poll: -1 without a deadline, 0 once it has passed.
int pollTimeout(const Deadline& deadline) {
    if (!deadline) {
        return -1;
    }
    // Rounding up matters: with 0.4 ms left, rounding down would give 0 and end the wait early,
    // while this gives 1. A deadline already past yields a negative number, clamped to 0 so that
    // poll does not take it for "wait forever".
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

// Feeds INPUT and collects the outputs until every pipe is closed, or until the deadline: then the
// result is false and the rest of the output is left.
errors::Result<bool> communicate(Streams& s, std::string_view input, const Deadline& deadline,
                                 Outcome& outcome) {
    // Must live for the whole loop, as any write below can meet a pipe whose reader has gone.
    SigpipeGuard guard;
    std::size_t written = 0;
    if (s.input.get() >= 0) {
        ::fcntl(s.input.get(), F_SETFL, ::fcntl(s.input.get(), F_GETFL) | O_NONBLOCK);
        // With nothing to send, closing at once gives the program its end of input.
        if (input.empty()) {
            s.input.reset();
        }
    }
    char buf[65536];
    // An output ends when the last holder of its write end closes it, so a process started by the
    // program that keeps the pipe open also keeps this loop going. With no pipes at all the loop
    // is skipped and the result is true.
    while (s.input.get() >= 0 || s.out.get() >= 0 || s.err.get() >= 0) {
        // The list is rebuilt on each round from the pipes still open; an index of -1 marks one
        // that is not in it.
        pollfd fds[3];
        int n = 0;
        int inIdx = -1, outIdx = -1, errIdx = -1;
        if (s.input.get() >= 0) {
            inIdx = n;
            fds[n++] = {s.input.get(), POLLOUT, 0};
        }
        if (s.out.get() >= 0) {
            outIdx = n;
            fds[n++] = {s.out.get(), POLLIN, 0};
        }
        if (s.err.get() >= 0) {
            errIdx = n;
            fds[n++] = {s.err.get(), POLLIN, 0};
        }
        int ready = ::poll(fds, static_cast<nfds_t>(n), pollTimeout(deadline));
        if (ready < 0) {
            // The time left is computed again from the fixed deadline, so interruptions do not
            // lengthen the wait.
            if (errno == EINTR) {
                continue;
            }
            return errors::fail(errors::fromErrno("poll", errno));
        }
        // Without a deadline poll waits indefinitely, so zero can only mean that time ran out.
        // Output gathered so far stays in OUTCOME.
        if (ready == 0) {
            return false;
        }
        if (inIdx >= 0 && fds[inIdx].revents != 0) {
            // Being non-blocking, the write takes what fits and returns. If the pipe accepts 65536
            // of 100000 bytes, the next round offers the remaining 34464; a blocking write would
            // stall here while the program waits for its output to be read.
            ssize_t w = ::write(s.input.get(), input.data() + written, input.size() - written);
            if (w > 0) {
                written += static_cast<std::size_t>(w);
            }
            // A program that stops reading early (EPIPE) simply does not get the rest.
            if (written == input.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
                // Closing the write end is what tells the program that its input is complete.
                s.input.reset();
            }
        }
        auto drain = [&](int idx, Fd& fd, std::string& into) {
            // Any event leads to a read, a hang-up included: bytes still in the pipe come out
            // first and only then does read return 0.
            if (idx < 0 || fds[idx].revents == 0) {
                return;
            }
            // One read per round, and only after poll reported the pipe, so a busy output cannot
            // starve the input or the other output, and this blocking descriptor does not hold up
            // the loop.
            ssize_t r = ::read(fd.get(), buf, sizeof buf);
            if (r > 0) {
                into.append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                fd.reset();
            }
        };
        drain(outIdx, s.out, outcome.out);
        drain(errIdx, s.err, outcome.err);
    }
    return true;
}

// Waits without limit and collects the status. Afterwards the system may give the process id to
// another program, so nothing may signal it any more.
Result<Outcome> reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return errors::fail(errors::fromErrno("wait", errno));
        }
    }
    return fromWaitStatus(status);
}

// Ends a program whose time ran out, with what it started when it leads its own group.
void killProgram(pid_t pid, const Command& command) {
    ::kill(command.noTerminal || command.newGroup ? -pid : pid, SIGKILL);
}

// Waits for the program's end until the deadline; false when it was still running then.
bool endsBy(pid_t pid, const Deadline& deadline) {
    // The deadline must be set. The program's end is looked for every 2 ms, since waitid itself
    // takes no time-out.
    while (std::chrono::steady_clock::now() < *deadline) {
        siginfo_t info{};
        // WNOWAIT leaves the ended program unreaped: reap() can still fetch its status, and its id
        // cannot pass to another process before then. With WNOHANG the call also returns 0 when
        // nothing has ended, which is why si_pid, zeroed beforehand, is checked too.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Folders often carry the execute permission as well, so the file type is tested first. The error
// code form makes a missing path count as false instead of throwing.
bool isExecutableFile(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

} // namespace

errors::Result<std::filesystem::path> lookPath(std::string_view program) {
    std::string name(program);
    // One separator anywhere turns the search off: "bin/tool" is tried as it stands and not along
    // PATH.
    if (name.find('/') != std::string::npos) {
        if (isExecutableFile(name)) {
            return std::filesystem::path(name);
        }
        return errors::fail("exec: \"{}\": not an executable file", name);
    }
    const char* pathVar = std::getenv("PATH");
    std::string_view dirs = pathVar != nullptr ? pathVar : "";
    // Takes the first match in order: "/usr/bin::/opt" tries /usr/bin, the current folder, then
    // /opt. An empty name skips the search, as joining it to an entry would only name the folder.
    while (!name.empty()) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // An empty entry means the current folder.
        auto candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / name;
        if (isExecutableFile(candidate)) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        dirs.remove_prefix(colon + 1);
    }
    return errors::fail("exec: \"{}\": executable file not found in $PATH", name);
}

errors::Result<Outcome> run(const Command& command) {
    if (auto streams = detail::checkForegroundStreams(command); !streams) {
        return errors::fail(streams.error());
    }
    // Fixed before the program starts, so the look-up and the start count towards the time-out.
    Deadline deadline = deadlineOf(command);
    Streams streams;
    auto pid = spawn(command, streams);
    if (!pid) {
        return errors::fail(pid.error());
    }
    // Output is gathered apart from the status, because reap() builds a fresh Outcome; the two are
    // joined at the end.
    Outcome collected;
    auto talked = communicate(streams, command.input, deadline, collected);
    // Closed pipes do not prove that the program has ended, so with a deadline its end is awaited
    // as well. A silent program without pipes and with a 500 ms time-out passes communicate() at
    // once, is still running after 500 ms here, and gets killed.
    bool inTime = talked && *talked && (!deadline || endsBy(*pid, deadline));
    if (talked && !inTime) {
        // The kill has to come before reap(): the id is still surely the program's, and the wait
        // that follows then ends soon.
        killProgram(*pid, command);
    }
    auto outcome = reap(*pid);
    if (!outcome) {
        return outcome;
    }
    if (!talked) {
        return errors::fail(talked.error());
    }
    // A timed-out program is reported as a result, not an error: timedOut is true, signal is
    // normally 9, and the output collected before the deadline is kept.
    outcome->timedOut = !inTime;
    outcome->out = std::move(collected.out);
    outcome->err = std::move(collected.err);
    return outcome;
}

// Two pipes bring news back: STARTED carries the program's process id from the middle process, and
// REPORT carries an errno if the program could not be set up or executed. Both are close-on-exec,
// so the program itself inherits neither.
errors::Result<long> startLeftRunning(const Command& command) {
    if (auto streams = detail::checkBackgroundStreams(command, false); !streams) {
        return errors::fail(streams.error());
    }
    auto path = lookPath(command.program);
    if (!path) {
        return errors::fail(path.error());
    }
    // Everything the two children need is made here: between fork and exec only calls that are safe in
    // a child of a threaded process run.
    Exec exec(command);
    // Opened for reading and writing so that one descriptor can serve input and outputs alike; the
    // copies made with dup2 lose close-on-exec and survive.
    Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    auto report = makePipe();
    auto started = makePipe();
    if (null.get() < 0) {
        return errors::fail(errors::fromErrno("open /dev/null", errno));
    }
    if (!report) {
        return errors::fail(report.error());
    }
    if (!started) {
        return errors::fail(started.error());
    }
    const char* dir = command.dir.empty() ? nullptr : command.dir.c_str();
    pid_t middle = ::fork();
    if (middle < 0) {
        return errors::fail(errors::fromErrno("fork", errno));
    }
    if (middle == 0) {
        // The middle process ends at once; its child, the program, is then nobody's to wait for.
        if (command.noTerminal) {
            ::setsid();
        }
        // The middle process tells the program's id before it ends.
        pid_t program = ::fork();
        // This is the middle process, including when the second fork failed: then -1 goes through
        // the pipe, and the parent recognises the failure by that value. _exit keeps it from
        // flushing buffers or running exit handlers copied from the parent.
        if (program != 0) {
            [[maybe_unused]] auto told = ::write(started->write.get(), &program, sizeof program);
            ::_exit(program < 0 ? 1 : 0);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // The chain stops at the first failure, so errno still belongs to the step that failed
        // when it is read below. An inherited stream is left untouched.
        bool ok = (command.stdinMode != Input::Null || ::dup2(null.get(), 0) >= 0) &&
                  (command.stdoutMode != Output::Null || ::dup2(null.get(), 1) >= 0) &&
                  (command.stderrMode != Output::Null || ::dup2(null.get(), 2) >= 0) &&
                  (dir == nullptr || ::chdir(dir) == 0);
        if (ok) {
            ::execve(path->c_str(), exec.argv(), exec.envp());
        }
        // Reached only when a set-up step failed or execve returned, which it does only on
        // failure.
        int err = errno;
        [[maybe_unused]] auto written = ::write(report->write.get(), &err, sizeof err);
        ::_exit(127);
    }
    // The parent must drop its own write ends before reading, or its reads could wait forever for
    // an end of stream it is itself holding back.
    report->write.reset();
    started->write.reset();
    // The middle process exits right after its fork, so this wait is short and leaves no zombie.
    if (auto ended = reap(middle); !ended) {
        return errors::fail(ended.error());
    }
    pid_t program = -1;
    if (::read(started->read.get(), &program, sizeof program) != static_cast<ssize_t>(sizeof program) ||
        program < 0) {
        return errors::fail("fork: the program could not be started");
    }
    // Nothing comes through the pipe when the exec succeeded: it closed with the program's exec.
    int err = 0;
    ssize_t got = 0;
    // Blocks until the program either executes, which closes the last write end and gives 0, or
    // sends its errno. The caller thus learns of a failed exec although the program is not its
    // child.
    do {
        got = ::read(report->read.get(), &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof err)) {
        return errors::fail(errors::fromErrno(fmt::format("exec: \"{}\"", command.program), err));
    }
    return static_cast<long>(program);
}

errors::Status startDetached(const Command& command) {
    auto started = startLeftRunning(command);
    if (!started) {
        return errors::fail(started.error());
    }
    return {};
}

errors::Result<Child> Child::start(const Command& command) {
    // Text input and captured output are refused here because nothing would run the loop in
    // communicate() to serve them; Read is allowed as the caller drains it through readOutput().
    if (auto streams = detail::checkBackgroundStreams(command, true); !streams) {
        return errors::fail(streams.error());
    }
    Streams streams;
    auto pid = spawn(command, streams);
    if (!pid) {
        return errors::fail(pid.error());
    }
    Child child;
    child.pid_ = *pid;
    // Ownership of the descriptor passes to the Child, whose closeOutput() closes it; otherwise it
    // would close when STREAMS goes out of scope.
    child.outFd_ = streams.out.release();
    return child;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The program held so far is ended and reaped before its id is overwritten, so the
        // assignment blocks until that program is gone. Its pipe is closed only afterwards.
        if (pid_ > 0 && !done_) {
            terminate();
            (void)wait();
        }
        closeOutput();
        pid_ = std::exchange(other.pid_, -1);
        handle_ = std::exchange(other.handle_, nullptr);
        outFd_ = std::exchange(other.outFd_, -1);
        done_ = std::move(other.done_);
    }
    return *this;
}

Child::~Child() {
    // Blocks until the program has ended; one that ignores SIGTERM holds the destructor up. A
    // program already reaped is skipped.
    if (pid_ > 0 && !done_) {
        terminate();
        (void)wait();
    }
    closeOutput();
}

void Child::closeOutput() {
    // A temporary Fd takes the descriptor over and closes it. The member becomes -1 first, so a
    // second call does not close a number reused elsewhere.
    Fd(std::exchange(outFd_, -1)).reset();
}

void Child::terminate() {
    // Once done_ is set the id is no longer ours and could name an unrelated process, so nothing
    // is sent.
    if (pid_ > 0 && !done_) {
        ::kill(static_cast<pid_t>(pid_), SIGTERM);
    }
}

errors::Result<Outcome> Child::wait() {
    // A process can be reaped only once, so later calls, and those after running() saw the end,
    // return the stored outcome.
    if (done_) {
        return *done_;
    }
    if (pid_ <= 0) {
        return errors::fail("no program was started");
    }
    auto outcome = reap(static_cast<pid_t>(pid_));
    // A failed wait is not stored, so the Child still counts as unreaped.
    if (outcome) {
        done_ = *outcome;
    }
    return outcome;
}

bool Child::running() {
    if (pid_ <= 0 || done_) {
        return false;
    }
    int status = 0;
    // WNOHANG returns 0 while the program runs. When it has ended this very call reaps it, so the
    // status must be kept in done_ for a later wait().
    pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r == 0) {
        return true;
    }
    done_ = r > 0 ? fromWaitStatus(status) : Outcome{};
    return false;
}

errors::Result<std::optional<std::string>> Child::readOutput(std::chrono::milliseconds wait) {
    if (outFd_ < 0) {
        return errors::fail("the program's output is not read through a pipe");
    }
    // The deadline spans all retries below. A WAIT of zero still polls once, so output already in
    // the pipe is returned.
    const Deadline deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        pollfd pfd{outFd_, POLLIN, 0};
        int ready = ::poll(&pfd, 1, pollTimeout(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return errors::fail(errors::fromErrno("poll", errno));
        }
        if (ready == 0) {
            return std::nullopt;
        }
        char buf[4096];
        ssize_t n = ::read(outFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errors::fail(errors::fromErrno("read", errno));
        }
        // Returns what a single read gave, at most 4096 bytes, so a line may arrive in pieces and
        // the caller has to join them. Zero bytes become the empty text that marks the end.
        return std::string(buf, static_cast<std::size_t>(n));
    }
}

} // namespace lib::process
