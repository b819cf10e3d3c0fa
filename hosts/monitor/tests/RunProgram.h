/*
 * Starts a program, waits without a time limit until it ends and gives back its exit code.
 * RunProgram has two bodies with one signature: the Windows one builds a quoted command line and
 * passes inheritable file handles, the other forks, puts the files on descriptors 0 to 2 and calls
 * execv. In both, an empty in or err stands for the null device, while out has to name a file,
 * which is overwritten. argv[0] must be a usable path, since neither body searches PATH.
 */
#pragma once
// Runs a program as a person would from a shell: standard input from a file, standard output
// and error into files; returns its exit code (-1 when it did not end normally).

#include <string>
#include <vector>

#include "win32/Win32.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
inline std::string QuoteArgument(const std::string& argument) {
    // The runtime's own rule for a command line: backslashes count only in front of a quote.
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // For a\"b one backslash is pending at the quote, so three are written and then the quote:
        // a\\\"b. In a\b the single backslash stays single.
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    // Backslashes at the end come before the closing quote, so they are doubled; otherwise the
    // last would escape it.
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

inline HANDLE InheritableFile(const std::string& path, bool write) {
    // TRUE makes the handle inheritable; without it the child could not use it as a standard
    // stream.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ, &inherit,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

inline int RunProgram(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
                      const std::string& err) {
    std::string commandLine;
    for (const std::string& argument : argv) commandLine += (commandLine.empty() ? "" : " ") + QuoteArgument(argument);
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = InheritableFile(in.empty() ? "NUL" : in, false);
    startup.hStdOutput = InheritableFile(out, true);
    startup.hStdError = InheritableFile(err.empty() ? "NUL" : err, true);
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessA(argv[0].c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
    // The child has its own copies by now, and if it did not start these still need closing.
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) CloseHandle(handle);
    if (!started) return -1;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}
#else
inline int RunProgram(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
                      const std::string& err) {
    const pid_t child = fork();
    if (child == 0) {
        const int fdIn = open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
        const int fdOut = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int fdErr = open(err.empty() ? "/dev/null" : err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fdIn, 0);
        dup2(fdOut, 1);
        dup2(fdErr, 2);
        // execv wants pointers to writable characters, which the const argv cannot give.
        std::vector<std::string> own(argv);
        std::vector<char*> cargs;
        for (std::string& a : own) cargs.push_back(&a[0]);
        cargs.push_back(nullptr);
        execv(cargs[0], cargs.data());
        // Reached when execv fails. _exit skips the exit handlers and buffered output copied from
        // the parent.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif
