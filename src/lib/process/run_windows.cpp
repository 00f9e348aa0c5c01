// The Windows side of the program runner: CreateProcessW with a command line quoted the way the C
// runtime splits it, pipes served by one thread per captured stream, and PATHEXT in the program search.
// A Child's Read output is an anonymous pipe, which has no waiting read with a time-out: the reader
// looks at what is there and pauses briefly in between.
#include "lib/process/run.h"

#include "lib/process/background.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <windows.h>

#include "lib/text/wide.h"

namespace lib::process {
namespace {

using text::widen;

// The error code belongs to the thread's latest failing call, so this must be called before
// another Windows call can replace it.
errors::Error lastError(std::string_view what) {
    return errors::Error(fmt::format("{}: Windows error {}", what, GetLastError()));
}

// One argument as CommandLineToArgvW and the C runtime read it back.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
    // Backslashes alone need no quotes, since they are literal unless a quote follows: C:\a\b goes
    // in as it is. An empty argument does need them, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    // Backslashes are held back until the next character shows whether they must be doubled.
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // Before a quote, n backslashes become 2n+1: the pairs read back as n, and the odd one
            // makes the quote literal. So a\"b is written as a\\\"b.
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// Starts from a copy of this process's own environment, takes out the names in unsetEnv, then puts
// in those in env, and joins the result into the form CreateProcessW reads.
std::wstring environmentBlock(const Command& command) {
    std::vector<std::wstring> entries;
    wchar_t* env = GetEnvironmentStringsW();
    // The strings lie one after the other, each with its own terminator, and an empty string ends
    // the list.
    for (wchar_t* e = env; e != nullptr && *e != L'\0'; e += wcslen(e) + 1) {
        entries.emplace_back(e);
    }
    FreeEnvironmentStringsW(env);
    for (const auto& name : command.unsetEnv) {
        std::wstring wname = widen(name);
        // The equals sign must follow the name directly, so removing PATH leaves PATHEXT alone.
        // Case is ignored, as Windows does for variable names, so PATH also removes Path.
        std::erase_if(entries, [&](const std::wstring& entry) {
            return entry.size() > wname.size() && entry[wname.size()] == L'=' &&
                   _wcsnicmp(entry.c_str(), wname.c_str(), wname.size()) == 0;
        });
    }
    for (const auto& [name, value] : command.env) {
        std::wstring wname = widen(name);
        // The old entry goes before the new one is added, so no name appears twice. As this runs
        // after the removals, a name in both lists ends up with its new value.
        std::erase_if(entries, [&](const std::wstring& entry) {
            return entry.size() > wname.size() && entry[wname.size()] == L'=' &&
                   _wcsnicmp(entry.c_str(), wname.c_str(), wname.size()) == 0;
        });
        entries.push_back(wname + L"=" + widen(value));
    }
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block += L'\0';
    }
    // One more terminator after that of the last entry ends the whole block.
    block += L'\0';
    return block;
}

// Owns one Windows handle and closes it when it goes. It can be moved but not copied, so no two
// objects close the same handle.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v) {}
    Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        reset();
        h = std::exchange(o.h, nullptr);
        return *this;
    }
    ~Handle() { reset(); }
    void reset() {
        // CreateFileW reports failure with INVALID_HANDLE_VALUE, while null stands for no handle
        // here; neither may be closed.
        if (h != nullptr && h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
        h = nullptr;
    }
};

// What the parent keeps of a started program. A stream member stays null unless that stream goes
// through a pipe, and run decides by this which threads it needs.
struct Started {
    Handle process;
    Handle input;
    Handle out;
    Handle err;
};

