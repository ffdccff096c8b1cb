/*
 * Creates an output through a temporary file beside its path and puts it in place only when
 * commit() succeeds; otherwise the destructor removes what was written. The constructor checks the
 * path, follows symbolic links to the real target and chooses one of four modes: an unnamed
 * O_TMPFILE file reached through /proc/self/fd, a hidden exclusively created name, a /vsimem/
 * temporary, or writing archives and object stores in place. commit() copies an existing target's
 * permissions and owner onto the temporary, gives an unnamed file a hidden name, then renames it
 * over the target. The free helpers build the hidden temporary names from a name hash, a token and
 * a random part, and find the file a GDAL path really reads from so an input is never overwritten.
 */
#include "engine/output/output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>

#include <cpl_vsi.h>

#include "engine/errors.h"
#include "engine/call/released_call.h"
#include "engine/text.h"
#include "engine/gdal/gdal.h"

namespace vegidx {

namespace {

// The link-following loop in the constructor throws ELOOP once it has followed this many links.
constexpr int kMaxLinks = 40;  // as the kernel's own limit on links in a path

// A bare name gives "." and a file in the root gives "/", e.g. "a/b.tif" gives "a" and "/b.tif"
// gives "/".
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Undoes directory_of: "." joined with "x" gives "x" rather than "./x", and a directory already
// ending in '/' (the root) gets no second slash.
std::string join(const std::string& directory, const std::string& name) {
    if (directory == ".") {
        return name;
    }
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// 32-bit FNV-1a over the bytes: each byte is xored into the hash, which is then multiplied by the
// prime.
std::uint32_t fnv1a(const std::string& text) {
    std::uint32_t hash = 2166136261u;
    for (const unsigned char c : text) {
        hash = (hash ^ c) * 16777619u;
    }
    return hash;
}

// Always exactly 8 lowercase hex digits, zero padded, so prefixes and temporary names have a fixed
// width; the ninth byte holds the NUL.
std::string hex8(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

std::uint32_t random32() {
    std::uint32_t value = 0;
    // When getrandom fails or returns fewer bytes (for instance before the kernel's pool is
    // ready), a hash of the time, the process id, a counter and a stack address stands in; the
    // counter keeps calls within the same second apart.
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        static std::uint32_t counter = 0;
        value = fnv1a(std::to_string(std::time(nullptr)) + "/" + std::to_string(getpid()) + "/" +
                      std::to_string(++counter) + "/" +
                      std::to_string(reinterpret_cast<std::uintptr_t>(&value)));
    }
    return value;
}

// For example ".vegidx-<name hash>-<token>-<8 hex digits>.tmp"; the random part can repeat, so
// every caller retries while the name is taken.
std::string temporary_name(const std::string& target, const std::string& token) {
    return leftover_prefix(target, token) + hex8(random32()) + ".tmp";
}

bool is_vsi(const std::string& path) { return starts_with(path, "/vsi"); }

// A /vsimem/ path with repeated slashes and "." components folded, as GDAL
// resolves it.
std::string folded_vsimem(const std::string& path) {
    // Example: "/vsimem//a/./b" gives "/vsimem/a/b", and "/vsimem/a/." gives "/vsimem/a"; ".." is
    // not folded, and a trailing slash is kept, which the constructor's EISDIR check relies on.
    std::string out;
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            while (i < path.size() && path[i] == '/') {
                ++i;
            }
            if (path.compare(i, 2, "./") == 0 || (path.compare(i, 1, ".") == 0 && i + 1 == path.size())) {
                ++i;
                continue;
            }
            out += '/';
        } else {
            out += path[i++];
        }
    }
    return out;
}

// The file a GDAL path reads its bytes from: the wrapped file of
// /vsisubfile/, /vsigzip/, /vsizip/, /vsitar/ (archives: the first existing
// file along the path), folded for /vsimem/; other paths as they are.
std::string underlying_file(const std::string& path, int depth = 0) {
    // The depth cap ends recursion on deeply nested wrappers; the path then counts as its own
    // file.
    if (depth > 8) {
        return path;
    }
    if (starts_with(path, "/vsisubfile/")) {
        // In /vsisubfile/ the wrapped file name follows the first comma, after the offset and
        // size.
        const std::size_t comma = path.find(',');
        return comma == std::string::npos ? path : underlying_file(path.substr(comma + 1), depth + 1);
    }
    if (starts_with(path, "/vsigzip/")) {
        return underlying_file(path.substr(std::strlen("/vsigzip/")), depth + 1);
    }
    for (const char* archive : {"/vsizip/", "/vsitar/"}) {
        if (!starts_with(path, archive)) {
            continue;
        }
        std::string rest = path.substr(std::strlen(archive));
        // Brace form: the archive's name is everything between '{' and the first '}'.
        if (!rest.empty() && rest[0] == '{') {
            const std::size_t close = rest.find('}');
            return underlying_file(rest.substr(1, close == std::string::npos ? std::string::npos
                                                                             : close - 1),
                                   depth + 1);
        }
        // Tries ever longer prefixes ending before a slash, then the whole rest, until one is an
        // existing regular file: "/data/a.zip/x.tif" tries "/data" and then "/data/a.zip".
        // Starting at index 1 keeps "" from being a candidate.
        for (std::size_t slash = rest.find('/', 1); ; slash = rest.find('/', slash + 1)) {
            const std::string candidate = rest.substr(0, slash);
            VSIStatBufL status;
            if (VSIStatL(candidate.c_str(), &status) == 0 && VSI_ISREG(status.st_mode)) {
                return underlying_file(candidate, depth + 1);
            }
            if (slash == std::string::npos) {
                break;
            }
        }
        // No regular file along the path: it is compared as written.
        return path;
    }
    if (starts_with(path, "/vsimem/")) {
        return folded_vsimem(path);
    }
    return path;
}

// An error the system gave a number for: the exception carries the number and
// the path, and Python shows them as "[Errno N] <what>: <reason>: '<path>'".
FileError system_error(const std::string& what, const std::string& path, int error_number) {
    return FileError(what + ": " + std::strerror(error_number), error_number, path);
}

// Only reached for an existing target that is neither a directory nor a regular file, since the
// link loop has already followed any symbolic link.
const char* kind_of(mode_t mode) {
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

std::string leftover_prefix(const std::string& path, const std::string& token) {
    // Only the final name is hashed, not its directory, so each directory's leftovers for one
    // output name share this prefix.
    const std::string prefix = ".vegidx-" + hex8(fnv1a(name_of(path))) + "-";
    return token.empty() ? prefix : prefix + token + "-";
}

std::string process_temporary_token() {
    // Drawn again in a child forked after the first draw, so that parent and
    // child do not share it.
    static std::mutex mutex;
    static std::string token;
    static pid_t owner = 0;
    // The mutex guards the three statics; comparing the stored pid with getpid() redraws the token
    // in a forked child.
    const std::lock_guard<std::mutex> lock(mutex);
    if (token.empty() || owner != getpid()) {
        token = hex8(random32());
        owner = getpid();
    }
    return token;
}

void check_temporary_token(const std::string& token) {
    // An empty token is invalid, as is one longer than 16 characters or holding anything but ASCII
    // letters and digits.
    bool valid = !token.empty() && token.size() <= 16;
    for (const char c : token) {
        valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                          (c >= 'A' && c <= 'Z'));
    }
    if (!valid) {
        throw std::invalid_argument(
            "temporary_token must be 1 to 16 ASCII letters and digits, not '" +
            printable(token) + "'");
    }
}

void check_no_nul(const std::string& path, const char* argument) {
    if (path.find('\0') != std::string::npos) {
        throw std::invalid_argument(std::string(argument) + ": embedded null character in path");
    }
}

void refuse_overwriting_input(const std::string& output, const std::string& input) {
    const std::string source = underlying_file(input);
    // A non-GDAL output is compared as given; the input is always resolved, so
    // "/vsigzip//x/in.tif" matches an output "/x/in.tif".
    const std::string written = is_vsi(output) ? underlying_file(output) : output;
    bool same = source == written || output == input;
    // For two local paths, equal device and inode numbers catch links, hard links and different
    // spellings; if either stat fails, for instance because the output does not exist yet, the
    // files count as different.
    if (!same && !is_vsi(source) && !is_vsi(written)) {
        struct stat first, second;
        same = stat(source.c_str(), &first) == 0 && stat(written.c_str(), &second) == 0 &&
               first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    }
    if (same) {
        throw std::invalid_argument("output_file " + quoted(output) + " is the input file " +
                                    quoted(input) + "; writing it would destroy the input");
    }
}

OutputFile::OutputFile(const std::string& path, bool named, const std::string& token)
    : path_(path), token_(token.empty() ? process_temporary_token() : token) {
    if (is_vsi(path) && !starts_with(path, "/vsimem/")) {
        // Archives and object stores: in place. Remember an archive this
        // call creates, so that a failure leaves no empty one behind.
        mode_ = Mode::in_place;
        gdal_path_ = path;
        keep_caller_waiting();
        // Finds the archive behind a /vsizip/ output, either in braces or as the first component
        // ending in ".zip" (case-insensitively), and records it only if it does not exist yet, so
        // discard() removes only an archive this object created.
        if (starts_with(path, "/vsizip/")) {
            std::string rest = path.substr(std::strlen("/vsizip/"));
            std::size_t end = std::string::npos;
            if (!rest.empty() && rest[0] == '{') {
                end = rest.find('}');
                rest = rest.substr(1);
                // The index of '}' was found before the leading brace was dropped, so it moves
                // back by one.
                end = end == std::string::npos ? end : end - 1;
            } else {
                for (std::size_t slash = rest.find('/', 1); slash != std::string::npos;
                     slash = rest.find('/', slash + 1)) {
                    const std::string component = rest.substr(0, slash);
                    if (component.size() >= 4 &&
                        EQUAL(component.c_str() + component.size() - 4, ".zip")) {
                        end = slash;
                        break;
                    }
                }
            }
            const std::string archive = rest.substr(0, end);
            VSIStatBufL status;
            if (!archive.empty() && VSIStatL(archive.c_str(), &status) != 0) {
                created_archive_ = archive;
            }
        }
        return;
    }
    if (starts_with(path, "/vsimem/")) {
        mode_ = Mode::vsi_named;
        target_ = folded_vsimem(path);
        if (target_.back() == '/') {
            throw system_error("cannot create output", path, EISDIR);
        }
        VSIStatBufL status;
        // Loops until the random temporary name is unused in the /vsimem/ directory.
        for (;;) {
            temporary_ = join(directory_of(target_), temporary_name(target_, token_));
            if (VSIStatL(temporary_.c_str(), &status) != 0) {
                break;
            }
        }
        gdal_path_ = temporary_;
        return;
    }

    // An empty path fails as open("") would, with ENOENT.
    if (path.empty()) {
        throw system_error("cannot create output", path, ENOENT);
    }
    // A trailing slash names a directory, as for open(2).
    if (path.back() == '/') {
        struct stat status;
        const bool found = stat(path.c_str(), &status) == 0;
        // A stat failure other than ENOENT reports that error; a missing path or a directory gives
        // EISDIR; an existing non-directory gives ENOTDIR, e.g. "out.tif/" where out.tif is a
        // regular file.
        const int error_number = !found && errno != ENOENT   ? errno
                                 : !found || S_ISDIR(status.st_mode) ? EISDIR
                                                                     : ENOTDIR;
        throw system_error("cannot create output", path, error_number);
    }

    // Follow links to the file that is to be replaced.
    target_ = path;
    struct stat status;
    for (int links = 0;; ++links) {
        // A dangling link ends here with existed_ false, so the file is created where the last
        // link points.
        if (lstat(target_.c_str(), &status) != 0) {
            if (errno != ENOENT) {
                throw system_error("cannot create output", path, errno);
            }
            existed_ = false;
            break;
        }
        if (!S_ISLNK(status.st_mode)) {
            existed_ = true;
            break;
        }
        if (links == kMaxLinks) {
            throw system_error("cannot create output", path, ELOOP);
        }
        // Some file systems report a link size of 0, hence the 255-byte fallback; readlink does
        // not add a NUL, and the resize trims the buffer to the bytes it returned.
        std::string link(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) + 1,
                         '\0');
        const ssize_t length = readlink(target_.c_str(), &link[0], link.size());
        if (length < 0) {
            throw system_error("cannot create output", path, errno);
        }
        link.resize(static_cast<std::size_t>(length));
        // A relative link is resolved against the directory of the link itself, not the current
        // directory.
        target_ = link[0] == '/' ? link : join(directory_of(target_), link);
    }
    if (existed_) {
        if (S_ISDIR(status.st_mode)) {
            throw system_error("cannot create output", path, EISDIR);
        }
        if (!S_ISREG(status.st_mode)) {
            throw FileError("cannot write output " + quoted(path) + ": it is " +
                                kind_of(status.st_mode) +
                                ", and vegidx replaces only regular files",
                            0, path);
        }
        // Checked now so that EACCES or EROFS is raised before any temporary exists.
        if (access(target_.c_str(), W_OK) != 0) {
            throw system_error("cannot write output", path, errno);
        }
        // Remembered so that commit() can give the replacement the old file's permissions, owner
        // and group.
        mode_bits_ = status.st_mode & 07777;
        owner_ = status.st_uid;
        group_ = status.st_gid;
    }
    directory_ = directory_of(target_);
    struct stat directory_status;
    if (stat(directory_.c_str(), &directory_status) != 0) {
        throw system_error("cannot create output", path, errno);
    }
    if (!S_ISDIR(directory_status.st_mode)) {
        throw system_error("cannot create output", path, ENOTDIR);
    }

