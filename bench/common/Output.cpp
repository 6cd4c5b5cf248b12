// Output.cpp - preparing the output directory and publishing result files (see Output.h).

#include "common/Output.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/Interrupt.h"

namespace bench {
namespace {

// Creates and checks an output directory, then publishes result files through a staging directory
// inside it, named like ".prog-1234.partial" from the program and process id. PrepareOutput tests
// in advance that this will work. A StagedFiles object then goes through Open, Write or Expect
// plus Complete, and Commit, with the state of each name kept in _files. Staged paths are also
// registered with the interrupt handling, so an entry must be unregistered once its path is
// renamed or removed.
std::string StagingName(const std::string &program) {
    return "." + program + "-" + std::to_string(::getpid()) + ".partial";
}

/// Creates `path` and its parents; false with `error` when it cannot.
bool MakeDirectories(const std::string &path, std::string &error) {
    // The search starts one past the last slash, so "/a/b" yields "/a" and then "/a/b", never the
    // bare root. The last round, at npos, takes the whole path. An empty path creates nothing and
    // is turned down by the stat below.
    size_t position = 0;
    while (position != std::string::npos) {
        position = path.find('/', position + 1);
        const std::string prefix = path.substr(0, position);
        if (prefix.empty())
            continue;
        // EEXIST also covers a plain file of that name, which is why the final path is still
        // checked for being a directory.
        if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
            error = "cannot create " + prefix + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        error = "cannot use " + path + " as the output directory: " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = "cannot use " + path + " as the output directory: it is not a directory";
        return false;
    }
    return true;
}

} // namespace

bool PrepareOutput(const std::string &program, const std::string &directory,
                   const std::vector<std::string> &fileNames, std::string &error) {
    if (!MakeDirectories(directory, error))
        return false;
    // The staging directory is where the files are created: making it proves that they can be.
    const std::string probe = directory + "/" + StagingName(program);
    // Open later makes a directory of this same name, so the probe has to be removed again or that
    // mkdir would fail with EEXIST.
    if (::mkdir(probe.c_str(), 0777) != 0) {
        error = "cannot create files in " + directory + ": " + std::strerror(errno);
        return false;
    }
    ::rmdir(probe.c_str());
    for (const std::string &name : fileNames) {
        const std::string path = directory + "/" + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            continue; // absent: it will be created
        if (S_ISDIR(info.st_mode)) {
            error = "cannot write " + path + ": it is a directory";
            return false;
        }
        // lstat looks at a link itself, not its target. Links are accepted because the rename in
        // Commit replaces the link and leaves its target alone.
        if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
            error = "cannot write " + path + ": it is not a regular file";
            return false;
        }
    }
    return true;
}

bool WriteWholeFile(const std::string &path, const std::string &text, std::string &error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    const char *next = text.data();
    size_t left = text.size();
    while (left > 0) {
        // A write may take only part of the text: if 4096 of 10000 bytes go out, the next round
        // continues with the remaining 5904.
        const ssize_t written = ::write(fd, next, left);
        if (written < 0 && errno == EINTR)
            continue;
        // A result of zero counts as a failure so the loop cannot spin; errno says nothing in that
        // case, hence the fixed text.
        if (written <= 0) {
            error = written < 0 ? std::strerror(errno) : "nothing written";
            ::close(fd);
            return false;
        }
        next += written;
        left -= static_cast<size_t>(written);
    }
    // Some file systems report a failed write only at close, so the file counts as written only
    // after this succeeds.
    if (::close(fd) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

StagedFiles::StagedFiles(std::string program, std::string directory)
    : _program(std::move(program)), _directory(std::move(directory)) {}

StagedFiles::~StagedFiles() { Discard(); }

bool StagedFiles::Open(std::string &error) {
    _staging = _directory + "/" + StagingName(_program);
    {
        InterruptsBlocked blocked; // created and registered as one step
        if (::mkdir(_staging.c_str(), 0777) != 0) {
            error = "cannot create files in " + _directory + ": " + std::strerror(errno);
            return false;
        }
        RegisterTemporary(_staging, true);
    }
    // Set only after mkdir succeeded, so that after a failed Open the destructor leaves a
    // directory it did not create untouched.
    _open = true;
    return true;
}

// Needs Open first, since the staged path is built from _staging. The path is registered before
// the file exists, so an interrupt in the middle of writing already finds it; a repeated name
// keeps its single entry.
void StagedFiles::Track(const std::string &name) {
    for (const _File &file : _files)
        if (file.name == name)
            return;
    RegisterTemporary(StagedPath(name));
    _files.push_back({name, false, false});
}

bool StagedFiles::Write(const std::string &name, const std::string &text, std::string &error) {
    Track(name);
    std::string reason;
    if (!WriteWholeFile(StagedPath(name), text, reason)) {
        ::unlink(StagedPath(name).c_str());
        error = "cannot write " + FinalPath(name) + ": " + reason;
        return false;
    }
    Complete(name);
    return true;
}

void StagedFiles::Expect(const std::string &name) { Track(name); }

// Marks only names that Write or Expect has tracked; for another name an existing file gives true,
// but Commit will not publish it.
bool StagedFiles::Complete(const std::string &name) {
    struct stat info {};
    if (::stat(StagedPath(name).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    for (_File &file : _files)
        if (file.name == name)
            file.complete = true;
    return true;
}

std::vector<std::string> StagedFiles::Commit() {
    std::vector<std::string> failures;
    InterruptsBlocked blocked;
    for (_File &file : _files) {
        if (!file.complete || file.committed)
            continue;
        // Staging lies inside the output directory, so this is normally a rename within one file
        // system, which replaces an older result in one step. A failure is recorded and the loop
        // goes on to the other files.
        if (std::rename(StagedPath(file.name).c_str(), FinalPath(file.name).c_str()) != 0) {
            failures.push_back("cannot write " + FinalPath(file.name) + ": " + std::strerror(errno));
            continue;
        }
        file.committed = true;
        UnregisterTemporary(StagedPath(file.name));
    }
    return failures;
}

bool StagedFiles::IsCommitted(const std::string &name) const {
    for (const _File &file : _files)
        if (file.name == name)
            return file.committed;
    return false;
}

// The files go before the directory because rmdir removes only an empty one. Committed files have
// already left staging and are skipped.
void StagedFiles::Discard() {
    if (!_open)
        return;
    InterruptsBlocked blocked;
    for (const _File &file : _files) {
        if (!file.committed) {
            ::unlink(StagedPath(file.name).c_str());
            UnregisterTemporary(StagedPath(file.name));
        }
    }
    ::rmdir(_staging.c_str());
    UnregisterTemporary(_staging);
    _open = false;
}

} // namespace bench