errors::Result<Started> spawn(const Command& command) {
    auto path = lookPath(command.program);
    if (!path) {
        return errors::fail(path.error());
    }
    // CreateProcessW passes on handles marked inheritable, so those meant for the program are
    // created with this.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Started started;
    // The child's ends close when spawn returns; by then the program has its own copies. A write
    // end left open here would keep a reader waiting after the program is gone.
    Handle childIn, childOut, childErr;
    auto nul = [&](DWORD access) {
        return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                  0, nullptr));
    };
    auto pipe = [&](Handle& parentEnd, Handle& childEnd, bool childReads) {
        HANDLE r = nullptr, w = nullptr;
        CreatePipe(&r, &w, &inherit, 0);
        parentEnd = Handle(childReads ? w : r);
        childEnd = Handle(childReads ? r : w);
        // CreatePipe made both ends inheritable, so the parent's is taken back before the program
        // starts. Otherwise the program would hold the write end of its own input and never see
        // that input end.
        SetHandleInformation(parentEnd.h, HANDLE_FLAG_INHERIT, 0);
    };
    switch (command.stdinMode) {
    case Input::Null:
        childIn = nul(GENERIC_READ);
        break;
    case Input::Text:
        pipe(started.input, childIn, true);
        break;
    case Input::Inherit:
        break;
    }
    auto output = [&](Output mode, Handle& parentEnd, Handle& childEnd) {
        if (mode == Output::Null) {
            childEnd = nul(GENERIC_WRITE);
        } else if (mode == Output::Capture || mode == Output::Read) {
            // Capture and Read get the same pipe; they differ in who empties it, a thread in run
            // or the caller through readOutput.
            pipe(parentEnd, childEnd, false);
        }
    };
    output(command.stdoutMode, started.out, childOut);
    output(command.stderrMode, started.err, childErr);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    // With this flag all three handles below count, so a stream without a handle of its own is
    // given this process's.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = childIn.h != nullptr ? childIn.h : GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = childOut.h != nullptr ? childOut.h : GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = childErr.h != nullptr ? childErr.h : GetStdHandle(STD_ERROR_HANDLE);

    std::wstring line;
    // The program sees its name as the caller wrote it, while the path found by lookPath goes to
    // CreateProcessW separately and decides what is started.
    appendQuoted(line, widen(command.program));
    for (const auto& a : command.args) {
        line += L' ';
        appendQuoted(line, widen(a));
    }
    std::wstring env = environmentBlock(command);
    std::wstring dir = command.dir.empty() ? std::wstring() : command.dir.wstring();
    // Without a console the program cannot ask anything on one.
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | (command.noTerminal ? CREATE_NO_WINDOW : 0);
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer. A null
    // folder means the caller's current one.
    if (!CreateProcessW(path->wstring().c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
        return errors::fail(lastError(fmt::format("exec: \"{}\"", command.program)));
    }
    // The main thread's handle comes along with the process handle and is not used, so it is
    // closed at once.
    CloseHandle(pi.hThread);
    started.process = Handle(pi.hProcess);
    return started;
}

Outcome waitFor(HANDLE process) {
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    Outcome o;
    // Windows codes are unsigned, so large ones turn negative: 0xC0000005, an access violation,
    // becomes -1073741819.
    o.exitCode = static_cast<int>(code);
    return o;
}

// Reads until the last write end is closed, which makes ReadFile fail; that is the normal way out.
void drain(HANDLE h, std::string& into) {
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
        into.append(buf, n);
    }
}

bool isExecutableFile(const std::filesystem::path& p) {
    std::error_code ec;
    // The overload with an error code answers false for a path that cannot be examined, where the
    // other would throw.
    return std::filesystem::is_regular_file(p, ec);
}

std::vector<std::string> executableExtensions() {
    const char* pathext = std::getenv("PATHEXT");
    std::string list = pathext != nullptr && *pathext != '\0' ? pathext : ".COM;.EXE;.BAT;.CMD";
    std::vector<std::string> exts;
    std::size_t start = 0;
    // Empty parts are dropped: ".EXE;;.BAT" gives .EXE and .BAT. After a trailing semicolon start
    // equals the size, which substr still accepts, and the last, empty part ends the loop.
    while (start <= list.size()) {
        auto semi = list.find(';', start);
        std::string ext = list.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        if (!ext.empty()) {
            exts.push_back(ext);
        }
        if (semi == std::string::npos) {
            break;
        }
        start = semi + 1;
    }
    return exts;
}