    // Unnamed where the file system can, named and hidden elsewhere.
    const bool proc = access("/proc/self/fd", X_OK) == 0;
    const char* unnamed_setting = std::getenv("VEGIDX_UNNAMED_TEMPORARY");
    const bool unnamed_allowed = unnamed_setting == nullptr || std::strcmp(unnamed_setting, "0") != 0;
    if (!named && proc && unnamed_allowed) {
        fd_ = open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            mode_ = Mode::unnamed;
            gdal_path_ = "/proc/self/fd/" + std::to_string(fd_);
            return;
        }
        // These errors mean the kernel or file system cannot make O_TMPFILE files, so a named
        // temporary follows; any other error is reported.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
            throw system_error("cannot create output", path, errno);
        }
    }
    mode_ = Mode::named;
    for (;;) {
        temporary_ = join(directory_, temporary_name(target_, token_));
        // O_EXCL and O_NOFOLLOW never open an existing file or follow a link planted at the name;
        // EEXIST only draws a new name.
        fd_ = open(temporary_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            break;
        }
        if (errno != EEXIST) {
            throw system_error("cannot create output", path, errno);
        }
    }
    gdal_path_ = temporary_;
}

void OutputFile::discard() noexcept {
    switch (mode_) {
        case Mode::unnamed:
            break;  // closing the descriptor is enough
        case Mode::named:
            // Removes the temporary and the files named by appending these suffixes to it.
            unlink(temporary_.c_str());
            // Scratch files that writers put beside the path they write.
            for (const char* suffix : {".ovr.tmp", ".msk.ovr.tmp", ".aux.xml"}) {
                unlink((temporary_ + suffix).c_str());
            }
            break;
        case Mode::vsi_named:
            VSIUnlink(temporary_.c_str());
            break;
        case Mode::in_place:
            // In place there is no temporary: the output itself goes, and with it an archive this
            // object found missing at creation.
            VSIUnlink(path_.c_str());
            if (!created_archive_.empty()) {
                VSIUnlink(created_archive_.c_str());
            }
            break;
    }
}