// NAME itself when it has an extension, else NAME with each extension of PATHEXT.
std::optional<std::filesystem::path> findWithExtensions(const std::filesystem::path& name) {
    // A file without an extension is not accepted under its bare name. A name like tool.v2 that is
    // no file itself goes on to the loop and may match as tool.v2.EXE.
    if (name.has_extension() && isExecutableFile(name)) {
        return name;
    }
    // The order of PATHEXT decides between files that differ just in their extension.
    for (const auto& ext : executableExtensions()) {
        std::filesystem::path candidate = name.string() + ext;
        if (isExecutableFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

} // namespace

errors::Result<std::filesystem::path> lookPath(std::string_view program) {
    std::string name(program);
    // A slash, backslash or colon makes the name a path, which is looked up where it points and
    // not along PATH.
    if (name.find_first_of("/\\:") != std::string::npos) {
        if (auto found = findWithExtensions(name)) {
            return *found;
        }
        return errors::fail("exec: \"{}\": not an executable file", name);
    }
    const char* pathVar = std::getenv("PATH");
    std::string dirs = pathVar != nullptr ? pathVar : "";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        auto semi = dirs.find(';', start);
        std::string dir = dirs.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        // An empty part of PATH is skipped, so it does not stand for the current folder. An
        // earlier folder wins over a later one, whichever extension matches there.
        if (!dir.empty()) {
            if (auto found = findWithExtensions(std::filesystem::path(dir) / name)) {
                return *found;
            }
        }
        if (semi == std::string::npos) {
            break;
        }
        start = semi + 1;
    }
    return errors::fail("exec: \"{}\": executable file not found in %PATH%", name);
}

errors::Result<Outcome> run(const Command& command) {
    // The streams are checked before spawn, so a refused command starts nothing.
    if (auto streams = detail::checkForegroundStreams(command); !streams) {
        return errors::fail(streams.error());
    }
    auto started = spawn(command);
    if (!started) {
        return errors::fail(started.error());
    }
    Outcome collected;
    // Each piped stream has its own thread because a pipe holds little: a program blocked on a
    // full output would stop reading its input, and one thread serving both could hang with it.
    std::thread writer, outReader, errReader;
    if (started->input.h != nullptr) {
        writer = std::thread([h = started->input.h, &command] {
            DWORD n = 0;
            std::string_view rest = command.input;
            // WriteFile may take part of the text, so the rest is offered again. A failed write,
            // as when the program has closed its input, ends the loop without making run fail.
            while (!rest.empty() && WriteFile(h, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr)) {
                rest.remove_prefix(n);
            }
        });
    }
    if (started->out.h != nullptr) {
        // The two readers fill different strings of collected, so they need no lock; the strings
        // are read again after both have been joined.
        outReader = std::thread([h = started->out.h, &collected] { drain(h, collected.out); });
    }
    if (started->err.h != nullptr) {
        errReader = std::thread([h = started->err.h, &collected] { drain(h, collected.err); });
    }
    // A program whose time is up is ended; its pipes close and the readers finish.
    DWORD limit = command.timeout.count() > 0 ? static_cast<DWORD>(command.timeout.count()) : INFINITE;
    // The limit is in milliseconds, and zero or less waits without end.
    bool timedOut = WaitForSingleObject(started->process.h, limit) == WAIT_TIMEOUT;
    if (timedOut) {
        TerminateProcess(started->process.h, 1);
    }
    if (writer.joinable()) {
        writer.join();
        started->input.reset();
    }
    if (outReader.joinable()) {
        outReader.join();
    }
    if (errReader.joinable()) {
        errReader.join();
    }
    // The process has ended or been told to, so this mainly fetches the exit code; a program ended
    // by TerminateProcess above reports 1.
    Outcome outcome = waitFor(started->process.h);
    outcome.timedOut = timedOut;
    outcome.out = std::move(collected.out);
    outcome.err = std::move(collected.err);
    return outcome;
}

errors::Result<Child> Child::start(const Command& command) {
    if (auto streams = detail::checkBackgroundStreams(command, true); !streams) {
        return errors::fail(streams.error());
    }
    auto started = spawn(command);
    if (!started) {
        return errors::fail(started.error());
    }
    Child child;
    child.pid_ = static_cast<long>(GetProcessId(started->process.h));
    // The handles move over to the Child, and null is left behind so that started does not close
    // them on return. Holding the process handle also keeps Windows from giving the id to another
    // process.
    child.handle_ = std::exchange(started->process.h, nullptr);
    child.outHandle_ = std::exchange(started->out.h, nullptr);
    return child;
}

errors::Result<long> startLeftRunning(const Command& command) {
    if (auto streams = detail::checkBackgroundStreams(command, false); !streams) {
        return errors::fail(streams.error());
    }
    // Windows keeps no record of an ended program for its parent: closing the handle is all.
    auto started = spawn(command);
    if (!started) {
        return errors::fail(started.error());
    }
    // The id is read while started still holds the handle, which closes on return. From then on
    // the id alone does not keep the process known, and Windows may use it again after the end.
    return static_cast<long>(GetProcessId(started->process.h));
}

errors::Status startDetached(const Command& command) {
    auto started = startLeftRunning(command);
    if (!started) {
        return errors::fail(started.error());
    }
    return {};
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        this->~Child();
        // The other object is left with null handles, so its destructor neither ends the program
        // nor closes anything.
        pid_ = std::exchange(other.pid_, -1);
        handle_ = std::exchange(other.handle_, nullptr);
        outHandle_ = std::exchange(other.outHandle_, nullptr);
        done_ = std::move(other.done_);
    }
    return *this;
}