// discard() runs before the descriptor is closed; for an unnamed file the close alone is what
// drops its data.
OutputFile::~OutputFile() {
    if (!done_) {
        discard();
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

void OutputFile::commit() {
    switch (mode_) {
        case Mode::in_place:
            break;
        case Mode::vsi_named:
            if (VSIRename(temporary_.c_str(), target_.c_str()) != 0) {
                if (vanished()) {
                    throw vanished_error();
                }
                throw FileError("cannot put the output in place at " + quoted(path_) + ": " +
                                    std::strerror(errno), 0);
            }
            break;
        case Mode::unnamed:
        case Mode::named: {
            if (existed_) {
                // Applied through the descriptor to the temporary, so the target never shows other
                // permissions once replaced.
                if (fchmod(fd_, mode_bits_) != 0) {
                    throw system_error("cannot set the permissions of", path_, errno);
                }
                // The owner and group where this process may set them; the
                // group alone where only that is allowed.
                if (fchown(fd_, owner_, group_) != 0) {
                    (void)!fchown(fd_, static_cast<uid_t>(-1), group_);
                }
            }
            if (mode_ == Mode::unnamed) {
                // Give the unnamed file a hidden name, then rename that over
                // the target: link(2) cannot replace an existing file.
                for (;;) {
                    temporary_ = join(directory_, temporary_name(target_, token_));
                    // AT_SYMLINK_FOLLOW makes linkat name the file behind "/proc/self/fd/N" rather
                    // than that symbolic link; EEXIST retries with a new random name.
                    if (linkat(AT_FDCWD, gdal_path_.c_str(), AT_FDCWD, temporary_.c_str(),
                               AT_SYMLINK_FOLLOW) == 0) {
                        break;
                    }
                    if (errno != EEXIST) {
                        throw system_error("cannot put the output in place at", path_, errno);
                    }
                }
                mode_ = Mode::named;  // from here on a failure removes the name
            }
            // rename replaces the target in one step, so readers see either the old file or the
            // complete new one.
            if (rename(temporary_.c_str(), target_.c_str()) != 0) {
                const int error_number = errno;
                if (error_number == ENOENT && vanished()) {
                    throw vanished_error();
                }
                throw system_error("cannot put the output in place at", path_, error_number);
            }
            break;
        }
    }
    // Set only after success, so any exception above leaves the destructor to discard the
    // temporary.
    done_ = true;
}

bool OutputFile::vanished() const {
    if (mode_ == Mode::vsi_named) {
        VSIStatBufL status;
        return VSIStatL(temporary_.c_str(), &status) != 0;
    }
    if (mode_ != Mode::named || fd_ < 0) {
        return false;
    }
    struct stat named, held;
    // A missing name means it vanished; any other lstat failure is not counted as vanishing; an
    // existing name on a different device or inode than the held descriptor means the file was
    // replaced.
    if (lstat(temporary_.c_str(), &named) != 0) {
        return errno == ENOENT;
    }
    return fstat(fd_, &held) == 0 && (named.st_dev != held.st_dev || named.st_ino != held.st_ino);
}

FileError OutputFile::vanished_error() const {
    // No error number: the output's name is not what is missing.
    return FileError("the temporary file " + quoted(temporary_) + " beside " + quoted(path_) +
                         " vanished before it was renamed into place: another process removed "
                         "it (another run's clean-up of the same folder, say)",
                     0);
}

}  // namespace vegidx