Child::~Child() {
    if (handle_ != nullptr) {
        // A program still going does not outlive its Child: it is ended and waited for before the
        // handle they both need is closed.
        if (!done_) {
            terminate();
            (void)wait();
        }
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
    closeOutput();
}

void Child::closeOutput() {
    // The member is set to null as the handle is taken out, so a second call finds nothing to
    // close.
    Handle(static_cast<HANDLE>(std::exchange(outHandle_, nullptr))).reset();
}

void Child::terminate() {
    // This asks for the end and does not wait for it. Once an outcome is stored there is nothing
    // left to end, so the call does nothing.
    if (handle_ != nullptr && !done_) {
        TerminateProcess(static_cast<HANDLE>(handle_), 1);
    }
}

errors::Result<Outcome> Child::wait() {
    // The first outcome is kept, and later calls return the same one without asking Windows again.
    if (done_) {
        return *done_;
    }
    if (handle_ == nullptr) {
        return errors::fail("no program was started");
    }
    done_ = waitFor(static_cast<HANDLE>(handle_));
    return *done_;
}

bool Child::running() {
    if (handle_ == nullptr || done_) {
        return false;
    }
    // A wait of zero just looks. If the program has ended, its outcome is stored here, so a later
    // wait returns at once.
    if (WaitForSingleObject(static_cast<HANDLE>(handle_), 0) == WAIT_TIMEOUT) {
        return true;
    }
    done_ = waitFor(static_cast<HANDLE>(handle_));
    return false;
}

// Gives one of three results besides an error: text, an empty string at the end of the output, or
// no value when the time is up first.
errors::Result<std::optional<std::string>> Child::readOutput(std::chrono::milliseconds wait) {
    if (outHandle_ == nullptr) {
        return errors::fail("the program's output is not read through a pipe");
    }
    HANDLE h = static_cast<HANDLE>(outHandle_);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
            // The program and everything that inherited the write end have closed it.
            if (GetLastError() == ERROR_BROKEN_PIPE) {
                return std::string();
            }
            return errors::fail(lastError("read"));
        }
        if (available > 0) {
            char buf[4096];
            DWORD n = 0;
            // Asking for no more than the peek found keeps ReadFile from waiting past the
            // deadline. With 10000 bytes there, three calls return 4096, 4096 and 1808.
            if (!ReadFile(h, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr)) {
                if (GetLastError() == ERROR_BROKEN_PIPE) {
                    return std::string();
                }
                return errors::fail(lastError("read"));
            }
            return std::string(buf, n);
        }
        // The deadline is checked after the pipe, so even a wait of zero returns text that is
        // already there.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        Sleep(10);
    }
}

} // namespace lib::process
